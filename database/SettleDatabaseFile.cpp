#include "database/SettleDatabaseFile.h"

#include <sqlite3.h>

namespace Database {

bool settleDatabaseFile(const std::filesystem::path& path, std::string& failure) {
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        // The first read of a connection is where SQLite finds a hot journal
        // and plays it back.
        result = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    }
    if (result != SQLITE_OK) failure = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    if (sqlite3_close(db) != SQLITE_OK && result == SQLITE_OK) {
        failure = sqlite3_errmsg(db);
        result = SQLITE_ERROR;
    }
    return result == SQLITE_OK;
}

}  // namespace Database
