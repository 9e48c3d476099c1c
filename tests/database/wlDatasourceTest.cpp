/*
 * Exercises the worklist data source against a real SQLite file: the factory, single-value
 * look-ups, transactions with nested savepoints, storage failures, orphan deletion, building
 * DELETE statements and turning wildcards into LIKE patterns. Each test gets its source from the
 * fixture, through openSchemaSource or makeSource, and checks the fixture's captured log_. It
 * reads or seeds the same file at path_ through a separate RawDatabase connection, so it sees only
 * what was really committed. Tests that expect no log line clear log_ first, because opening a
 * source writes lines of its own.
 */
#include "DatasourceFixture.h"
#include "RawDatabase.h"
#include "config/WellKnownPaths.h"
#include "database/wlDatasource.h"
#include "stdext/Condition.h"
#include "support/FaultySqliteVfs.h"
#include "support/ScopedProgramData.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using database_test::RawDatabase;

// Adds a counter to the fixture, so a test can prove a warning came exactly once rather than at
// least once.
class Datasource : public database_test::DatasourceFixture {
protected:
    int countLines(const std::string& text) {
        int count = 0;
        // The bool adds 1 for each captured line holding the text anywhere, so two such lines give
        // 2.
        for (const auto& line : log_->lines()) count += line.text.find(text) != std::string::npos;
        return count;
    }
};

TEST_F(Datasource, TheFactoryNamesTheClientAndUsesTheWellKnownFile) {
    // The temporary program data folder holds the well-known database file, and its data directory
    // must exist before open(false) can create the file there.
    testing_support::ScopedProgramData programData;
    createDirectories(getDataDirectory());

    // The numeric ID becomes the decimal client name. The source starts closed, and opening it
    // logs the full path of getDatabaseFile.
    auto numbered = Database::createDatasource(42u);
    EXPECT_TRUE(log_->hasLine("DEBUG", "Create SQLITE data source for ID #42"));
    EXPECT_EQ(numbered->clientName(), "42");
    EXPECT_FALSE(numbered->isOpen());
    ASSERT_TRUE(numbered->open(false).good());
    EXPECT_TRUE(log_->hasLine("DEBUG", "<42>: Database opened at " + getDatabaseFile().string()));
    EXPECT_TRUE(numbered->close().good());

    auto named = Database::createDatasource("HL7MPPS");
    EXPECT_TRUE(log_->hasLine("DEBUG", "Create SQLITE data source for ID #HL7MPPS"));
    EXPECT_EQ(named->clientName(), "HL7MPPS");
    // Zero and the largest 32-bit unsigned value show the name is the plain decimal number,
    // without sign or truncation.
    EXPECT_EQ(Database::createDatasource(0u)->clientName(), "0");
    EXPECT_EQ(Database::createDatasource(4294967295u)->clientName(), "4294967295");
}

TEST_F(Datasource, SingleValueIsTheFirstValueOfTheFirstRow) {
    auto source = openSchemaSource();
    // The rows come through another connection, so the source sees only committed data. P1's sex
    // is NULL.
    RawDatabase(path_).exec("INSERT INTO patients (patient_id, sex) VALUES ('P1', NULL), ('P2', 'F'), ('P3', 'M');");

    EXPECT_EQ(source->querySingleValue("SELECT patient_id FROM patients WHERE patient_id = 'P2'"), "P2");
    EXPECT_FALSE(log_->contains("Multiple datasets"));

    // Two columns over three rows: the result is the first column of the first row by p_id, and
    // the warning is written once per call, not once per extra value.
    EXPECT_EQ(source->querySingleValue("SELECT patient_id, sex FROM patients ORDER BY p_id"), "P1");
    EXPECT_EQ(countLines("Multiple datasets received. Ignoring everything but the first value of the result."), 1);
    EXPECT_TRUE(log_->hasLine("WARN", "Multiple datasets received. Ignoring everything but the first value of the result."));

    // A NULL value, no matching row and a failing query all give "" from this overload, so the
    // overload with the output argument is needed to tell them apart.
    EXPECT_EQ(source->querySingleValue("SELECT sex FROM patients WHERE patient_id = 'P1'"), "");
    EXPECT_EQ(source->querySingleValue("SELECT sex FROM patients WHERE patient_id = 'nobody'"), "");
    EXPECT_EQ(source->querySingleValue("SELECT sex FROM no_table"), "");
}

