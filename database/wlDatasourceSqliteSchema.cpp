#include "database/CloseOnExit.h"
#include "database/DatabaseSchema.h"
#include "database/wlDatasourceSqlite.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <system_error>

namespace Database {
namespace {

const std::string setVersionStatement = fmt::format("PRAGMA user_version={};", currentSchemaVersion);

}  // namespace

OFCondition wlDatasourceSqlite::updateDatabaseSchema() {
    stdext::getLog().debug(fmt::format("Use SQLite {}", sqlite3_libversion()));

    // An error from exists, such as a directory that cannot be read, counts as a missing file, and
    // createSchema then tries to open it read-write.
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

    // getUserVersion gives -1 when the read fails. Since -1 is below the current version, that
    // case goes to migrateSchema, which reads the version again and answers UnknownVersion.
    const int version = getUserVersion();
    if (version == 0) {
        // A file that exists but holds no table (zero bytes, or left behind by a
        // creation that failed) is not an old schema: it gets the whole one.
        int tables = 0;
        const int result = countTables(tables);
        if (result != SQLITE_OK) {
            return stdext::makeCondition(fmt::format("Database migration failed (return code: {})", result));
        }
        // Version 0 with at least one table is taken as an old schema and migrated below.
        if (tables == 0) {
            stdext::getLog().debug("Database file holds no tables. Creating a new database.");
            return createSchema();
        }
    }
    if (version < currentSchemaVersion) {
        stdext::getLog().debug("Outdated database file found. Performing migration.");
        return migrateSchema();
    }
    // A newer program's file: its tables may no longer be the ones this
    // program writes, so it is left as it is and not used.
    if (version > currentSchemaVersion) return stdext::makeCondition(DatasourceError::UnknownVersion);

    // A file of this version made before the indexes existed gains them. The
    // file works without them, only slower, so a failure does not stop the
    // start.
    const int indexed = runWriteTransaction([this] { return createIndexes(); });
    // The warning is the only trace of this failure; the method still returns EC_Normal.
    if (indexed != SQLITE_OK) {
        stdext::getLog().warning(
            fmt::format("<{}>: The database indexes could not be created (return code: {}); look-ups read whole tables",
                        clientName(), indexed));
    }
    return EC_Normal;
}

OFCondition wlDatasourceSqlite::createSchema() {
    // The schema list must be filled before the first creation; an empty one is a programming
    // error, not a file problem.
    if (schema_.empty()) throw std::logic_error("The database schema must be initialized.");
    if (!isOpen()) {
        const OFCondition opened = open(false);
        if (opened.bad()) return opened;
    }
    CloseOnExit closer(*this);

    // Tables are created in schema order, then the indexes and statistics. CREATE TABLE IF NOT
    // EXISTS keeps a table the file already has.
    const int result = runVersionTransaction([this] {
        for (const Relation& definition : schema_) {
            const int created = executeStatements(createTableStatement(definition).c_str());
            if (created != SQLITE_OK) return created;
        }
        return createIndexes();
    });
    if (result != SQLITE_OK) {
        return stdext::makeCondition(fmt::format("Database creation failed (return code: {})", result));
    }
    return EC_Normal;
}

OFCondition wlDatasourceSqlite::migrateSchema() {
    const int version = getUserVersion();
    if (version == currentSchemaVersion) return EC_Normal;
    // Only version 0 has a migration; -1 (unreadable) or any other older number gives
    // UnknownVersion.
    if (version != 0) return stdext::makeCondition(DatasourceError::UnknownVersion);

    const int result = runVersionTransaction([this] {
        const int added =
            executeStatements(fmt::format("ALTER TABLE {} ADD {} TEXT;", "visits", "institution_name").c_str());
        // Some version-0 files have the column already; that failure is logged
        // and harmless. Any other (no visits table, a read-only file) means
        // the file is not what version 1 promises, so it must not get the stamp.
        if (added != SQLITE_OK && !hasColumn("visits", "institution_name")) return added;
        return createIndexes();
    });
    if (result != SQLITE_OK) {
        return stdext::makeCondition(fmt::format("Database migration failed (return code: {})", result));
    }
    return EC_Normal;
}

// The first failing code wins: a failed begin skips the changes and the commit. Any failure calls
// rollbackTransaction, and its own result is dropped.
int wlDatasourceSqlite::runWriteTransaction(const std::function<int()>& changes) {
    int result = executeStatements(beginWriteStatement);
    if (result == SQLITE_OK) result = changes();
    if (result == SQLITE_OK) result = executeStatements(commitStatement);
    if (result != SQLITE_OK) rollbackTransaction();
    return result;
}

int wlDatasourceSqlite::runVersionTransaction(const std::function<int()>& changes) {
    return runWriteTransaction([&] {
        // The version is written first, so changes that fail roll back the new version with them.
        const int result = executeStatements(setVersionStatement.c_str());
        return result == SQLITE_OK ? changes() : result;
    });
}

int wlDatasourceSqlite::createIndexes() {
    // All index statements run before the planner statistics, and the loop stops at the first
    // statement that fails.
    for (const auto* statements : {&getDatabaseIndexes(), &getPlannerStatistics()}) {
        for (const std::string& statement : *statements) {
            const int result = executeStatements(statement.c_str());
            if (result != SQLITE_OK) return result;
        }
    }
    return SQLITE_OK;
}

int wlDatasourceSqlite::getUserVersion() {
    sqlite3_stmt* statement = nullptr;
    int result = prepareStatement("PRAGMA user_version;", &statement);
    int version = -1;
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
    }
    // The statement is finalized on every path, including a failed prepare that leaves it null.
    sqlite3_finalize(statement);
    if (result != SQLITE_ROW) {
        stdext::getLog().error(fmt::format("Failed to fetch version number (return code: {})", result));
        return -1;
    }
    return version;
}

int wlDatasourceSqlite::countTables(int& count) {
    sqlite3_stmt* statement = nullptr;
    int result = prepareStatement("SELECT count(*) FROM sqlite_master WHERE type = 'table';", &statement);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        // SQLITE_ROW is mapped to SQLITE_OK; on failure count keeps the value it had.
        if (result == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
            result = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_OK) {
        stdext::getLog().error(fmt::format("<{}>: Failed to read the table list ({})", clientName(),
                                           sqlite3_errmsg(connection_)));
    }
    return result;
}

bool wlDatasourceSqlite::hasColumn(const char* table, const char* column) const {
    // Any result other than SQLITE_OK gives false, whether the table or column is missing or the
    // look-up itself failed.
    return sqlite3_table_column_metadata(connection_, "main", table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

// With table visits and columns (a, INTEGER, "PRIMARY KEY") and (b, TEXT, ""), the loop gives
// "CREATE TABLE IF NOT EXISTS visits ( a INTEGER PRIMARY KEY, b TEXT )". A definition without
// columns gives only the name, with no parentheses.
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

}  // namespace Database
