#pragma once

#include "database/Relation.h"
#include "database/ResultRow.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Database {

// The failure texts of a data source. Each failure is an OFCondition made by
// stdext::makeCondition (module 0, code 0, error status) with one of these
// texts; the cause has been logged where it happened.
namespace DatasourceError {
inline constexpr const char* NotOpen = "database not open";
inline constexpr const char* QueryFailed = "query failed";
inline constexpr const char* EmptyRow = "empty row";
inline constexpr const char* AccessFailed = "database access failed";
inline constexpr const char* AccessTimeout = "database access failed due to timeout";
inline constexpr const char* UnknownVersion = "Unknown database version found.";
// "The database <file> is locked by another program": the schema update met
// another program's lock on the file for longer than one statement waits.
// Pure: any thread.
std::string lockedText(const std::filesystem::path& file);
}  // namespace DatasourceError

// One client's connection to the worklist database. Every user (the schema
// update at start, each DICOM request, each HL7 message, each plain-text file,
// each MPPS observer, each maintenance run) makes its own with
// createDatasource; a data source is never shared between clients at once
// (ReadConnectionPool hands a read connection to one client after another).
//
// Threads: a data source takes no lock and is used by one thread at a time;
// data sources of different threads meet only in the database file, where
// SQLite's locking and the busy handling of the implementation apply.
//
// Every log line of a data source starts with "<client name>: ". Failures are
// logged where they happen and returned as conditions with the texts of
// DatasourceError; nothing here throws but std::bad_alloc, and
// StorageFailureError where the owner reports storage failures
// (setStorageFailureReport).
class wlDatasource {
public:
    virtual ~wlDatasource() = default;
    wlDatasource(const wlDatasource&) = delete;
    wlDatasource& operator=(const wlDatasource&) = delete;

    // Opens the connection: read-write (creating the file when missing) or
    // read-only. While a connection is held this does nothing and keeps the
    // earlier mode, so an owner may keep one connection open across many
    // operations; only when no transaction is open and the file the connection
    // has open is no longer the one at the path (removed or replaced), the
    // connection is closed and the path opened anew in the mode asked for.
    // Failure: AccessFailed or AccessTimeout; the data source stays closed.
    virtual OFCondition open(bool readOnly) = 0;

    // True while a connection is held.
    virtual bool isOpen() const = 0;

    // True while a transaction is open on the connection. SQLite may end one
    // by itself (an I/O error, a full disk, memory exhausted); a transaction
    // run inside another checks this before it starts.
    virtual bool inTransaction() const = 0;

    // Ends the connection; an open transaction is rolled back by it. Closed
    // already: Normal. A failure (AccessFailed, AccessTimeout) keeps it open.
    virtual OFCondition close() = 0;

    // Runs the first statement of the SQL text and replaces rows with the rows
    // it delivers, in the database's order. A row with a column of no origin
    // (an expression, a constant, an aggregate) is dropped with a warning. A
    // data-changing statement runs the same way and delivers no rows.
    // A text holding a zero byte is refused with QueryFailed, since SQLite
    // would read it only up to that byte. Failures: NotOpen (rows cleared),
    // QueryFailed (the rows read before the failure stay), EmptyRow.
    virtual OFCondition query(const std::string& sql, std::vector<ResultRow>& rows) = 0;

    // Runs the first statement of the SQL text as query does, but hands each
    // row to visit as it is read instead of collecting the rows, so a reader
    // of many rows holds one at a time. The row is valid during the call only.
    // visit returning false ends the reading early (Normal). Failures as
    // query's; the rows visited before a failure have been visited. An
    // exception from visit ends the statement and passes through.
    // This default reads every row with query first, for a data source that
    // cannot hand them out one by one.
    virtual OFCondition queryEach(const std::string& sql, const std::function<bool(const ResultRow&)>& visit);