TEST_F(Datasource, ALookUpTellsAFailureFromNoRow) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('P1');");
    std::string value = "old";

    // The first row of a fresh table gets p_id 1, which comes back as the text "1".
    EXPECT_TRUE(source->querySingleValue("SELECT p_id FROM patients WHERE patient_id = 'P1'", value).good());
    EXPECT_EQ(value, "1");
    // No row is still success, and it clears the output to "".
    EXPECT_TRUE(source->querySingleValue("SELECT p_id FROM patients WHERE patient_id = 'P2'", value).good());
    EXPECT_EQ(value, "");
    value = "old";
    // The table named here does not exist, so the query fails and the output is cleared as well. A
    // caller never keeps the stale "old".
    EXPECT_STREQ(source->querySingleValue("SELECT p_id FROM patient", value).text(), "query failed");
    EXPECT_EQ(value, "");

    ASSERT_TRUE(source->close().good());
    // After close, the condition text tells a closed source from a failed query.
    EXPECT_STREQ(source->querySingleValue("SELECT p_id FROM patients", value).text(), "database not open");
}

// A scan that breaks off after its first row has found nothing for certain:
// that row is no answer to the look-up.
TEST_F(Datasource, ALookUpThatFailsAfterItsFirstRowGivesNoValue) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('P1'), ('P2');");
    // abs() of the smallest integer overflows: the second row fails, the first has been read.
    const std::string sql =
        "SELECT patient_id FROM patients WHERE CASE WHEN p_id = 2 THEN abs(-9223372036854775808) ELSE 1 END";
    std::vector<Database::ResultRow> rows;
    // query keeps the rows read before the failure, which is exactly one row here. The
    // single-value calls below must throw that row away.
    ASSERT_STREQ(source->query(sql, rows).text(), "query failed");
    ASSERT_EQ(rows.size(), 1u);

    EXPECT_EQ(source->querySingleValue(sql), "");
    std::string value = "old";
    EXPECT_STREQ(source->querySingleValue(sql, value).text(), "query failed");
    EXPECT_EQ(value, "");
}

TEST_F(Datasource, SingleValueOfAClosedSourceIsEmptyAndLogged) {
    // The source is never opened, and "closed" is the client name that prefixes its log lines.
    auto source = makeSource("closed");
    EXPECT_EQ(source->querySingleValue("SELECT 1"), "");
    EXPECT_TRUE(log_->hasLine("ERROR", "<closed>: Database connection not open"));
    // The look-up stops at the connection check and never reaches preparing a statement.
    EXPECT_FALSE(log_->contains("Prepare query"));
}

