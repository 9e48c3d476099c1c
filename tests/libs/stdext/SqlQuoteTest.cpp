/*
 * Tests sqlQuote, which turns a value into an SQL string literal by enclosing it in single quotes
 * and doubling each quote inside. Both std::string and C string arguments are checked, and the
 * results are run against an in-memory SQLite database.
 */
#include "stdext/SqlQuote.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iterator>

#include <string>

namespace {

TEST(SqlQuote, DoublesEveryQuote) {
    struct Case {
        std::string value;
        std::string literal;
    };
    // For example, "O'Brien's" holds two quotes, so its literal holds four of them inside plus the
    // two enclosing ones.
    const Case cases[] = {
        {"a'b", "'a''b'"},
        {"", "''"},
        {"O'Brien's", "'O''Brien''s'"},
        {"'", "''''"},
        {"x'); DROP TABLE patient; --", "'x''); DROP TABLE patient; --'"},
        {"M\xC3\xBCller", "'M\xC3\xBCller'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqlQuote(c.value), c.literal) << c.value;
        EXPECT_EQ(sqlQuote(c.value.c_str()), c.literal) << c.value;
    }
}

TEST(SqlQuote, NullTextIsEmpty) {
    const char* none = nullptr;
    // A null pointer is quoted like an empty string.
    EXPECT_EQ(sqlQuote(none), "''");
}


// SQLite reads every literal back as exactly the value, so no value can end
// the literal and add SQL of its own.
TEST(SqlQuote, SqliteReadsTheValueBackUnchanged) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    // A backslash is no escape character in SQLite literals, so the value "\\'" must also read
    // back unchanged.
    const std::string values[] = {"a'b", "", "'", "''", "x'); DROP TABLE t; --", "\\'", "M\xC3\xBCller\n;"};
    for (const auto& value : values) {
        const std::string sql = "INSERT INTO t (v) VALUES (" + sqlQuote(value) + ")";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_stmt* stmt = nullptr;
        // The WHERE clause uses the same literal, so a count of 1 shows that the stored value
        // matches it exactly.
        const std::string select = "SELECT count(*) FROM t WHERE v = " + sqlQuote(value);
        ASSERT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 1) << value;
        sqlite3_finalize(stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The total equals the number of values, so no inserted text ran as a statement of its own,
    // such as the DROP TABLE, which would have removed t.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), static_cast<int>(std::size(values)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