    // The statements of one write transaction. begin takes the write lock at
    // once (waiting for another writer up to the busy time-out); commit makes
    // the changes durable; rollback discards them and does nothing when no
    // transaction is open. Failures: NotOpen, QueryFailed.
    virtual OFCondition beginTransaction() = 0;
    virtual OFCondition commitTransaction() = 0;
    virtual OFCondition rollbackTransaction() = 0;

    // Brings the database file to the current schema: creates a missing or
    // empty file with every table, migrates an older version, adds the indexes
    // (getDatabaseIndexes) and planner statistics a file of the current
    // version lacks (a failure there other than a lock is a warning naming its
    // cause: the file works without them), and leaves the data source closed.
    // It looks before it writes: a file that lacks nothing is only read, so
    // the start goes on at once while another program writes it. Run once at
    // start, before other clients use the file.
    // Failures: the condition of open, "Database creation failed (return code:
    // <n>)", "Database migration failed (return code: <n>)", lockedText when
    // another program's lock keeps the update from reading the file or, where
    // it must write, from writing it, for longer than one statement waits
    // (the busy time-out; the update tries each statement once), or
    // UnknownVersion for a version this program does not know (or that cannot
    // be read otherwise).
    virtual OFCondition updateDatabaseSchema() = 0;

    // The statement producers turn a statement record (Relation: the table name
    // and the columns with their values) into the text of one statement. They
    // only compose text and never touch the database; a refusal is logged (no
    // client prefix) and gives an empty text, which fails in query, so a
    // transaction that holds it commits nothing. The where text is the caller's
    // SQL condition with its values already quoted (sqlQuote), written
    // unchanged.
    //
    // How INSERT and UPDATE write a value is decided by the column's type in
    // the table definition of the schema (never by the record):
    // - "INTEGER" or "NUMERIC" (exactly): empty -> null; a number
    //   (-?[0-9]+(.[0-9]+)?) or a value of kind ValueKind::SubSelect -> bare;
    //   anything else is refused with the warning "Cannot produce INSERT
    //   statement: value of column <name> is neither a number nor a sub-select"
    //   (UPDATE likewise). This is how a foreign-key column receives the
    //   sub-select of a ForeignKeyReference: insert it as ValueKind::SubSelect.
    // - any other type: a quoted literal as sqlQuote writes it; empty -> ''.
    // A value holding a zero byte is refused ("... value of column <name> holds
    // a zero byte"): SQLite would cut the statement there.

    // "INSERT INTO t (a, b) VALUES  (va, vb);" (two blanks after VALUES), or
    // with " WHERE <where>;" when the where text is not empty. Refused (warning):
    // no attribute, no table name, a table or column the schema does not have,
    // a value the column cannot take.
    virtual std::string produceInsertStatement(const Relation& record, const std::string& where) = 0;

    // "UPDATE t SET a = va, b = vb WHERE <where>;". The WHERE part is always
    // written: an empty where text gives a statement SQLite refuses, never one
    // that changes the whole table. Refused as INSERT.
    virtual std::string produceUpdateStatement(const Relation& record, const std::string& where) = 0;

    // "DELETE FROM <table> WHERE <where>;"; the WHERE part is always written as
    // in UPDATE. An empty table name is refused.
    virtual std::string produceDeleteStatement(const std::string& table, const std::string& where) = 0;

    // "SELECT a, b FROM t", then " WHERE <where>" when the where text is not
    // empty; no semicolon. Only the attribute names are used, not the values
    // nor the schema. Refused (error level): no attribute, no table name.
    virtual std::string produceSelectStatement(const Relation& record, const std::string& where) = 0;

    // The key look-ups run their own queries and write every value into SQL as
    // a quoted literal. Their log lines start with "<client>: ".

    // The p_id of the protocol_codes row with the record's code_value and
    // coding_scheme_designator. A code that is not stored yet is inserted at
    // once from the whole record and its new key returned; inside a
    // transaction the caller holds open, the insert belongs to it and goes
    // when it is rolled back.
    // Several stored rows for one code give the lowest key, with a warning.
    // Empty on failure: a missing or empty code value or designator (warning,
    // the database is not touched), an open, query or insert that fails (error).
    // Opens the connection read-write when it is closed and then closes it
    // again; an open connection stays open.
    virtual std::string getProtocolCodeId(const Relation& code) = 0;