TEST_F(Datasource, ATransactionNeedsAnOpenSourceAndStatements) {
    createSchemaFile();
    auto source = makeSource();
    // A closed source refuses with EC_IllegalParameter before any statement runs.
    EXPECT_EQ(source->executeTransaction({"INSERT INTO patients (patient_id) VALUES ('P1');"}), EC_IllegalParameter);
    ASSERT_TRUE(source->open(false).good());
    // The log is cleared after open so the empty job can be shown to log nothing at all.
    log_->clear();
    EXPECT_EQ(source->executeTransaction({}), EC_IllegalParameter);
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(Datasource, AFailedStatementLeavesNothingBehind) {
    auto source = openSchemaSource();
    // The schema refuses the NULL patient_fk, so the middle statement fails. The third statement
    // must never run.
    const OFCondition result = source->executeTransaction({
        "INSERT INTO patients (patient_id) VALUES ('P1');",
        "INSERT INTO imaging_service_requests (patient_fk) VALUES (NULL);",
        "INSERT INTO patients (patient_id) VALUES ('P3');",
    });
    EXPECT_STREQ(result.text(), "query failed");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Cannot start transaction or insert statements: query failed"));
    EXPECT_FALSE(log_->contains("'P3'"));
    EXPECT_FALSE(log_->contains("commit transaction"));
    EXPECT_TRUE(log_->contains("rollback transaction"));
    // Rolled back at once, while the connection stays open; nothing is locked.
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");

    // The same connection goes on with the next job.
    ASSERT_TRUE(source->executeTransaction({"INSERT INTO patients (patient_id) VALUES ('P4');"}).good());
    // Only P4 is there: P1 from the failed job was rolled back, and the connection was left ready.
    EXPECT_EQ(RawDatabase(path_).value("SELECT group_concat(patient_id) FROM patients"), "P4");
}

TEST_F(Datasource, AFailedCommitIsRolledBack) {
    auto source = openSchemaSource();
    // A deferred foreign key fails only at the commit.
    const OFCondition result = source->executeTransaction({
        "PRAGMA defer_foreign_keys = ON;",
        "INSERT INTO imaging_service_requests (patient_fk) VALUES (42);",
    });
    EXPECT_STREQ(result.text(), "query failed");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Cannot commit transaction : query failed"));
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM imaging_service_requests"), "0");
    // After the failed commit the connection is out of the transaction, so the next job succeeds.
    ASSERT_TRUE(source->executeTransaction({"INSERT INTO patients (patient_id) VALUES ('P1');"}).good());
}

TEST_F(Datasource, WorkOfATransactionReadsAndWritesUnderTheWriteLock) {
    auto source = openSchemaSource();
    RawDatabase other(path_);
    other.exec("INSERT INTO patients (patient_id) VALUES ('P1');");
    // A busy timeout of zero makes a blocked write return SQLITE_BUSY at once instead of waiting.
    sqlite3_busy_timeout(other.handle(), 0);
    // The lock is already held while the work only reads, so the look-up and the update form one
    // atomic step.
    const OFCondition result = source->runTransaction([&] {
        std::string key;
        const OFCondition lookUp = source->querySingleValue("SELECT p_id FROM patients WHERE patient_id = 'P1'", key);
        // Between the look-up and the commit no other connection may write.
        EXPECT_EQ(other.tryExec("INSERT INTO patients (patient_id) VALUES ('P2');"), SQLITE_BUSY);
        if (lookUp.bad()) return lookUp;
        // The key read above goes into the statement, giving for example "UPDATE patients SET sex
        // = 'F' WHERE p_id = 1;".
        return source->runStatements({"UPDATE patients SET sex = 'F' WHERE p_id = " + key + ";"});
    });
    EXPECT_TRUE(result.good());
    // Read after the commit through the other connection, so the update is durable.
    EXPECT_EQ(other.rows("SELECT patient_id, sex FROM patients"), (std::vector<std::vector<std::string>>{{"P1", "F"}}));
}

TEST_F(Datasource, FailedWorkIsRolledBackAndReported) {
    auto source = openSchemaSource();
    const OFCondition refused = stdext::makeCondition("refused");
    // Each case gives the work, the expected condition text and the single ERROR line the source
    // should write, if any.
    struct Case {
        const char* name;
        std::function<OFCondition()> work;
        const char* result;
        const char* logged;  // by the data source, or nullptr for nothing at error level
    };
    const Case cases[] = {
        {"the work's own failure",
         [&] {
             // The insert succeeds and its result is ignored. The work's own refusal must still
             // undo it.
             source->runStatements({"INSERT INTO patients (patient_id) VALUES ('P1');"});
             return refused;
         },
         "refused", nullptr},
        {"a failed statement",
         [&] {
             // The same failing middle statement as in the job above, run here as work inside
             // runTransaction.
             return source->runStatements({"INSERT INTO patients (patient_id) VALUES ('P1');",
                                           "INSERT INTO imaging_service_requests (patient_fk) VALUES (NULL);",
                                           "INSERT INTO patients (patient_id) VALUES ('P3');"});
         },
         "query failed", "<test>: Cannot start transaction or insert statements: query failed"},
    };
    // For each case, the condition passes through unchanged, nothing after the failure runs, the
    // rollback is logged and no patient stays in the file.
    for (const Case& c : cases) {
        log_->clear();
        EXPECT_STREQ(source->runTransaction(c.work).text(), c.result) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_->hasLine("ERROR", c.logged)) << c.name;
        } else {
            // An empty text with the ERROR level checks that no error line was written: a refusal
            // by the work is not the data source's error.
            EXPECT_FALSE(log_->contains("", "ERROR")) << c.name;
        }
        EXPECT_FALSE(log_->contains("'P3'")) << c.name;
        EXPECT_TRUE(log_->contains("rollback transaction")) << c.name;
        EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0") << c.name;
    }

    // The exception leaves runTransaction unchanged, and the insert before it is still rolled
    // back.
    EXPECT_THROW(source->runTransaction([&]() -> OFCondition {
        source->runStatements({"INSERT INTO patients (patient_id) VALUES ('P1');"});
        throw std::runtime_error("thrown");
    }),
                 std::runtime_error);
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
    // A succeeding job afterwards shows no transaction was left open by the throw.
    EXPECT_TRUE(source->executeTransaction({"INSERT INTO patients (patient_id) VALUES ('P4');"}).good());
}

