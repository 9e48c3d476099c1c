#pragma once

#include "database/Relation.h"
#include "database/StoppableWait.h"
#include "database/wlDatasource.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Database {

struct DatabaseIndex;

// How a connection waits for another connection's lock on the file. With the
// defaults a write transaction's begin waits through 10 tries of up to 5 s
// each, 200 ms apart: about 52 s.
struct SqliteBusyPolicy {
    // The wait inside one call, set right after every open: SQLite's own busy
    // wait (the pauses of sqlite3_busy_timeout, until this much is used up),
    // which a stop ends (wlDatasource::setStopToken).
    // It covers stepping too, so a writer waits for another writer.
    std::chrono::milliseconds busyTimeout{5000};
    // Opening, closing, compiling and running a text as a whole are tried this
    // often in all, with this wait between two tries, while the file stays
    // busy and no stop is requested. The schema update tries each once.
    int attempts = 10;
    std::chrono::milliseconds retryWait{200};
};

// The data source on one SQLite file, with at most one connection, opened in
// serialized mode (SQLITE_OPEN_FULLMUTEX) with foreign keys enforced, so the
// ON DELETE rules of the schema act on every delete. Statements reach SQLite as
// text, compiled for each query; no binding and no statement cache. The
// statement texts come from SqliteStatementProducer.
//
// One thread at a time (see wlDatasource). The destructor closes a connection
// that is still open, which discards an open transaction.
class wlDatasourceSqlite final : public wlDatasource {
public:
    // A closed data source on the file; nothing is touched yet. The schema list
    // is built here if no data source did before.
    wlDatasourceSqlite(std::string clientName, std::filesystem::path databasePath, SqliteBusyPolicy busy = {});
    ~wlDatasourceSqlite() override;

    // Read-write creates a missing file with mode 0640 (less the umask), so
    // that patient data is never world-readable. Runs "PRAGMA foreign_keys =
    // true;" on the new connection; if that fails the open fails.
    OFCondition open(bool readOnly) override;
    bool isOpen() const override;
    bool inTransaction() const override;
    OFCondition close() override;
    OFCondition query(const std::string& sql, std::vector<ResultRow>& rows) override;
    OFCondition queryEach(const std::string& sql, const std::function<bool(const ResultRow&)>& visit) override;
    OFCondition beginTransaction() override;
    OFCondition commitTransaction() override;
    OFCondition rollbackTransaction() override;
    OFCondition updateDatabaseSchema() override;
    std::string produceInsertStatement(const Relation& record, const std::string& where) override;
    std::string produceUpdateStatement(const Relation& record, const std::string& where) override;
    std::string produceDeleteStatement(const std::string& table, const std::string& where) override;
    std::string produceSelectStatement(const Relation& record, const std::string& where) override;
    std::string getProtocolCodeId(const Relation& code) override;
    std::list<std::string> getScheduledProcedureStepIds(const std::string& procedureStepId,
                                                         const std::string& requestedProcedureId) override;
    bool performedProcedureStepExists(const std::string& sopInstanceUid) override;

    const std::filesystem::path& databasePath() const { return databasePath_; }

private:
    // Compiles the first statement of the text (the rest is ignored); retries
    // while busy or locked. The statement is null for a text without one.
    // Returns SQLite's result code.
    int prepareStatement(const char* sql, sqlite3_stmt** statement);
    // Runs every statement of the text; retries while busy or locked. Returns
    // SQLite's result code; a failure is logged.
    int executeStatements(const char* sql);
    // Makes row a column per column of the statement, with its origin table
    // and column; complete stays false when a column has none (its rows are
    // then dropped). EmptyRow for a statement without columns.
    OFCondition readOrigins(sqlite3_stmt* statement, ResultRow& row, bool& complete);
    // Reads the values of the row the statement stands on into row.
    static void readValues(sqlite3_stmt* statement, ResultRow& row);
    // The protocol code's key on an open connection: looked up, inserted when
    // missing and looked up once more.
    std::string findOrInsertProtocolCode(const Relation& code, const std::string& codeValue,
                                         const std::string& designator);
    // Notes a failure SQLite reported with its result code and text, as a
    // storage failure when the code says the file could not be used.
    void noteSqliteFailure(int result, std::string text);
    // A transaction statement run as a whole: Normal, NotOpen or QueryFailed.
    OFCondition runTransactionStatement(const char* sql);
    // Calls attempt until it gives something other than a busy result (or
    // SQLITE_LOCKED, when lockedIsBusy), attempts_ run out or a stop is
    // requested, pausing the policy's retryWait on lockWait_ between two
    // attempts; returns the last result.
    template <typename Attempt>
    int retryWhileBusy(bool lockedIsBusy, Attempt&& attempt);
    // SQLite's busy handler of the connection (self: the data source): pauses
    // as sqlite3_busy_timeout does, on lockWait_, with a debug line when a
    // wait begins; 0 (the statement fails busy) once the busy time-out is used
    // up or a stop is requested.
    static int waitForLock(void* self, int count) noexcept;

