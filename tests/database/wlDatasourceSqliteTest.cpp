/*
 * Runs the SQLite worklist data source against a real database file in a temporary directory. The
 * tests cover queries that tag each value with its table and column, visiting rows one at a time,
 * how each failure is logged and reported, the lifetime and mode of a connection, following a
 * replaced file, and lock waits that a stop token ends. The fixture's helpers make sources and
 * schema files. RawDatabase opens a second, independent connection that seeds rows, takes locks
 * and reads back what the source wrote.
 */
#include "DatasourceFixture.h"
#include "RawDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using Database::ResultColumn;
using Database::ResultRow;
using database_test::RawDatabase;

// Flattens each row into "table.column=value;" pieces in column order, so a whole result compares
// as a vector of strings. For example, a row holding patients.sex = "F" gives "patients.sex=F;",
// and an empty value leaves nothing after the "=".
std::vector<std::string> describe(const std::vector<ResultRow>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        std::string text;
        for (const auto& column : row) text += column.table + "." + column.column + "=" + column.value + ";";
        result.push_back(text);
    }
    return result;
}

class SqliteQuery : public database_test::DatasourceFixture {};

TEST_F(SqliteQuery, TagsEveryValueWithItsTableAndColumn) {
    auto source = openSchemaSource();
    // The rows are written through a separate connection after the source opened, so the query
    // sees them only as committed data. The second row stores an empty text where the first stores
    // NULL.
    RawDatabase(path_).exec(
        "INSERT INTO hl7_msh (message_type, message_controle_id, sending_facility) VALUES ('ORM^O01', 'M1', NULL);"
        "INSERT INTO hl7_msh (message_type, message_controle_id, sending_facility) VALUES ('OMG^O19', 'M2', '');");

    // Three placeholder rows show that query replaces the vector's content: appending would leave
    // five rows, not two.
    std::vector<ResultRow> rows(3);  // replaced, not appended to
    // The aliases kind and k do not show in the expected tags, which still read
    // hl7_msh.message_type and hl7_msh.p_id. The origin is taken from the underlying column, not
    // from the name in the result.
    const OFCondition result = source->query(
        "SELECT m.message_type AS kind, m.p_id AS k, m.sending_facility FROM hl7_msh AS m ORDER BY m.p_id", rows);
    ASSERT_TRUE(result.good()) << result.text();
    // A NULL and an empty text both read as empty; a number as its decimal text.
    EXPECT_EQ(describe(rows), (std::vector<std::string>{
                                  "hl7_msh.message_type=ORM^O01;hl7_msh.p_id=1;hl7_msh.sending_facility=;",
                                  "hl7_msh.message_type=OMG^O19;hl7_msh.p_id=2;hl7_msh.sending_facility=;",
                              }));
    // "<test>" is the source's name as it prefixes every log line. The count covers only the rows
    // kept.
    EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Found 2 results"));
}

TEST_F(SqliteQuery, DropsRowsWithAValueOfNoOrigin) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('P1'), ('P2');");

    // Each statement yields a value with no table column: an aggregate, a literal, and a function
    // result aliased to a real column's name. A row with any such value is dropped whole and a
    // warning is logged, yet the query still reports success.
    for (const std::string sql : {"SELECT count(*) FROM patients", "SELECT patient_id, 1 FROM patients",
                                  "SELECT upper(patient_id) AS patient_id FROM patients"}) {
        // Cleared so the log checks apply to this statement alone.
        log_->clear();
        std::vector<ResultRow> rows;
        EXPECT_TRUE(source->query(sql, rows).good()) << sql;
        EXPECT_TRUE(rows.empty()) << sql;
        EXPECT_TRUE(log_->hasLine("WARN", "<test>: Incomplete database result row (discard row)")) << sql;
        EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Found 0 results")) << sql;
    }
}

TEST_F(SqliteQuery, RunsOnlyTheFirstStatementOfTheText) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('P1');");

    std::vector<ResultRow> rows;
    // The DELETE after the first semicolon is never run; the count read through another connection
    // confirms the row survived.
    ASSERT_TRUE(source->query("SELECT patient_id FROM patients; DELETE FROM patients;", rows).good());
    EXPECT_EQ(describe(rows), (std::vector<std::string>{"patients.patient_id=P1;"}));
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "1");
}