// An operation that is a transaction on its own can be part of a caller's
// larger one: its failure undoes only its own statements, and nothing is
// durable before the outer commit.
TEST_F(Datasource, ATransactionInsideATransactionIsASavepoint) {
    auto source = openSchemaSource();
    const auto insert = [&](const std::string& id) {
        return source->runStatements({"INSERT INTO patients (patient_id) VALUES ('" + id + "');"});
    };
    // Each call opens a fresh connection, so it sees only committed rows.
    const auto stored = [&] { return RawDatabase(path_).value("SELECT group_concat(patient_id) FROM patients"); };
    const OFCondition refused = stdext::makeCondition("refused");

    const OFCondition outer = source->runTransaction([&] {
        EXPECT_TRUE(insert("P1").good());
        // Inner transactions succeed with P2, fail with P3 and throw with P4. Only P2 is kept,
        // because each failure rolls back to its own savepoint.
        EXPECT_TRUE(source->runTransaction([&] { return insert("P2"); }).good());
        EXPECT_STREQ(source
                         ->runTransaction([&] {
                             insert("P3");
                             return refused;
                         })
                         .text(),
                     "refused");
        EXPECT_THROW(source->runTransaction([&]() -> OFCondition {
            insert("P4");
            throw std::runtime_error("thrown");
        }),
                     std::runtime_error);
        // Nested twice: the inner failure keeps the middle's own statement.
        EXPECT_TRUE(source
                        ->runTransaction([&] {
                            // The middle level keeps P5 while its inner work adds P6 and refuses.
                            // Only P6 is undone.
                            insert("P5");
                            EXPECT_FALSE(source
                                             ->runTransaction([&] {
                                                 insert("P6");
                                                 return refused;
                                             })
                                             .good());
                            return OFCondition(EC_Normal);
                        })
                        .good());
        // Nothing is in the file before the outer commit.
        EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
        return OFCondition(EC_Normal);
    });
    ASSERT_TRUE(outer.good()) << outer.text();
    // P1, P2 and P5 survive. P3, P4 and P6 were undone inside the outer transaction.
    EXPECT_EQ(stored(), "P1,P2,P5");
    // A refusal by the work is not logged at error level, whether inner or outer.
    EXPECT_FALSE(log_->contains("", "ERROR"));

    // The outer failure undoes what the inner ones kept.
    EXPECT_FALSE(source
                     ->runTransaction([&] {
                         // The inner result is ignored on purpose. Its P7 lives only in the outer
                         // transaction, which the refusal then undoes.
                         source->runTransaction([&] { return insert("P7"); });
                         return refused;
                     })
                     .good());
    EXPECT_EQ(stored(), "P1,P2,P5");
    // And the data source is ready for the next transaction.
    EXPECT_TRUE(source->runTransaction([&] { return insert("P8"); }).good());
    // P8 is appended, so the source left no savepoint or transaction behind.
    EXPECT_EQ(stored(), "P1,P2,P5,P8");
}

