#pragma once

// The anchor of the storage benchmarks: how many transactions of 8 INSERT
// statements per second SQLite itself commits on this machine, with the
// settings the program's data source uses (default rollback journal and
// synchronous mode, foreign keys on, a 5 s busy time-out, BEGIN IMMEDIATE).

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench_support {

inline void execOrThrow(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("raw SQLite anchor: " + text);
    }
}

// Commits `transactions` transactions of 8 INSERTs each into a new file in
// `folder` and returns transactions per second.
inline double rawSqliteTransactionsPerSecond(const std::filesystem::path& folder, int transactions = 500) {
    const auto file = folder / "raw-anchor.db";
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("raw SQLite anchor: cannot open " + file.string());
    }
    sqlite3_busy_timeout(db, 5000);
    execOrThrow(db, "PRAGMA foreign_keys = true;");
    execOrThrow(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, v TEXT);");
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < transactions; ++i) {
        std::string sql = "BEGIN IMMEDIATE;";
        for (int j = 0; j < 8; ++j) {
            sql += "INSERT INTO t (k, v) VALUES ('key" + std::to_string(i) + "_" + std::to_string(j) +
                   "', 'some value of an order');";
        }
        sql += "COMMIT;";
        execOrThrow(db, sql);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    sqlite3_close(db);
    std::filesystem::remove(file);
    return transactions / elapsed.count();
}

}  // namespace bench_support