TEST_F(SqliteQuery, KeepsAValueWithAZeroByteWhole) {
    auto source = openSchemaSource();
    // char(0) embeds a zero byte between A and B.
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('A' || char(0) || 'B');");
    std::vector<ResultRow> rows;
    ASSERT_TRUE(source->query("SELECT patient_id FROM patients", rows).good());
    ASSERT_EQ(rows.size(), 1u);
    // The expected value is the three-byte string, so the value is taken by its length rather than
    // cut at the zero.
    EXPECT_EQ(rows[0][0].value, std::string("A\0B", 3));
}

// queryEach hands the rows out one at a time in one reused row: a NULL after a
// value reads empty all the same. Stopping early, or an exception from the
// visitor, finishes the statement, so the file is not left locked for reading.
TEST_F(SqliteQuery, QueryEachHandsOutOneRowAtATime) {
    auto source = openSchemaSource();
    RawDatabase raw(path_);
    raw.exec("INSERT INTO patients (patient_id, sex) VALUES ('P1', 'F'), ('P2', NULL), ('P3', 'M');");
    const std::string sql = "SELECT patient_id, sex FROM patients ORDER BY p_id";

    std::vector<std::string> seen;
    // Returning true asks queryEach for the next row.
    const auto collect = [&seen](const ResultRow& row) {
        seen.push_back(describe({row}).front());
        return true;
    };
    ASSERT_TRUE(source->queryEach(sql, collect).good());
    EXPECT_EQ(seen, (std::vector<std::string>{"patients.patient_id=P1;patients.sex=F;",
                                              "patients.patient_id=P2;patients.sex=;",
                                              "patients.patient_id=P3;patients.sex=M;"}));

    seen.clear();
    // The visitor returns false once two rows are seen, which ends the walk, and the call still
    // counts as a success.
    EXPECT_TRUE(source->queryEach(sql, [&](const ResultRow& row) { return collect(row) && seen.size() < 2; }).good());
    EXPECT_EQ(seen.size(), 2u);
    // The write from another connection serves as the check that the statement stopped early no
    // longer holds its read.
    raw.exec("UPDATE patients SET sex = 'O' WHERE patient_id = 'P3';");

    EXPECT_THROW(source->queryEach(sql, [](const ResultRow&) -> bool { throw std::runtime_error("visitor"); }),
                 std::runtime_error);
    // Same check after the visitor threw.
    raw.exec("DELETE FROM patients WHERE patient_id = 'P3';");
}

// How each failure of a data source is logged and reported.
struct FailureCase {
    // How the source is prepared before act. Closed is never opened. ReadWrite and ReadOnly are
    // opened in that mode. MissingFile gets no schema file and is not opened.
    enum class State { Closed, ReadWrite, ReadOnly, MissingFile };
    // A transaction held by another connection while act runs. Reserved (BEGIN IMMEDIATE) blocks
    // the source's writes. Exclusive (BEGIN EXCLUSIVE) also makes the SELECT of
    // compile_while_locked fail.
    enum class Lock { None, Reserved, Exclusive };

    // Names the test instance and is all that PrintTo shows.
    const char* name;
    State state;
    Lock lock;
    // The single operation whose result and log lines are checked.
    std::function<OFCondition(Database::wlDatasource&)> act;
    // Expected text of the returned condition, the only part that tells the failures apart.
    const char* condition;
    const char* level;  // "" when nothing is logged at warning or error level
    std::string line;   // the start of the logged line
    // SQLite's text when the file could not be used now (a storage failure,
    // to be tried again), else nothing.
    std::optional<std::string> storage = std::nullopt;
};

// Used by googletest to print a parameter, so a failing case shows only its name.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs a statement for its condition alone; the rows are thrown away.
OFCondition run(Database::wlDatasource& source, const std::string& sql) {
    std::vector<ResultRow> rows;
    return source.query(sql, rows);
}

class SqliteFailure : public database_test::DatasourceFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SqliteFailure, IsLoggedAndReported) {
    const FailureCase& c = GetParam();
    using State = FailureCase::State;
    using Lock = FailureCase::Lock;