    // What the schema update adds to a file of the current version and the
    // file lacks: indexes (of getDatabaseIndexes), and the planner statistics
    // when sqlite_stat1 has no row for a table of getPlannerStatisticsTables.
    struct MissingIndexes {
        std::vector<const DatabaseIndex*> indexes;
        bool statistics = false;
        bool empty() const { return indexes.empty() && !statistics; }
    };
    // Everything, for a file that is being created or migrated.
    static MissingIndexes everyIndex();

    // The schema update on an open connection to an existing file.
    OFCondition updateOpenSchema();
    // Runs changes in one write transaction and rolls it back when a step
    // fails. Returns the first failing SQLite result code, or SQLITE_OK.
    int runWriteTransaction(const std::function<int()>& changes);
    // The same in a transaction that also sets the current schema version.
    int runVersionTransaction(const std::function<int()>& changes);
    // Creates the indexes that missing names and, when it says so, writes the
    // planner statistics (each of getPlannerStatistics skips a table that has
    // some). Returns the first failing SQLite result code, or SQLITE_OK.
    int createIndexes(const MissingIndexes& missing);
    // Reads, without writing, what a file of the current version lacks into
    // missing. Returns SQLite's result code; a failure is logged.
    int findMissingIndexes(MissingIndexes& missing);
    // Adds what findMissingIndexes finds missing; writes nothing when nothing
    // is.
    OFCondition addMissingIndexes();
    OFCondition createSchema();
    // Brings a file of version 0 to the current version; any other below it
    // (-1: the version could not be read) gives UnknownVersion.
    OFCondition migrateSchema(int version);
    // Reads user_version into version. Returns SQLite's result code of the
    // read; a failure is logged and leaves version as it was.
    int readUserVersion(int& version);
    // Counts the tables of the file into count. Returns SQLite's result code;
    // a failure is logged.
    int countTables(int& count);
    // Adds the text of the first column of every row of the query to values.
    // Returns SQLite's result code; a failure is logged.
    int readTexts(const char* sql, std::set<std::string>& values);
    // The failure of the schema update when another program's lock kept it
    // from the file: lockedText of the file.
    OFCondition lockedFailure() const;
    // Whether the table has the column.
    bool hasColumn(const char* table, const char* column) const;
    // The CREATE statement of one table definition.
    static std::string createTableStatement(const Relation& definition);

    static constexpr const char* beginWriteStatement = "begin immediate transaction;";
    static constexpr const char* commitStatement = "commit transaction;";
    static constexpr const char* rollbackStatement = "rollback transaction;";

    // Which file the connection has open, to see whether the path still names it.
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool known = false;
    };
    FileId currentFileId() const;
    // Whether the path names another file than the connection's, or none.
    bool fileReplaced() const;

    const std::filesystem::path databasePath_;
    const SqliteBusyPolicy busy_;
    // How often a call that meets another connection's lock is tried: the
    // policy's attempts, or once during the schema update.
    int attempts_;
    const std::vector<Relation>& schema_;
    // Every pause of a wait for another connection's lock: the busy
    // handler's and those between the tries around a busy call.
    StoppableWait lockWait_;
    sqlite3* connection_ = nullptr;
    FileId fileId_;
};

}  // namespace Database
