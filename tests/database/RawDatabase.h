#pragma once

#include <sqlite3.h>

#include "support/TestData.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace database_test {

// A connection of its own to a database file, beside the code under test: it
// seeds files and reads back what the code wrote. Throws std::runtime_error
// with SQLite's message when something fails.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path.string() + ": " + message);
        }
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = true;");
    }
    ~RawDatabase() { sqlite3_close_v2(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs every statement of the text.
    void exec(const std::string& sql) {
        const int result = tryExec(sql);
        if (result != SQLITE_OK) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    int tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // Every row of the query; a NULL reads as "<NULL>".
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> result;
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row.push_back(text != nullptr ? text : "<NULL>");
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        return result;
    }

    // The first value of the first row; throws when there is none.
    std::string value(const std::string& sql) {
        const auto all = rows(sql);
        if (all.empty() || all.front().empty()) throw std::runtime_error(sql + ": no row");
        return all.front().front();
    }

    int userVersion() { return std::stoi(value("PRAGMA user_version;")); }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The lines of a text file, without their line ends.
inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The CREATE statements of schema version 1, as SQLite keeps them in
// sqlite_master, one per table in creation order.
inline std::vector<std::string> expectedSchema() {
    return readLines(testing_support::testDataDir() / "schema-v1.sql");
}

// The CREATE INDEX statements of the indexes of schema version 1, as SQLite
// keeps them in sqlite_master, in creation order.
inline std::vector<std::string> expectedIndexes() {
    return readLines(testing_support::testDataDir() / "indexes-v1.sql");
}

}  // namespace database_test