    // MissingFile leaves the path empty, so a read-only open has no file to use.
    if (c.state != State::MissingFile) createSchemaFile();
    RawDatabase* other = nullptr;
    std::unique_ptr<RawDatabase> holder;
    if (c.lock != Lock::None) {
        // holder keeps the locking connection alive until the test ends, so the lock lasts through
        // act.
        holder = std::make_unique<RawDatabase>(path_);
        other = holder.get();
        other->exec(c.lock == Lock::Reserved ? "BEGIN IMMEDIATE;" : "BEGIN EXCLUSIVE;");
    }
    // The impatient busy policy from the fixture bounds the wait in the locked cases, which end in
    // the expected "timeout" lines.
    auto source = makeSource("test", database_test::impatient());
    if (c.state == State::ReadWrite || c.state == State::ReadOnly) {
        ASSERT_TRUE(source->open(c.state == State::ReadOnly).good());
    }
    // Only lines logged by act itself are counted below.
    log_->clear();

    const OFCondition result = c.act(*source);
    // Every failure is bad with module and code 0.
    EXPECT_TRUE(result.bad());
    EXPECT_EQ(result.module(), 0);
    EXPECT_EQ(result.code(), 0);
    EXPECT_STREQ(result.text(), c.condition);

    std::vector<std::string> logged;
    for (const auto& line : log_->lines()) {
        if (line.level == "WARN" || line.level == "ERROR") logged.push_back(line.level + " " + line.text);
    }
    // An empty level means nothing at WARN or ERROR may be logged.
    if (std::string(c.level).empty()) {
        EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
        ASSERT_EQ(logged.size(), 1u);
        // Only a prefix of the line is compared: the level, a space and c.line. For empty_text,
        // c.line ends at "(", so any SQLite text inside the parentheses passes.
        EXPECT_EQ(logged.front().substr(0, std::string(c.level).size() + 1 + c.line.size()),
                  std::string(c.level) + " " + c.line);
    }
    // The storage failure must be present exactly when the case expects one, and carry the same
    // SQLite text.
    EXPECT_EQ(source->storageFailure() ? std::optional(source->storageFailure()->text) : std::nullopt, c.storage);
    if (c.storage) {
        // lastErrorText reports the same SQLite text as the storage failure.
        EXPECT_EQ(source->lastErrorText(), *c.storage);
    }
    // Ends the other connection's transaction; holder closes that connection when the test
    // returns.
    if (other != nullptr) other->exec("ROLLBACK;");
}

// A NULL patient_fk breaks a NOT NULL constraint, which SQLite reports while stepping, not while
// preparing.
const std::string insertOrphanRequest = "INSERT INTO imaging_service_requests (patient_fk) VALUES (NULL);";

// The cases split by where they fail. A closed source fails without reaching SQLite and logs
// nothing. Errors while preparing log "Failed to prepare query". Errors while stepping log "SQL
// error while fetching result row". Failing transaction statements and lock timeouts log "Failed
// to execute query". Only the missing file, the write into a read-only connection and the locked
// cases set a storage failure. The last lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Sqlite, SqliteFailure,
    ::testing::Values(
        FailureCase{"query_closed", FailureCase::State::Closed, FailureCase::Lock::None,
                    [](auto& s) { return run(s, "SELECT p_id FROM patients"); }, "database not open", "", ""},
        FailureCase{"begin_closed", FailureCase::State::Closed, FailureCase::Lock::None,
                    [](auto& s) { return s.beginTransaction(); }, "database not open", "", ""},
        FailureCase{"commit_closed", FailureCase::State::Closed, FailureCase::Lock::None,
                    [](auto& s) { return s.commitTransaction(); }, "database not open", "", ""},
        FailureCase{"open_missing_read_only", FailureCase::State::MissingFile, FailureCase::Lock::None,
                    [](auto& s) { return s.open(true); }, "database access failed", "ERROR",
                    "<test>: Failed to access database (unable to open database file)", "unable to open database file"},
        FailureCase{"syntax_error", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return run(s, "SELEC p_id FROM patients"); }, "query failed", "ERROR",
                    "<test>: Failed to prepare query (near \"SELEC\": syntax error)"},
        FailureCase{"no_such_table", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return run(s, "SELECT p_id FROM patient"); }, "query failed", "ERROR",
                    "<test>: Failed to prepare query (no such table: patient)"},
        FailureCase{"constraint", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return run(s, insertOrphanRequest); }, "query failed", "ERROR",
                    "<test>: SQL error while fetching result row (NOT NULL constraint failed: "
                    "imaging_service_requests.patient_fk)"},
        FailureCase{"empty_text", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return run(s, ""); }, "query failed", "ERROR",
                    "<test>: SQL error while fetching result row ("},
        FailureCase{"comment_only", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return run(s, "  -- nothing to do"); }, "query failed", "ERROR",
                    "<test>: SQL error while fetching result row ("},
        FailureCase{"write_read_only", FailureCase::State::ReadOnly, FailureCase::Lock::None,
                    [](auto& s) { return run(s, "DELETE FROM patients;"); }, "query failed", "ERROR",
                    "<test>: SQL error while fetching result row (attempt to write a readonly database)",
                    "attempt to write a readonly database"},
        FailureCase{"begin_twice", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) {
                        // The first begin must succeed so that the second reaches SQLite's
                        // nested-transaction error.
                        EXPECT_TRUE(s.beginTransaction().good());
                        return s.beginTransaction();
                    },
                    "query failed", "ERROR",
                    "<test>: Failed to execute query (cannot start a transaction within a transaction)"},
        FailureCase{"commit_without_begin", FailureCase::State::ReadWrite, FailureCase::Lock::None,
                    [](auto& s) { return s.commitTransaction(); }, "query failed", "ERROR",
                    "<test>: Failed to execute query (cannot commit - no transaction is active)"},
        FailureCase{"compile_while_locked", FailureCase::State::ReadWrite, FailureCase::Lock::Exclusive,
                    [](auto& s) { return run(s, "SELECT p_id FROM patients"); }, "query failed", "ERROR",
                    "<test>: Failed to execute query (timeout)", "database is locked"},
        FailureCase{"begin_while_locked", FailureCase::State::ReadWrite, FailureCase::Lock::Reserved,
                    [](auto& s) { return s.beginTransaction(); }, "query failed", "ERROR",
                    "<test>: Failed to execute query (timeout)", "database is locked"},
        FailureCase{"write_while_locked", FailureCase::State::ReadWrite, FailureCase::Lock::Reserved,
                    [](auto& s) { return run(s, "INSERT INTO patients (patient_id) VALUES ('P1');"); }, "query failed",
                    "ERROR", "<test>: SQL error while fetching result row (database is locked)", "database is locked"}),
    [](const auto& info) { return std::string(info.param.name); });