// When the database ends the enclosing transaction by itself (after an I/O
// error or a full disk), the work of a later inner transaction must not run
// and commit on its own while the caller's commit fails.
TEST_F(Datasource, NoInnerTransactionRunsAfterTheOuterOneWasEnded) {
    auto source = openSchemaSource();
    const auto insert = [&](const std::string& id) {
        return source->runStatements({"INSERT INTO patients (patient_id) VALUES ('" + id + "');"});
    };
    bool laterWorkRan = false;
    const OFCondition outer = source->runTransaction([&] {
        // P1 goes into a savepoint of the outer transaction.
        EXPECT_TRUE(source->runTransaction([&] { return insert("P1"); }).good());
        // What SQLite does after such an error, done here by hand.
        std::vector<Database::ResultRow> rows;
        // A raw ROLLBACK ends the whole transaction, savepoint included, as SQLite does after a
        // disk error. The source then sees it is no longer in a transaction.
        EXPECT_TRUE(source->query("ROLLBACK", rows).good());
        EXPECT_FALSE(source->inTransaction());
        // Run as a fresh top-level transaction, this work would commit P2 alone. It must be
        // refused before the work is called.
        EXPECT_STREQ(source->runTransaction([&] {
                               laterWorkRan = true;
                               return insert("P2");
                           })
                         .text(),
                     "query failed");
        return OFCondition(EC_Normal);
    });
    // The outer commit fails because no transaction is left to commit.
    EXPECT_TRUE(outer.bad());
    EXPECT_FALSE(laterWorkRan);
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Cannot start transaction or insert statements: the enclosing "
                                       "transaction was ended by the database"));
    // P1 went with the rollback and P2 was never written, so the file stays empty.
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
    EXPECT_FALSE(source->inTransaction());
    // The next transaction starts cleanly at top level.
    EXPECT_TRUE(source->runTransaction([&] { return insert("P3"); }).good());
}

// A full disk makes SQLite end the whole transaction, savepoints and all. No
// statement runs after it: nothing of the work is kept, and no "no such
// savepoint" failure follows. A data source that logs its storage failures
// says so once and returns it; one whose owner reports them logs nothing
// (at debug level only) and throws, so the layers between end at once.
TEST_F(Datasource, AStorageFailureEndsTheWorkAtOnce) {
    using Report = Database::wlDatasource::StorageFailureReport;
    // One VFS for the process. A fault armed with fail affects every write until clear.
    testing_support::FaultySqliteVfs& vfs = testing_support::FaultySqliteVfs::install();
    struct Case {
        const char* name;
        Report report;
        std::vector<std::string> logged;  // WARN and ERROR lines
    };
    const Case cases[] = {
        {"logged",
         Report::Logged,
         {"ERROR <test>: SQL error while fetching result row (database or disk is full)",
          "ERROR <test>: Cannot start transaction or insert statements: query failed"}},
        {"reported by the owner", Report::ByOwner, {}},
    };
    // The schema file is made once. Each case opens its own source on it, so each mode starts
    // fresh.
    createSchemaFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = makeSource();
        ASSERT_TRUE(source->open(false).good());
        // The mode must be set before the work, because it decides whether the failure is logged
        // and returned or thrown.
        source->setStorageFailureReport(c.report);
        log_->clear();
        bool laterWorkRan = false;
        const auto work = [&] {
            // The fault is armed inside the outer transaction, so the inner savepoint's insert
            // hits the full disk.
            vfs.fail(testing_support::FaultySqliteVfs::Fault::Write, SQLITE_FULL);
            const OFCondition inner = source->runTransaction(
                [&] { return source->runStatements({"INSERT INTO patients (patient_id) VALUES ('P1');"}); });
            // Disarmed at once so later statements, the rollback among them, run normally. In the
            // throwing mode this line is skipped, which is why the fault is cleared again after
            // the catch.
            vfs.clear();
            if (inner.bad()) return inner;
            laterWorkRan = true;
            // Reached only if the inner failure came back as success, which the test rules out
            // through laterWorkRan.
            return source->runStatements({"INSERT INTO patients (patient_id) VALUES ('P2');"});
        };
        std::string outcome;
        try {
            outcome = source->runTransaction(work).text();
        } catch (const Database::StorageFailureError& e) {
            outcome = std::string("thrown: ") + e.what();
        }
        vfs.clear();
        // Logged mode returns "query failed". Owner mode throws with the disk-full message.
        EXPECT_EQ(outcome, c.report == Report::Logged ? "query failed" : "thrown: database or disk is full");
        EXPECT_FALSE(laterWorkRan);
        EXPECT_FALSE(source->inTransaction());
        std::vector<std::string> logged;
        // Only warnings and errors are kept, each as its level, a space and the text, to compare
        // with the case's list.
        for (const auto& line : log_->lines()) {
            if (line.level == "WARN" || line.level == "ERROR") logged.push_back(line.level + " " + line.text);
        }
        EXPECT_EQ(logged, c.logged);
        // Either mode records the failure on the source, so the owner can read it afterwards.
        ASSERT_TRUE(source->storageFailure());
        EXPECT_EQ(source->storageFailure()->text, "database or disk is full");
        EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
        // The data source goes on with the next transaction.
        EXPECT_TRUE(source->executeTransaction({"INSERT INTO patients (patient_id) VALUES ('P3');"}).good());
        // Empties the table so the next case's count check starts from zero.
        EXPECT_TRUE(source->executeTransaction({"DELETE FROM patients;"}).good());
    }
}

