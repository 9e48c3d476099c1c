#pragma once

#include "database/ResultRow.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Database {

// The fixed failure texts of a data source. Each failure is an OFCondition
// made by stdext::makeCondition (module 0, code 0, error status) with one of
// these texts; the cause has been logged where it happened.
namespace DatasourceError {
inline constexpr const char* NotOpen = "database not open";
inline constexpr const char* QueryFailed = "query failed";
inline constexpr const char* EmptyRow = "empty row";
inline constexpr const char* AccessFailed = "database access failed";
inline constexpr const char* AccessTimeout = "database access failed due to timeout";
inline constexpr const char* UnknownVersion = "Unknown database version found.";
}  // namespace DatasourceError

// One client's connection to the worklist database. Every user (the schema
// update at start, each DICOM request, each HL7 message, each plain-text file,
// each MPPS observer, each maintenance run) makes its own with
// createDatasource; a data source is never shared between clients.
//
// Threads: a data source takes no lock and is used by one thread at a time;
// data sources of different threads meet only in the database file, where
// SQLite's locking and the busy handling of the implementation apply.
//
// Every log line of a data source starts with "<client name>: ". Failures are
// logged where they happen and returned as conditions with the texts of
// DatasourceError; nothing here throws but std::bad_alloc.
class wlDatasource {
public:
    virtual ~wlDatasource() = default;
    wlDatasource(const wlDatasource&) = delete;
    wlDatasource& operator=(const wlDatasource&) = delete;

    // Opens the connection: read-write (creating the file when missing) or
    // read-only. While a connection is held this does nothing and keeps the
    // earlier mode. Failure: AccessFailed or AccessTimeout; the data source
    // stays closed.
    virtual OFCondition open(bool readOnly) = 0;

    // True while a connection is held.
    virtual bool isOpen() const = 0;

    // Ends the connection; an open transaction is rolled back by it. Closed
    // already: Normal. A failure (AccessFailed, AccessTimeout) keeps it open.
    virtual OFCondition close() = 0;

    // Runs the first statement of the SQL text and replaces rows with the rows
    // it delivers, in the database's order. A row with a column of no origin
    // (an expression, a constant, an aggregate) is dropped with a warning. A
    // data-changing statement runs the same way and delivers no rows.
    // Failures: NotOpen (rows cleared), QueryFailed (the rows read before the
    // failure stay), EmptyRow.
    virtual OFCondition query(const std::string& sql, std::vector<ResultRow>& rows) = 0;

    // The statements of one write transaction. begin takes the write lock at
    // once (waiting for another writer up to the busy time-out); commit makes
    // the changes durable; rollback discards them and does nothing when no
    // transaction is open. Failures: NotOpen, QueryFailed.
    virtual OFCondition beginTransaction() = 0;
    virtual OFCondition commitTransaction() = 0;
    virtual OFCondition rollbackTransaction() = 0;

    // Brings the database file to the current schema: creates a missing or
    // empty file with every table, migrates an older version, and leaves the
    // data source closed. Run once at start, before other clients use the file.
    // Failures: the condition of open, "Database creation failed (return code:
    // <n>)", "Database migration failed (return code: <n>)" or UnknownVersion.
    virtual OFCondition updateDatabaseSchema() = 0;

    // "DELETE FROM <table> WHERE <where>;" with both texts written unchanged
    // (the where text is the caller's SQL condition, values already quoted).
    // An empty table name is refused with a warning and an empty result. Pure
    // text: the database is not touched.
    virtual std::string produceDeleteStatement(const std::string& table, const std::string& where) = 0;

    // The value of the first column of the first row of the query; empty for
    // no row, a NULL or empty value, a failed query or a closed data source
    // (the last is logged). More than one row logs a warning and keeps the
    // first.
    std::string querySingleValue(const std::string& sql);

    // The same for a look-up that must tell a failure from "no row": value
    // gets the first value (empty for no row or NULL), the result is the
    // query's condition (NotOpen for a closed data source).
    OFCondition querySingleValue(const std::string& sql, std::string& value);

    // Runs the statements in one transaction: Normal when all ran and the commit
    // succeeded. The first failure stops the run, is logged, rolls the
    // transaction back and is returned, so the connection never keeps half a
    // transaction. A closed data source or an empty list gives DCMTK's
    // EC_IllegalParameter and runs nothing.
    OFCondition executeTransaction(const std::vector<std::string>& statements);

    // Deletes the rows left without a child after scheduled procedure steps
    // were deleted: requested procedures without a step, then requests without
    // a procedure, visits without a procedure, patients without a request. No
    // transaction of its own (the caller's, or one per statement). True when all
    // four statements ran; a failure stops at once and is logged by query.
    bool deleteOrphans();

    const std::string& clientName() const { return clientName_; }

protected:
    explicit wlDatasource(std::string clientName);

private:
    const std::string clientName_;
};

// A DICOM matching value as an SQL literal for LIKE: '\', '%' and '_' in the
// value are escaped with a backslash, then "*" becomes "%" and "?" becomes "_",
// and the whole is quoted as sqlQuote does. Every use must be followed by
// likeEscapeClause, e.g. "patient_id LIKE " + pattern + likeEscapeClause.
// Pure: any thread.
std::string wildcardToLikePattern(std::string value);

// The ESCAPE clause that every LIKE with a pattern of wildcardToLikePattern needs.
inline constexpr std::string_view likeEscapeClause = " ESCAPE '\\'";

// A new, closed data source for the client on the well-known database file
// (getDatabaseFile); the caller owns it, opens it and closes it. The number
// overload names the client by the number in decimal. Any thread.
std::unique_ptr<wlDatasource> createDatasource(const std::string& clientName);
std::unique_ptr<wlDatasource> createDatasource(std::uint32_t clientNumber);

}  // namespace Database