class SqliteConnection : public database_test::DatasourceFixture {};

TEST_F(SqliteConnection, OpensReadWriteAndCreatesAMissingFile) {
    auto source = makeSource();
    EXPECT_FALSE(source->isOpen());
    // open(false) opens read-write and creates the missing file.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_TRUE(source->isOpen());
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Database opened at " + path_.string()));
    EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Execute query: PRAGMA foreign_keys = true;"));

    ASSERT_TRUE(source->close().good());
    EXPECT_FALSE(source->isOpen());
    EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Database closed"));
    EXPECT_TRUE(source->close().good());  // closing a closed one does nothing
    // Opening created an empty file: sqlite_master lists no tables, so open builds no schema.
    EXPECT_TRUE(RawDatabase(path_).rows("SELECT name FROM sqlite_master").empty());
}

TEST_F(SqliteConnection, AnOpenConnectionKeepsItsMode) {
    createSchemaFile();
    auto writer = makeSource();
    ASSERT_TRUE(writer->open(false).good());
    // A second open on an open connection keeps its first mode: the writer still writes after
    // open(true).
    ASSERT_TRUE(writer->open(true).good());
    EXPECT_TRUE(run(*writer, "INSERT INTO patients (patient_id) VALUES ('P1');").good());

    auto reader = makeSource();
    ASSERT_TRUE(reader->open(true).good());
    // The reader stays read-only after open(false), so the DELETE below fails.
    ASSERT_TRUE(reader->open(false).good());
    EXPECT_STREQ(run(*reader, "DELETE FROM patients;").text(), "query failed");
    // The failed DELETE left the row in the file.
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "1");
}

TEST_F(SqliteConnection, ForeignKeysAreEnforced) {
    auto source = openSchemaSource();
    // No patient has p_id 42; the insert is refused only because open switched foreign keys on.
    EXPECT_STREQ(run(*source, "INSERT INTO imaging_service_requests (patient_fk) VALUES (42);").text(), "query failed");
    EXPECT_TRUE(log_->contains("FOREIGN KEY constraint failed", "ERROR"));
}

TEST_F(SqliteConnection, ClosingDiscardsAnOpenTransaction) {
    auto source = openSchemaSource();
    ASSERT_TRUE(source->beginTransaction().good());
    ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('P1');").good());
    ASSERT_TRUE(source->close().good());
    // close rolled the open transaction back: the other connection sees no rows.
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
}