    // The p_id of every scheduled_procedure_steps row with that
    // procedure_step_id; when the step ID is empty, of every step of the
    // requested procedure with that procedure_id; in the database's order.
    // Empty when none matches and on failure (both IDs empty: warning; the open
    // or the query fails: error). Opens the connection read-write when it is
    // closed and leaves it open.
    virtual std::list<std::string> getScheduledProcedureStepIds(const std::string& procedureStepId,
                                                                const std::string& requestedProcedureId) = 0;

    // Whether a performed_procedure_steps row with that sop_instance_uid exists.
    // Opens the connection read-only when it is closed and then closes it
    // again, also after a failed query; an open connection stays open in its
    // mode. False on failure, logged at error level (an empty UID also as a
    // warning first).
    virtual bool performedProcedureStepExists(const std::string& sopInstanceUid) = 0;

    // The value of the first column of the first row of the query; empty for
    // no row, a NULL or empty value, a failed query or a closed data source
    // (the last is logged). More than one row logs a warning and keeps the
    // first.
    std::string querySingleValue(const std::string& sql);

    // The same for a look-up that must tell a failure from "no row": value
    // gets the first value (empty for no row or NULL, and empty whenever the
    // query fails, even after it has read rows), the result is the query's
    // condition (NotOpen for a closed data source).
    OFCondition querySingleValue(const std::string& sql, std::string& value);

    // Runs the statements in one transaction: Normal when all ran and the commit
    // succeeded. The first failure stops the run, is logged, rolls the
    // transaction back and is returned, so the connection never keeps half a
    // transaction. A closed data source or an empty list gives DCMTK's
    // EC_IllegalParameter and runs nothing.
    OFCondition executeTransaction(const std::vector<std::string>& statements);

    // Runs work inside one write transaction, for a writer that must read
    // before it writes: begins it (taking the write lock at once, waiting for
    // another writer up to the busy time-out), calls work, and commits when
    // work returns a good condition. From the begin to the commit no other
    // connection can write, so what work looks up is still true when its
    // statements run: two writers can never both find a row absent and both
    // insert it.
    // Returns Normal when work succeeded and the commit too. When work fails,
    // the transaction is rolled back and work's condition returned; work logs
    // its own failures. A failing begin is logged as "<client>: Cannot start
    // transaction or insert statements: <text>" and returned, and work is not
    // called; a failing commit is logged as
    // "<client>: Cannot commit transaction : <text>", rolled back and
    // returned. A closed data source gives EC_IllegalParameter and work is not
    // called. work runs on the calling thread and may call every operation of
    // this data source but begin, commit and rollback; an exception from it
    // rolls the transaction back and passes through.
    // Called inside the work of another runTransaction of this data source, it
    // runs its work in a savepoint of that transaction instead: a failure (or
    // exception) undoes only what this work did, success keeps it for the outer
    // commit, which alone makes it durable. So an operation that is one
    // transaction on its own can be part of a caller's larger one.
    OFCondition runTransaction(const std::function<OFCondition()>& work);

    // Runs the statements one after the other with query, for use inside
    // runTransaction. Normal when all ran; the first failure stops the run, is
    // logged as "<client>: Cannot start transaction or insert statements:
    // <text>" and returned.
    OFCondition runStatements(const std::vector<std::string>& statements);

    // Deletes the rows left without a child after scheduled procedure steps
    // were deleted: requested procedures without a step, then requests without
    // a procedure, visits without a procedure, patients without a request. No
    // transaction of its own (the caller's, or one per statement). True when all
    // four statements ran; a failure stops at once and is logged by query.
    bool deleteOrphans();

    const std::string& clientName() const { return clientName_; }
    // Names the data source after another client, for a connection that
    // serves one client after another (ReadConnectionPool).
    void setClientName(std::string clientName) { clientName_ = std::move(clientName); }