TEST_F(Datasource, AClosedSourceRunsNoWork) {
    createSchemaFile();
    auto source = makeSource();
    bool called = false;
    // A closed source refuses with EC_IllegalParameter and never calls the work.
    EXPECT_EQ(source->runTransaction([&] {
        called = true;
        return OFCondition(EC_Normal);
    }),
              EC_IllegalParameter);
    EXPECT_FALSE(called);
}

TEST_F(Datasource, CommitsEveryStatementOfATransaction) {
    auto source = openSchemaSource();
    // The subquery in the second statement sees P1, inserted earlier in the same transaction.
    ASSERT_TRUE(source
                    ->executeTransaction({
                        "INSERT INTO patients (patient_id) VALUES ('P1');",
                        "INSERT INTO imaging_service_requests (patient_fk, accession_number) VALUES "
                        "((SELECT p_id FROM patients WHERE patient_id = 'P1'), 'A1');",
                    })
                    .good());
    // The transaction begins IMMEDIATE, taking the write lock at once.
    EXPECT_TRUE(log_->contains("begin immediate transaction;"));
    EXPECT_EQ(RawDatabase(path_).value("SELECT accession_number FROM imaging_service_requests"), "A1");
}

// Two jobs: patient 1 keeps one step of a procedure with a visit and one of a
// procedure without a visit; patient 2's only procedure has lost its step.
// Visit 2 belongs to no procedure.
const char* const orphanSeed = R"(
INSERT INTO patients (p_id, patient_id) VALUES (1, 'P1'), (2, 'P2');
INSERT INTO visits (p_id, admission_id) VALUES (1, 'V1'), (2, 'V2');
INSERT INTO imaging_service_requests (p_id, patient_fk) VALUES (1, 1), (2, 2);
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk) VALUES (1, 1, 1), (2, 1, NULL), (3, 2, NULL);
INSERT INTO scheduled_procedure_steps (requested_procedure_fk) VALUES (1), (2);
)";

// Procedure 3 has no step and goes. Then request 2 has no procedure, patient 2 no request, and
// visit 2 no procedure. Visit 1 stays even though procedure 2 has a NULL visit_fk.
TEST_F(Datasource, DeletesOrphansAlsoBesideProceduresWithoutAVisit) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec(orphanSeed);

    EXPECT_TRUE(source->deleteOrphans());

    RawDatabase db(path_);
    // group_concat over an ordered subquery gives a stable list to compare.
    EXPECT_EQ(db.value("SELECT group_concat(p_id) FROM (SELECT p_id FROM requested_procedures ORDER BY p_id)"), "1,2");
    EXPECT_EQ(db.value("SELECT group_concat(p_id) FROM imaging_service_requests"), "1");
    EXPECT_EQ(db.value("SELECT group_concat(admission_id) FROM visits"), "V1");
    EXPECT_EQ(db.value("SELECT group_concat(patient_id) FROM patients"), "P1");
    // The IS NOT NULL filter matters: NOT IN over a list holding NULL is never true, so without it
    // every visit would be kept.
    EXPECT_TRUE(log_->contains(
        "DELETE FROM visits WHERE p_id NOT IN (SELECT visit_fk FROM requested_procedures WHERE visit_fk IS NOT NULL);"));
}

TEST_F(Datasource, OrphanDeletionStopsAtTheFirstFailure) {
    auto closed = makeSource();
    // A closed source deletes nothing and reports false.
    EXPECT_FALSE(closed->deleteOrphans());

    // A file without the tables: the first statement fails, the others do not run.
    auto source = makeSource();
    // No schema file was made in this test, so the opened file has no tables.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_FALSE(source->deleteOrphans());
    // The ERROR carries SQLite's message about the first missing table, and no later statement is
    // logged.
    EXPECT_TRUE(log_->contains("no such table: requested_procedures", "ERROR"));
    EXPECT_FALSE(log_->contains("DELETE FROM imaging_service_requests"));
}