TEST_F(SqliteConnection, RollbackDiscardsAndIsHarmlessWithoutATransaction) {
    auto source = openSchemaSource();
    // Rolling back with no transaction reports success; the check at the end finds no ERROR line
    // at all.
    EXPECT_TRUE(source->rollbackTransaction().good());
    ASSERT_TRUE(source->beginTransaction().good());
    ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('P1');").good());
    ASSERT_TRUE(source->rollbackTransaction().good());
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// An owner may hold its connection across operations; once worklist.db was
// removed or replaced (a restored backup), its writes must reach the file at
// the path, not the one it had open.
TEST_F(SqliteConnection, AHeldConnectionFollowsTheFileAtThePath) {
    auto source = openSchemaSource();
    ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('OLD');").good());
    // Reopening while the same file is at the path keeps the connection and logs no replacement.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_FALSE(log_->contains("replaced"));

    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"replaced",
         [&] {
             const auto restored = dir_ / "restored.db";
             {
                 // A separate source builds a full schema in restored.db. It is scoped so it
                 // closes before the rename.
                 Database::wlDatasourceSqlite setup("setup", restored);
                 ASSERT_TRUE(setup.updateDatabaseSchema().good());
             }
             // The rename puts a different file at the path, under the connection the source still
             // holds.
             std::filesystem::rename(restored, path_);
         }},
        {"removed", [&] { std::filesystem::remove(path_); }},
    };
    for (const auto& [name, change] : cases) {
        change();
        log_->clear();
        // open notices that the file at the path is not the one it holds and opens it again, with
        // a warning.
        ASSERT_TRUE(source->open(false).good()) << name;
        EXPECT_TRUE(
            log_->hasLine("WARN", "<test>: The database file " + path_.string() + " was replaced; opening it again"))
            << name;
        // After removal the reopen created an empty file, which needs its tables before the
        // insert.
        if (std::string(name) == "removed") createSchemaFile();
        ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('NEW');").good()) << name;
        // Only NEW is found: OLD stayed in the old file, so the insert went to the file now at the
        // path.
        EXPECT_EQ(RawDatabase(path_).value("SELECT group_concat(patient_id) FROM patients"), "NEW") << name;
    }
}

// Inside a transaction the connection is never exchanged, so the statements
// of one transaction never reach two files; SQLite refuses writes into the
// moved file, and the next open after the rollback takes the file at the path.
TEST_F(SqliteConnection, AConnectionInATransactionIsKept) {
    auto source = openSchemaSource();
    ASSERT_TRUE(source->beginTransaction().good());
    std::filesystem::rename(path_, dir_ / "moved.db");
    createSchemaFile();
    // During the transaction, open keeps the old connection even though a new file sits at the
    // path.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_FALSE(log_->contains("replaced"));
    EXPECT_FALSE(run(*source, "INSERT INTO patients (patient_id) VALUES ('P1');").good());
    ASSERT_TRUE(source->rollbackTransaction().good());

    // After the rollback the next open exchanges the connection.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_TRUE(log_->contains("replaced; opening it again", "WARN"));
    ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('P2');").good());
    EXPECT_EQ(RawDatabase(path_).value("SELECT group_concat(patient_id) FROM patients"), "P2");
    // moved.db stays empty: its insert was refused and the transaction rolled back.
    EXPECT_EQ(RawDatabase(dir_ / "moved.db").value("SELECT count(*) FROM patients"), "0");
}

// A writer waits for another connection's write lock through the busy
// time-out of each try (with the program's policy 10 tries of up to 5 s:
// about 52 s); a stop ends the wait at once, as a storage failure.
class SqliteLockStop : public database_test::DatasourceFixture,
                       public testing::WithParamInterface<database_test::LockStopRow> {};

