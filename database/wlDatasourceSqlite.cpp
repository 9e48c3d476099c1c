#include "database/wlDatasourceSqlite.h"

#include "database/CloseOnExit.h"
#include "database/DatabaseSchema.h"
#include "database/SqliteStatementProducer.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Database {
namespace {

// Sets a variable for a scope and gives it back its value on every way out.
class ScopedValue {
public:
    ScopedValue(int& variable, int value) : variable_(variable), saved_(variable) { variable_ = value; }
    ~ScopedValue() { variable_ = saved_; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    int& variable_;
    const int saved_;
};

// The pause before the next look at a lock another connection holds, after
// count pauses of one wait: SQLite's own schedule (that of
// sqlite3_busy_timeout), short pauses first, then 100 ms each, until timeout
// milliseconds are used up. 0: the wait is over.
int lockPause(int count, int timeout) {
    static constexpr std::array<int, 12> pauses{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    int waited = 0;
    int pause = pauses.back();
    if (count < static_cast<int>(pauses.size())) {
        for (int i = 0; i < count; ++i) waited += pauses[static_cast<std::size_t>(i)];
        pause = pauses[static_cast<std::size_t>(count)];
    } else {
        for (const int each : pauses) waited += each;
        waited += (count - static_cast<int>(pauses.size())) * pauses.back();
    }
    return std::max(0, std::min(pause, timeout - waited));
}

bool isBusyOrLocked(int result) {
    return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

// The result codes of a file that cannot be used now, whatever the statement
// was: waiting for another writer timed out, the disk is full, the file cannot
// be opened, read or written. The same work may succeed once that has passed.
bool isStorageFailure(int result) {
    switch (result & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_NOTADB:
            return true;
        default:
            return false;
    }
}

// SQLite would create the file with 0644; patient data must not be readable by
// everyone, so a missing file is made here first (an existing one is left as
// it is). Any failure is left to SQLite's open to report.
void createPrivateFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace

template <typename Attempt>
int wlDatasourceSqlite::retryWhileBusy(bool lockedIsBusy, Attempt&& attempt) {
    for (int tried = 1;; ++tried) {
        const int result = attempt();
        const bool busy = result == SQLITE_BUSY || (lockedIsBusy && result == SQLITE_LOCKED);
        if (!busy || tried >= attempts_ || !lockWait_.pause(stopToken(), busy_.retryWait)) return result;
    }
}

wlDatasourceSqlite::wlDatasourceSqlite(std::string clientName, std::filesystem::path databasePath,
                                       SqliteBusyPolicy busy)
    : wlDatasource(std::move(clientName)),
      databasePath_(std::move(databasePath)),
      busy_(busy),
      attempts_(busy.attempts),
      schema_(getDatabaseSchema()) {}

wlDatasourceSqlite::~wlDatasourceSqlite() {
    // An owner that forgot to close must not leave the file locked by a
    // connection nobody can reach any more. sqlite3_close_v2 ends it even when
    // the regular close gave up.
    if (connection_ != nullptr && close().bad()) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
    }
}

OFCondition wlDatasourceSqlite::open(bool readOnly) {
    if (connection_ != nullptr) {
        // A connection kept open between operations would go on writing into a
        // file that is no longer worklist.db once the file was removed or
        // replaced (a restored backup): those orders would be lost. Between
        // transactions such a connection is given up and the path opened anew.
        if (!sqlite3_get_autocommit(connection_) || !fileReplaced()) return EC_Normal;
        stdext::getLog().warning(fmt::format("<{}>: The database file {} was replaced; opening it again", clientName(),
                                             databasePath_.string()));
        const OFCondition closed = close();
        if (closed.bad()) return closed;
    }

    const std::string path = databasePath_.string();
    if (!readOnly) createPrivateFile(path);
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    sqlite3* connection = nullptr;
    const int result = retryWhileBusy(false, [&] {
        connection = nullptr;
        const int attempt = sqlite3_open_v2(path.c_str(), &connection, flags, nullptr);
        if (attempt == SQLITE_BUSY) {
            sqlite3_close(connection);
            connection = nullptr;
        }
        return attempt;
    });
    if (result == SQLITE_BUSY) {
        noteSqliteFailure(result, sqlite3_errstr(result));
        logFailure(fmt::format("<{}>: Failed to open database (timeout)", clientName()));
        return stdext::makeCondition(DatasourceError::AccessTimeout);
    }
    if (result != SQLITE_OK) {
        const std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
        noteSqliteFailure(result, message);
        logFailure(fmt::format("<{}>: Failed to access database ({})", clientName(), message));
        sqlite3_close(connection);
        return stdext::makeCondition(DatasourceError::AccessFailed);
    }

    // Another connection's lock is waited for inside SQLite, stepping
    // included, with SQLite's own pauses, but a stop ends the wait.
    sqlite3_busy_handler(connection, &waitForLock, this);
    connection_ = connection;
    fileId_ = currentFileId();
    stdext::getLog().debug(fmt::format("<{}>: Database opened at {}", clientName(), path));
    // Without enforced foreign keys no ON DELETE rule acts and deletes leave
    // dangling rows behind, so a connection without them is no connection.
    if (executeStatements("PRAGMA foreign_keys = true;") != SQLITE_OK) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        return stdext::makeCondition(DatasourceError::AccessFailed);
    }
    return EC_Normal;
}

bool wlDatasourceSqlite::isOpen() const {
    return connection_ != nullptr;
}

bool wlDatasourceSqlite::inTransaction() const {
    return connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0;
}

wlDatasourceSqlite::FileId wlDatasourceSqlite::currentFileId() const {
    struct stat status {};
    if (::stat(databasePath_.c_str(), &status) != 0) return {};
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

bool wlDatasourceSqlite::fileReplaced() const {
    if (!fileId_.known) return false;
    const FileId now = currentFileId();
    return !now.known || now.device != fileId_.device || now.inode != fileId_.inode;
}

OFCondition wlDatasourceSqlite::close() {
    if (connection_ == nullptr) return EC_Normal;

    const int result = retryWhileBusy(false, [&] { return sqlite3_close(connection_); });
    if (result == SQLITE_OK) {
        connection_ = nullptr;
        stdext::getLog().debug(fmt::format("<{}>: Database closed", clientName()));
        return EC_Normal;
    }
    noteSqliteFailure(result, sqlite3_errmsg(connection_));
    if (result == SQLITE_BUSY) {
        logFailure(fmt::format("<{}>: Failed to close database (timeout)", clientName()));
        return stdext::makeCondition(DatasourceError::AccessTimeout);
    }
    logFailure(fmt::format("<{}>: Failed to close database ({})", clientName(), sqlite3_errmsg(connection_)));
    return stdext::makeCondition(DatasourceError::AccessFailed);
}

OFCondition wlDatasourceSqlite::query(const std::string& sql, std::vector<ResultRow>& rows) {
    rows.clear();
    return queryEach(sql, [&rows](const ResultRow& row) {
        rows.push_back(row);
        return true;
    });
}

OFCondition wlDatasourceSqlite::queryEach(const std::string& sql, const std::function<bool(const ResultRow&)>& visit) {
    if (connection_ == nullptr) return stdext::makeCondition(DatasourceError::NotOpen);
    if (sql.find('\0') != std::string::npos) {
        // SQLite reads a statement only up to a zero byte: a value holding one
        // would be cut inside its literal and leave a different statement.
        stdext::getLog().error(
            fmt::format("<{}>: Failed to prepare query (the SQL text holds a zero byte)", clientName()));
        noteFailure("the SQL text holds a zero byte");
        return stdext::makeCondition(DatasourceError::QueryFailed);
    }

    sqlite3_stmt* prepared = nullptr;
    if (prepareStatement(sql.c_str(), &prepared) != SQLITE_OK) {
        endOnStorageFailure();
        return stdext::makeCondition(DatasourceError::QueryFailed);
    }
    // Finalized however the reading ends, a visitor's exception included: an
    // unfinished statement would keep the file's read lock.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared, sqlite3_finalize);

    OFCondition result = EC_Normal;
    if (statement == nullptr) {
        // A blank text or a comment compiles to no statement; there is nothing
        // to step.
        stdext::getLog().error(fmt::format("<{}>: SQL error while fetching result row ({})", clientName(),
                                           "the text holds no SQL statement"));
        noteFailure("the text holds no SQL statement");
        result = stdext::makeCondition(DatasourceError::QueryFailed);
    }
    // One row object for all rows: the columns' origins are the statement's
    // and are read once, the values' texts keep their buffers from one row to
    // the next.
    ResultRow row;
    bool originsRead = false;
    bool complete = false;
    std::size_t delivered = 0;
    while (statement != nullptr) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_ROW) {
            if (!originsRead) {
                result = readOrigins(statement.get(), row, complete);
                if (result.bad()) break;
                originsRead = true;
            }
            if (!complete) {
                // Readers find values by their origin; a value without one (an
                // expression, a constant, an aggregate) cannot be found.
                stdext::getLog().warning(
                    fmt::format("<{}>: Incomplete database result row (discard row)", clientName()));
                continue;
            }
            readValues(statement.get(), row);
            ++delivered;
            if (!visit(row)) break;
        } else if (step == SQLITE_DONE) {
            break;
        } else {
            noteSqliteFailure(step, sqlite3_errmsg(connection_));
            logFailure(fmt::format("<{}>: SQL error while fetching result row ({})", clientName(),
                                   sqlite3_errmsg(connection_)));
            result = stdext::makeCondition(DatasourceError::QueryFailed);
            endOnStorageFailure();
            break;
        }
    }
    stdext::getLog().debug(fmt::format("<{}>: Found {} results", clientName(), delivered));
    return result;
}

OFCondition wlDatasourceSqlite::beginTransaction() {
    // IMMEDIATE takes the write lock now: a writer that meets another one waits
    // here, before it has read anything, instead of failing half-way.
    return runTransactionStatement(beginWriteStatement);
}

OFCondition wlDatasourceSqlite::commitTransaction() {
    return runTransactionStatement(commitStatement);
}

OFCondition wlDatasourceSqlite::rollbackTransaction() {
    if (connection_ == nullptr) return stdext::makeCondition(DatasourceError::NotOpen);
    // SQLite ends the transaction itself after some errors (a full disk, an
    // I/O error); there is nothing left to roll back then.
    if (sqlite3_get_autocommit(connection_) != 0) return EC_Normal;
    return runTransactionStatement(rollbackStatement);
}

OFCondition wlDatasourceSqlite::runTransactionStatement(const char* sql) {
    if (connection_ == nullptr) return stdext::makeCondition(DatasourceError::NotOpen);
    if (executeStatements(sql) != SQLITE_OK) return stdext::makeCondition(DatasourceError::QueryFailed);
    return EC_Normal;
}

int wlDatasourceSqlite::prepareStatement(const char* sql, sqlite3_stmt** statement) {
    stdext::getLog().debug(fmt::format("<{}>: Prepare query: {}", clientName(), sql));
    const int result = retryWhileBusy(true, [&] {
        *statement = nullptr;
        return sqlite3_prepare_v2(connection_, sql, -1, statement, nullptr);
    });
    if (result != SQLITE_OK) noteSqliteFailure(result, sqlite3_errmsg(connection_));
    if (isBusyOrLocked(result)) {
        logFailure(fmt::format("<{}>: Failed to execute query (timeout)", clientName()));
    } else if (result != SQLITE_OK) {
        logFailure(fmt::format("<{}>: Failed to prepare query ({})", clientName(), sqlite3_errmsg(connection_)));
    }
    return result;
}

int wlDatasourceSqlite::executeStatements(const char* sql) {
    stdext::getLog().debug(fmt::format("<{}>: Execute query: {}", clientName(), sql));
    std::string message;
    const int result = retryWhileBusy(true, [&] {
        char* error = nullptr;
        const int attempt = sqlite3_exec(connection_, sql, nullptr, nullptr, &error);
        message = error != nullptr ? error : sqlite3_errstr(attempt);
        sqlite3_free(error);
        return attempt;
    });
    if (result != SQLITE_OK) noteSqliteFailure(result, message);
    if (isBusyOrLocked(result)) {
        logFailure(fmt::format("<{}>: Failed to execute query (timeout)", clientName()));
    } else if (result != SQLITE_OK) {
        logFailure(fmt::format("<{}>: Failed to execute query ({})", clientName(), message));
    }
    return result;
}

int wlDatasourceSqlite::waitForLock(void* self, int count) noexcept {
    auto& source = *static_cast<wlDatasourceSqlite*>(self);
    if (source.stopToken().stop_requested()) return 0;
    const int pause = lockPause(count, static_cast<int>(source.busy_.busyTimeout.count()));
    if (pause == 0) return 0;
    // Waits are common under load: the line is made only where it is written.
    if (count == 0 && stdext::debugEnabled()) {
        try {
            stdext::getLog().debug(
                fmt::format("<{}>: The database is locked by another connection; waiting up to {} ms",
                            source.clientName(), source.busy_.busyTimeout.count()));
        } catch (...) {
            // The wait goes on without its line; nothing may unwind through SQLite.
        }
    }
    // When a stop ends the pause SQLite looks at the lock once more, and
    // then gives up at the check above.
    (void)source.lockWait_.pause(source.stopToken(), std::chrono::milliseconds(pause));
    return 1;
}

void wlDatasourceSqlite::noteSqliteFailure(int result, std::string text) {
    if (isStorageFailure(result)) {
        noteStorageFailure(result, std::move(text));
    } else {
        noteFailure(std::move(text));
    }
}

OFCondition wlDatasourceSqlite::readOrigins(sqlite3_stmt* statement, ResultRow& row, bool& complete) {
    complete = false;
    const int count = sqlite3_column_count(statement);
    if (count == 0) return stdext::makeCondition(DatasourceError::EmptyRow);
    row.assign(static_cast<std::size_t>(count), ResultColumn());
    for (int index = 0; index < count; ++index) {
        const char* table = sqlite3_column_table_name(statement, index);
        const char* column = sqlite3_column_origin_name(statement, index);
        if (table == nullptr || column == nullptr) return EC_Normal;
        row[static_cast<std::size_t>(index)].table = table;
        row[static_cast<std::size_t>(index)].column = column;
    }
    complete = true;
    return EC_Normal;
}

void wlDatasourceSqlite::readValues(sqlite3_stmt* statement, ResultRow& row) {
    for (std::size_t index = 0; index < row.size(); ++index) {
        // NULL has no text; its value is empty. The byte count keeps a value
        // with an embedded zero byte whole.
        const int column = static_cast<int>(index);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        if (text == nullptr) {
            row[index].value.clear();
        } else {
            row[index].value.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
    }
}

// ---------------------------------------------------------------------------
// The schema: creation, migration, indexes.

namespace {

const std::string setVersionStatement = fmt::format("PRAGMA user_version={};", currentSchemaVersion);

}  // namespace

OFCondition wlDatasourceSqlite::updateDatabaseSchema() {
    stdext::getLog().debug(fmt::format("Use SQLite {}", sqlite3_libversion()));
    // The start waits for another program's lock no longer than one statement
    // waits (the busy time-out), not through every try: where it must write
    // while another program holds the write lock it fails naming the lock,
    // and where it only reads it has read by then.
    const ScopedValue oneTry(attempts_, 1);

    std::error_code ignored;
    if (!std::filesystem::exists(databasePath_, ignored)) {
        stdext::getLog().debug("Database file does not exist. Creating a new database.");
        return createSchema();
    }

    if (!isOpen()) {
        const OFCondition opened = open(false);
        if (opened.bad()) return opened;
    }
    CloseOnExit closer(*this);
    return updateOpenSchema();
}

OFCondition wlDatasourceSqlite::updateOpenSchema() {
    int version = -1;
    const int read = readUserVersion(version);
    // Another program holds the whole file (an exclusive transaction): not
    // even the version can be read. Nothing is known of the file then, and
    // the operator must learn of the lock, not of an unknown version.
    if (isBusyOrLocked(read)) return lockedFailure();
    if (version == 0) {
        // A file that exists but holds no table (zero bytes, or left behind by a
        // creation that failed) is not an old schema: it gets the whole one.
        int tables = 0;
        const int result = countTables(tables);
        if (isBusyOrLocked(result)) return lockedFailure();
        if (result != SQLITE_OK) {
            return stdext::makeCondition(fmt::format("Database migration failed (return code: {})", result));
        }
        if (tables == 0) {
            stdext::getLog().debug("Database file holds no tables. Creating a new database.");
            return createSchema();
        }
    }
    if (version < currentSchemaVersion) {
        stdext::getLog().debug("Outdated database file found. Performing migration.");
        return migrateSchema(version);
    }
    // A newer program's file: its tables may no longer be the ones this
    // program writes, so it is left as it is and not used.
    if (version > currentSchemaVersion) return stdext::makeCondition(DatasourceError::UnknownVersion);
    return addMissingIndexes();
}

OFCondition wlDatasourceSqlite::addMissingIndexes() {
    MissingIndexes missing;
    const int looked = findMissingIndexes(missing);
    if (isBusyOrLocked(looked)) return lockedFailure();
    if (looked != SQLITE_OK) {
        // Whatever keeps the index list from being read shows again where the
        // file is used; this start does not write blindly.
        stdext::getLog().warning(
            fmt::format("<{}>: The database indexes could not be checked ({})", clientName(), lastErrorText()));
        return EC_Normal;
    }
    // A file that lacks nothing is only read: the start goes on at once, also
    // while another program writes the file.
    if (missing.empty()) return EC_Normal;

    // A file of this version made before the indexes existed gains them. The
    // file works without them, only slower, so a failure other than another
    // program's lock does not stop the start.
    const int written = runWriteTransaction([&] { return createIndexes(missing); });
    if (isBusyOrLocked(written)) return lockedFailure();
    if (written != SQLITE_OK) {
        const std::string cause = lastErrorText();
        if (!missing.indexes.empty()) {
            stdext::getLog().warning(
                fmt::format("<{}>: The database indexes could not be created ({}); look-ups read whole tables",
                            clientName(), cause));
        } else {
            stdext::getLog().warning(
                fmt::format("<{}>: The planner statistics could not be written ({})", clientName(), cause));
        }
    }
    return EC_Normal;
}

OFCondition wlDatasourceSqlite::createSchema() {
    if (schema_.empty()) throw std::logic_error("The database schema must be initialized.");
    if (!isOpen()) {
        const OFCondition opened = open(false);
        if (opened.bad()) return opened;
    }
    CloseOnExit closer(*this);

    const int result = runVersionTransaction([this] {
        for (const Relation& definition : schema_) {
            const int created = executeStatements(createTableStatement(definition).c_str());
            if (created != SQLITE_OK) return created;
        }
        return createIndexes(everyIndex());
    });
    if (isBusyOrLocked(result)) return lockedFailure();
    if (result != SQLITE_OK) {
        return stdext::makeCondition(fmt::format("Database creation failed (return code: {})", result));
    }
    return EC_Normal;
}

OFCondition wlDatasourceSqlite::migrateSchema(int version) {
    if (version != 0) return stdext::makeCondition(DatasourceError::UnknownVersion);

    const int result = runVersionTransaction([this] {
        const int added =
            executeStatements(fmt::format("ALTER TABLE {} ADD {} TEXT;", "visits", "institution_name").c_str());
        // Some version-0 files have the column already; that failure is logged
        // and harmless. Any other (no visits table, a read-only file) means
        // the file is not what version 1 promises, so it must not get the stamp.
        if (added != SQLITE_OK && !hasColumn("visits", "institution_name")) return added;
        return createIndexes(everyIndex());
    });
    if (isBusyOrLocked(result)) return lockedFailure();
    if (result != SQLITE_OK) {
        return stdext::makeCondition(fmt::format("Database migration failed (return code: {})", result));
    }
    return EC_Normal;
}

OFCondition wlDatasourceSqlite::lockedFailure() const {
    return stdext::makeCondition(DatasourceError::lockedText(databasePath_));
}

int wlDatasourceSqlite::runWriteTransaction(const std::function<int()>& changes) {
    int result = executeStatements(beginWriteStatement);
    if (result == SQLITE_OK) result = changes();
    if (result == SQLITE_OK) result = executeStatements(commitStatement);
    if (result != SQLITE_OK) rollbackTransaction();
    return result;
}

int wlDatasourceSqlite::runVersionTransaction(const std::function<int()>& changes) {
    return runWriteTransaction([&] {
        const int result = executeStatements(setVersionStatement.c_str());
        return result == SQLITE_OK ? changes() : result;
    });
}

wlDatasourceSqlite::MissingIndexes wlDatasourceSqlite::everyIndex() {
    MissingIndexes every;
    for (const DatabaseIndex& index : getDatabaseIndexes()) every.indexes.push_back(&index);
    every.statistics = true;
    return every;
}

int wlDatasourceSqlite::createIndexes(const MissingIndexes& missing) {
    for (const DatabaseIndex* index : missing.indexes) {
        const int result = executeStatements(index->statement.c_str());
        if (result != SQLITE_OK) return result;
    }
    if (!missing.statistics) return SQLITE_OK;
    for (const std::string& statement : getPlannerStatistics()) {
        const int result = executeStatements(statement.c_str());
        if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

int wlDatasourceSqlite::findMissingIndexes(MissingIndexes& missing) {
    // sqlite_stat1 is SQLite's own table, made by the first ANALYZE; it cannot
    // share its name with an index.
    std::set<std::string> present;
    int result = readTexts("SELECT name FROM sqlite_master WHERE type = 'index' OR name = 'sqlite_stat1';", present);
    if (result != SQLITE_OK) return result;
    for (const DatabaseIndex& index : getDatabaseIndexes()) {
        if (present.count(index.name) == 0) missing.indexes.push_back(&index);
    }
    std::set<std::string> described;
    if (present.count("sqlite_stat1") != 0) {
        result = readTexts("SELECT tbl FROM sqlite_stat1;", described);
        if (result != SQLITE_OK) return result;
    }
    const std::vector<std::string>& tables = getPlannerStatisticsTables();
    missing.statistics = std::any_of(tables.begin(), tables.end(),
                                     [&](const std::string& table) { return described.count(table) == 0; });
    return SQLITE_OK;
}

int wlDatasourceSqlite::readUserVersion(int& version) {
    sqlite3_stmt* statement = nullptr;
    int result = prepareStatement("PRAGMA user_version;", &statement);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            version = sqlite3_column_int(statement, 0);
            result = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_OK) {
        stdext::getLog().error(fmt::format("Failed to fetch version number (return code: {})", result));
    }
    return result;
}

int wlDatasourceSqlite::countTables(int& count) {
    sqlite3_stmt* statement = nullptr;
    int result = prepareStatement("SELECT count(*) FROM sqlite_master WHERE type = 'table';", &statement);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
            result = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_OK) {
        stdext::getLog().error(
            fmt::format("<{}>: Failed to read the table list ({})", clientName(), sqlite3_errmsg(connection_)));
    }
    return result;
}

int wlDatasourceSqlite::readTexts(const char* sql, std::set<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    int result = prepareStatement(sql, &statement);
    while (result == SQLITE_OK) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) {
            result = step;
            noteSqliteFailure(step, sqlite3_errmsg(connection_));
            logFailure(fmt::format("<{}>: SQL error while fetching result row ({})", clientName(),
                                   sqlite3_errmsg(connection_)));
            break;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (text != nullptr) values.emplace(text);
    }
    sqlite3_finalize(statement);
    return result;
}

bool wlDatasourceSqlite::hasColumn(const char* table, const char* column) const {
    return sqlite3_table_column_metadata(connection_, "main", table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

std::string wlDatasourceSqlite::createTableStatement(const Relation& definition) {
    std::string statement = "CREATE TABLE IF NOT EXISTS " + definition.name;
    bool first = true;
    for (const Attribute& column : definition) {
        statement += first ? " ( " : ", ";
        first = false;
        statement += column.name + " " + column.type + " " + column.constraint;
    }
    if (!first) statement += ")";
    return statement;
}

// ---------------------------------------------------------------------------
// The statement producers and the key look-ups.

std::string wlDatasourceSqlite::produceInsertStatement(const Relation& record, const std::string& where) {
    return SqliteStatementProducer::insertStatement(record, where);
}

std::string wlDatasourceSqlite::produceUpdateStatement(const Relation& record, const std::string& where) {
    return SqliteStatementProducer::updateStatement(record, where);
}

std::string wlDatasourceSqlite::produceDeleteStatement(const std::string& table, const std::string& where) {
    return SqliteStatementProducer::deleteStatement(table, where);
}

std::string wlDatasourceSqlite::produceSelectStatement(const Relation& record, const std::string& where) {
    return SqliteStatementProducer::selectStatement(record, where);
}

std::string wlDatasourceSqlite::getProtocolCodeId(const Relation& code) {
    const Attribute* codeValue = code.findAttribute("code_value");
    const Attribute* designator = code.findAttribute("coding_scheme_designator");
    const char* missing = nullptr;
    if (codeValue == nullptr || designator == nullptr) {
        missing = "Code or Coding Scheme does not exist!";
    } else if (codeValue->value.empty() || designator->value.empty()) {
        missing = "Code or Coding Scheme empty!";
    }
    if (missing != nullptr) {
        stdext::getLog().warning(fmt::format("<{}>: {}", clientName(), missing));
        return {};
    }

    const bool openedHere = !isOpen();
    if (openedHere && open(false).bad()) {
        stdext::getLog().error(fmt::format("<{}>: Cannot open database", clientName()));
        return {};
    }
    CloseOnExit closer(*this, openedHere);
    return findOrInsertProtocolCode(code, codeValue->value, designator->value);
}

std::string wlDatasourceSqlite::findOrInsertProtocolCode(const Relation& code, const std::string& codeValue,
                                                         const std::string& designator) {
    // The lowest key first: the table has no uniqueness constraint, and two
    // writers that both found no row may each have inserted the code. Every
    // later look-up must keep giving the same key.
    const std::string sql = "SELECT p_id FROM protocol_codes WHERE code_value = " + sqlQuote(codeValue) +
                            " AND coding_scheme_designator = " + sqlQuote(designator) + " ORDER BY p_id;";
    std::vector<ResultRow> rows;
    // One look-up, and after an insert one more; a code that is still not found
    // then is a failure, not a reason to insert again.
    for (bool inserted = false;; inserted = true) {
        const OFCondition found = query(sql, rows);
        if (found.bad()) {
            stdext::getLog().error(fmt::format("<{}>: Query failed ({})", clientName(), found.text()));
            return {};
        }
        if (!rows.empty() && !rows.front().empty()) {
            if (rows.size() > 1) {
                stdext::getLog().warning(fmt::format("<{}>: Query returned more data than expected ({}, {})",
                                                     clientName(), rows.size(), sql));
            }
            return rows.front().front().value;
        }
        if (inserted) {
            stdext::getLog().error(fmt::format("<{}>: Protocol code not found after its insert", clientName()));
            return {};
        }
        const OFCondition insert = query(produceInsertStatement(code, {}), rows);
        if (insert.bad()) {
            stdext::getLog().error(fmt::format("<{}>: Insert query failed ({})", clientName(), insert.text()));
            return {};
        }
    }
}

std::list<std::string> wlDatasourceSqlite::getScheduledProcedureStepIds(const std::string& procedureStepId,
                                                                        const std::string& requestedProcedureId) {
    if (procedureStepId.empty() && requestedProcedureId.empty()) {
        stdext::getLog().warning(fmt::format(
            "<{}>: {}", clientName(),
            "Unable to retrieve Scheduled Procedure Step Ids: Procedure Step ID and Requested Procedure ID empty!"));
        return {};
    }
    std::string condition;
    if (!procedureStepId.empty()) {
        stdext::getLog().debug(fmt::format(
            "<{}>: Taking Scheduled Procedure Step ID to get the related Scheduled Procedure Step", clientName()));
        condition = "scheduled_procedure_steps.procedure_step_id = " + sqlQuote(procedureStepId);
    } else {
        stdext::getLog().debug(
            fmt::format("<{}>: No Scheduled Procedure Step ID provided, taking Requested "
                        "Procedure ID to get the related Scheduled Procedure Steps",
                        clientName()));
        condition =
            "scheduled_procedure_steps.requested_procedure_fk = (SELECT p_id FROM requested_procedures "
            "WHERE procedure_id = " +
            sqlQuote(requestedProcedureId) + ")";
    }

    if (!isOpen() && open(false).bad()) {
        stdext::getLog().error(fmt::format("<{}>: Cannot open database", clientName()));
        return {};
    }
    std::vector<ResultRow> rows;
    const OFCondition result = query("SELECT p_id FROM scheduled_procedure_steps WHERE " + condition, rows);
    if (result.bad()) {
        stdext::getLog().error(fmt::format("<{}>: Query failed ({})", clientName(), result.text()));
        return {};
    }
    std::list<std::string> ids;
    for (const ResultRow& row : rows) {
        if (!row.empty()) ids.push_back(row.front().value);
    }
    return ids;
}

bool wlDatasourceSqlite::performedProcedureStepExists(const std::string& sopInstanceUid) {
    const auto fail = [this](const char* text) {
        stdext::getLog().error(fmt::format("<{}>: {}", clientName(), text));
        return false;
    };
    if (sopInstanceUid.empty()) {
        const char* text = "No SOPInstanceUID provided";
        stdext::getLog().warning(fmt::format("<{}>: {}", clientName(), text));
        return fail(text);
    }

    const bool openedHere = !isOpen();
    if (openedHere) {
        const OFCondition opened = open(true);
        if (opened.bad()) return fail(opened.text());
    }
    std::vector<ResultRow> rows;
    OFCondition result = query(
        "SELECT sop_instance_uid FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid),
        rows);
    // A connection the caller opened is the caller's to close; one opened here
    // is closed here, whatever the query did.
    if (openedHere) {
        const OFCondition closed = close();
        if (result.good()) result = closed;
    }
    if (result.bad()) return fail(result.text());
    return !rows.empty();
}

}  // namespace Database