TEST_F(Datasource, ProducesDeleteStatements) {
    auto source = makeSource();
    EXPECT_EQ(source->produceDeleteStatement("patients", "patient_id = 'P1'"),
              "DELETE FROM patients WHERE patient_id = 'P1';");
    // An empty condition is passed through as it stands, giving "WHERE ;", and nothing is logged.
    EXPECT_EQ(source->produceDeleteStatement("patients", ""), "DELETE FROM patients WHERE ;");
    EXPECT_TRUE(log_->lines().empty());

    // An empty table name gives an empty statement and a warning.
    EXPECT_EQ(source->produceDeleteStatement("", "p_id = 1"), "");
    EXPECT_TRUE(log_->hasLine("WARN", "Cannot produce DELETE statement: name of database relation empty"));
}

// An empty condition must never delete a whole table.
TEST_F(Datasource, ADeleteWithoutConditionIsRefusedBySqlite) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id) VALUES ('P1');");
    std::vector<Database::ResultRow> rows;
    // "DELETE FROM patients WHERE ;" is not valid SQL, so the query fails and the one row stays.
    EXPECT_STREQ(source->query(source->produceDeleteStatement("patients", ""), rows).text(), "query failed");
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "1");
}

struct PatternCase {
    const char* name;
    std::string value;
    std::string literal;
};

// Makes gtest print a failing case by its name instead of by its bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class LikePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(LikePattern, QuotesEscapesAndTranslatesWildcards) {
    EXPECT_EQ(Database::wildcardToLikePattern(GetParam().value), GetParam().literal);
}

// For example "O'BR*EN?" becomes 'O''BR%EN_': the quote is doubled, * becomes % and ? becomes _. A
// literal _, % or backslash in the value gets a backslash before it.
INSTANTIATE_TEST_SUITE_P(Values, LikePattern,
                         ::testing::Values(PatternCase{"quote_and_wildcards", "O'BR*EN?", "'O''BR%EN_'"},
                                           PatternCase{"empty", "", "''"},
                                           PatternCase{"only_star", "*", "'%'"},
                                           PatternCase{"underscore", "AB_1*", "'AB\\_1%'"},
                                           PatternCase{"percent", "100%", "'100\\%'"},
                                           PatternCase{"backslash", "a\\b?", "'a\\\\b_'"},
                                           PatternCase{"plain", "DOE^JOHN", "'DOE^JOHN'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pattern with its ESCAPE clause, run by SQLite: only "*" and "?" of the
// value act as wildcards.
TEST(LikePatternInSqlite, MatchesOnlyTheValuesWildcards) {
    // An in-memory database, independent of the fixture's file.
    RawDatabase db(":memory:");
    db.exec("CREATE TABLE t (v TEXT);"
            "INSERT INTO t VALUES ('ABX1'), ('AB_1'), ('AB_12'), ('AB%1'), ('ABC'), ('A_C'), ('50%x'), ('500'),"
            "('a\\b'), ('ab'), ('O''BRIEN');");
    // Values that only look like wildcards must match just themselves. For example "AB_1*" matches
    // AB_1 and AB_12 but not ABX1, and "A?C" matches both ABC and A_C.
    const struct {
        std::string value;
        std::string matches;
    } cases[] = {
        {"AB_1*", "AB_1,AB_12"},
        {"AB%1", "AB%1"},
        {"A?C", "ABC,A_C"},
        {"50%*", "50%x"},
        {"a\\b", "a\\b"},
        {"O'BR*", "O'BRIEN"},
        {"*", "50%x,500,AB%1,ABC,ABX1,AB_1,AB_12,A_C,O'BRIEN,a\\b,ab"},
    };
    for (const auto& c : cases) {
        // group_concat of no rows is NULL, so ifnull turns a match of nothing into "". The list is
        // in SQLite's byte order, which puts "50%x" before "500" and upper case before lower case.
        const std::string sql = "SELECT ifnull(group_concat(v), '') FROM (SELECT v FROM t WHERE v LIKE " +
                                Database::wildcardToLikePattern(c.value) + std::string(Database::likeEscapeClause) +
                                " ORDER BY v)";
        EXPECT_EQ(db.value(sql), c.matches) << c.value;
    }
}

}  // namespace