TEST_P(SqliteLockStop, AStopEndsTheWaitForAnotherConnectionsLock) {
    // Each row supplies a busy policy, whose busyTimeout appears in the logged wait text.
    const Database::SqliteBusyPolicy busy = GetParam().busy;
    createSchemaFile();
    auto source = makeSource("test", busy);
    ASSERT_TRUE(source->open(false).good());
    std::stop_source stop;
    // The source checks this token while it waits for a lock.
    source->setStopToken(stop.get_token());
    RawDatabase other(path_);
    // The other connection's write lock makes beginTransaction wait.
    other.exec("BEGIN IMMEDIATE;");
    // The stopper waits, up to 60000 ms, for the log to show the wait has begun, so the stop lands
    // during the wait rather than before it.
    std::thread stopper([&] {
        EXPECT_TRUE(log_->waitForLine("DEBUG",
                                      "<test>: The database is locked by another connection; waiting up to " +
                                          std::to_string(busy.busyTimeout.count()) + " ms",
                                      60000));
        stop.request_stop();
    });
    const auto begun = std::chrono::steady_clock::now();
    const OFCondition result = source->beginTransaction();
    const auto waited = std::chrono::steady_clock::now() - begun;
    // Joined before the results are checked, so the stopper's expectation has finished.
    stopper.join();
    EXPECT_STREQ(result.text(), "query failed");
    ASSERT_TRUE(source->storageFailure());
    EXPECT_EQ(source->storageFailure()->text, "database is locked");
    // At once after the stop; the bound only keeps a loaded machine from
    // failing it.
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Releases the write lock so the file is free for the next row.
    other.exec("ROLLBACK;");
}

INSTANTIATE_TEST_SUITE_P(BusyPolicies, SqliteLockStop, testing::ValuesIn(database_test::lockStopRows),
                         database_test::lockStopRowName);

// A log at Info level that counts the texts of lock waits it is handed at
// Debug, which it would not write.
class LockWaitCountingLog final : public stdext::Log {
public:
    // Info level puts debug messages below the log's level, yet debug still counts them, so any
    // text the source builds for a wait is seen.
    stdext::LogLevel level() const override { return stdext::LogLevel::Info; }
    void setLevel(stdext::LogLevel) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
    void info(const std::string&) override {}
    void debug(const std::string& message) override {
        if (message.find("is locked by another connection") != std::string::npos) ++lockWaitTexts;
    }
    // Read through load() once the source has finished.
    std::atomic<int> lockWaitTexts{0};
};

// Lock waits are common under load: below Debug a wait makes no text for the
// log.
TEST(SqliteLockWait, BelowDebugAWaitMakesNoLogText) {
    testing_support::TempDir dir;
    const std::filesystem::path path = dir / "worklist.db";
    // The temporary source builds the schema and is destroyed at the end of the statement.
    ASSERT_TRUE(Database::wlDatasourceSqlite("setup", path).updateDatabaseSchema().good());
    RawDatabase other(path);
    other.exec("BEGIN IMMEDIATE;");

    auto installed = std::make_unique<LockWaitCountingLog>();
    const LockWaitCountingLog& log = *installed;
    // setLog takes ownership; the reference log is read only before setLog(nullptr) removes it.
    stdext::setLog(std::move(installed));
    // Starts at -1 so a count that was never read cannot pass as 0.
    int texts = -1;
    {
        Database::wlDatasourceSqlite source("test", path, database_test::impatient());
        EXPECT_TRUE(source.open(false).good());
        // Each try under the impatient policy waits on the other connection's lock before the
        // begin fails; every such wait is a chance to build a text.
        EXPECT_TRUE(source.beginTransaction().bad());
        // Read while the source and the counting log still exist.
        texts = log.lockWaitTexts.load();
    }
    // Removes the counting log before the test ends.
    stdext::setLog(nullptr);
    EXPECT_EQ(texts, 0);
    other.exec("ROLLBACK;");
}

// An owner that forgets to close must not leave the file locked.
TEST_F(SqliteConnection, TheDestructorClosesAndReleasesTheLock) {
    auto source = openSchemaSource();
    ASSERT_TRUE(source->beginTransaction().good());
    ASSERT_TRUE(run(*source, "INSERT INTO patients (patient_id) VALUES ('P1');").good());
    // Destroys the source while its transaction is still open.
    source.reset();
    EXPECT_TRUE(log_->hasLine("DEBUG", "<test>: Database closed"));

    RawDatabase other(path_);
    // A zero busy time-out makes the other connection fail at once, rather than wait, if the lock
    // were still held.
    sqlite3_busy_timeout(other.handle(), 0);
    // tryExec returns SQLite's result code instead of failing the test itself.
    EXPECT_EQ(other.tryExec("BEGIN IMMEDIATE; INSERT INTO patients (patient_id) VALUES ('P2'); COMMIT;"), SQLITE_OK);
    // Only P2 is found: the destructor's close discarded P1 along with the open transaction.
    EXPECT_EQ(other.value("SELECT group_concat(patient_id) FROM patients"), "P2");
}

}  // namespace