    // A failure of the database file itself rather than of what was asked of
    // it: the file could not be locked in time, opened, read or written (a
    // busy time-out against another writer, a full disk, an I/O error, a
    // read-only or damaged file). What failed that way may succeed later,
    // unchanged.
    struct StorageFailure {
        int code = 0;      // the database's result code
        std::string text;  // the database's text for it (SQLite: sqlite3_errmsg)
    };

    // The text of the last failure of this data source: the database's own
    // for a failure the database reported ("database or disk is full",
    // "UNIQUE constraint failed: ..."), else the data source's. Empty before
    // the first failure.
    const std::string& lastErrorText() const { return lastErrorText_; }

    // The first storage failure since the last clearStorageFailure (or since
    // construction); nothing when there was none. It stays through later
    // successes and failures, so a caller that ran many steps can tell
    // afterwards whether one of them could not reach the file.
    const std::optional<StorageFailure>& storageFailure() const { return storageFailure_; }
    void clearStorageFailure() { storageFailure_.reset(); }

    // Who reports a storage failure.
    enum class StorageFailureReport {
        // Everyone on the way: the data source logs it at error level where it
        // happens and returns its condition, and each caller above logs its
        // own failure. The default.
        Logged,
        // The owner of the data source alone, who keeps the work and tries it
        // again later (the HL7 queue). The data source logs it at debug level
        // only, and a statement that meets it (query, queryEach and what is
        // made of them: runStatements, the key look-ups, the savepoints of
        // runTransaction) throws StorageFailureError instead of returning,
        // so the work above ends at once, runs no further statement and logs
        // no failure of its own; runTransaction rolls back on the way out and
        // passes it on. open, close, beginTransaction, commitTransaction and
        // rollbackTransaction still return their condition, and runTransaction
        // logs a failed begin or commit at debug level then.
        ByOwner,
    };
    void setStorageFailureReport(StorageFailureReport report) { report_ = report; }

    // Ends every wait for another connection's lock at once when stop is
    // requested: the wait within a statement and the tries around it; the
    // statement then fails as busy, a storage failure. For an owner that must
    // stop while its connection waits (the HL7 queue); without one nothing
    // ends a wait early. Set on the thread that uses the data source; stop
    // may be requested from any thread.
    void setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

protected:
    explicit wlDatasource(std::string clientName);

    // Implementations note each failure they return: its text, and for a
    // storage failure also the database's code.
    void noteFailure(std::string text);
    void noteStorageFailure(int code, std::string text);
    // Logs line about the failure noted last: at error level, or at debug
    // level when it is a storage failure that the owner reports.
    void logFailure(const std::string& line) const;
    // Throws StorageFailureError when the failure noted last is a storage
    // failure that the owner reports.
    void endOnStorageFailure() const;
    const std::stop_token& stopToken() const { return stop_; }

private:
    // runTransaction inside the work of another: the work in a savepoint.
    OFCondition runInSavepoint(const std::function<OFCondition()>& work);
    // The failure noted last when it is a storage failure the owner reports.
    const StorageFailure* reportedByOwner() const;

    std::string clientName_;
    // How many runTransaction calls are running on this data source.
    int transactionDepth_ = 0;
    std::string lastErrorText_;
    std::optional<StorageFailure> storageFailure_;
    // The failure noted last, when it was a storage failure.
    std::optional<StorageFailure> lastStorageFailure_;
    StorageFailureReport report_ = StorageFailureReport::Logged;
    std::stop_token stop_;
};

// What a statement of a data source throws on a storage failure when the
// data source's owner reports storage failures
// (wlDatasource::StorageFailureReport::ByOwner); what() is the database's
// text ("database or disk is full").
class StorageFailureError : public std::runtime_error {
public:
    explicit StorageFailureError(const wlDatasource::StorageFailure& failure)
        : std::runtime_error(failure.text), failure_(failure) {}
    const wlDatasource::StorageFailure& failure() const { return failure_; }

private:
    wlDatasource::StorageFailure failure_;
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
