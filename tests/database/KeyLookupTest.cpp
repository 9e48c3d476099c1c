/*
 * Tests the key look-ups of wlDatasourceSqlite: the protocol code key, found or inserted; the step
 * keys, by step ID or by requested procedure ID; and whether a performed step exists. Each test
 * seeds the file through its own RawDatabase connection, calls the data source, then checks the
 * result, the logged lines (with the "<test>:" prefix) and whether the source is open afterwards.
 * The refused cases also check that no database file was created, so the input check runs before
 * any connection is made.
 */
#include "DatasourceFixture.h"
#include "RawDatabase.h"
#include "database/Relation.h"

#include <gtest/gtest.h>

#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Database::Attribute;
using Database::Relation;
using database_test::RawDatabase;

// The two key columns are always set; code_meaning is added only when a meaning is given, so a
// call without one carries only the key.
Relation protocolCode(const std::string& value, const std::string& designator, const std::string& meaning = "") {
    Relation code("protocol_codes");
    code.addAttribute(Attribute("code_value", "", "", value));
    code.addAttribute(Attribute("coding_scheme_designator", "", "", designator));
    if (!meaning.empty()) code.addAttribute(Attribute("code_meaning", "", "", meaning));
    return code;
}

// count opens a fresh connection each time, so it sees only what the source committed, and returns
// text to compare with strings such as "1".
class ProtocolCodeId : public database_test::DatasourceFixture {
protected:
    std::string count() { return RawDatabase(path_).value("SELECT count(*) FROM protocol_codes"); }
};

// Traced: P1/99LOCAL is missing, so it is inserted as key 1 with its meaning. The same pair
// without a meaning finds row 1 and adds no row. P1/OTHER is a new pair, so it gets key 2. The key
// is the value and designator pair, and the meaning plays no part in it.
TEST_F(ProtocolCodeId, AMissingCodeIsInsertedOnceAndFound) {
    createSchemaFile();
    auto source = makeSource();

    const std::string id = source->getProtocolCodeId(protocolCode("P1", "99LOCAL", "Chest PA"));
    EXPECT_EQ(id, "1");
    EXPECT_FALSE(source->isOpen());  // opened for the look-up only
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(RawDatabase(path_).value("SELECT code_meaning FROM protocol_codes WHERE p_id = 1"), "Chest PA");

    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P1", "99LOCAL")), "1");
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P1", "OTHER")), "2");
    EXPECT_FALSE(log_->contains("", "WARN"));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// The source comes from the fixture already open, and the look-up leaves it open. The quotes in
// both key values are stored unchanged, so each literal has its quotes escaped.
TEST_F(ProtocolCodeId, AnOpenConnectionStaysOpen) {
    auto source = openSchemaSource();
    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P'1", "D'X")), "1");
    EXPECT_TRUE(source->isOpen());
    EXPECT_EQ(RawDatabase(path_).value("SELECT code_value || '|' || coding_scheme_designator FROM protocol_codes"),
              "P'1|D'X");
}

// Two writers that both found no row may both have inserted the code; every
// later look-up keeps giving the lowest key instead of failing for ever.
TEST_F(ProtocolCodeId, DuplicateRowsGiveTheLowestKey) {
    // Keys 9 and 4 hold the same pair and are inserted in that order, so the answer 4 comes from
    // the ORDER BY p_id, not from row order. The warning gives the row count and the query, and
    // the count of 3 shows that nothing was inserted.
    createSchemaFile();
    RawDatabase(path_).exec(
        "INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator) VALUES (9, 'P1', 'D'), (4, 'P1', "
        "'D'), "
        "(2, 'P2', 'D');");
    auto source = makeSource();
    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P1", "D")), "4");
    EXPECT_TRUE(
        log_->hasLine("WARN",
                      "<test>: Query returned more data than expected (2, SELECT p_id FROM protocol_codes WHERE "
                      "code_value = 'P1' AND coding_scheme_designator = 'D' ORDER BY p_id;)"));
    EXPECT_EQ(count(), "3");
}

// name only labels the test, code is the relation passed in, and line is the warning expected for
// it.
struct MissingCodeCase {
    const char* name;
    Relation code;
    std::string line;
};

// Lets gtest print a case by its name alone instead of dumping the Relation.
void PrintTo(const MissingCodeCase& c, std::ostream* os) { *os << c.name; }

class ProtocolCodeMissing : public database_test::DatasourceFixture,
                            public ::testing::WithParamInterface<MissingCodeCase> {};

// A refused code returns an empty key and a warning, and the missing file shows that no connection
// was opened.
TEST_P(ProtocolCodeMissing, IsRefusedWithoutTouchingTheDatabase) {
    auto source = makeSource();
    EXPECT_EQ(source->getProtocolCodeId(GetParam().code), "");
    EXPECT_TRUE(log_->hasLine("WARN", GetParam().line));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// Only code_value is set, so the designator column is absent, not just empty.
Relation onlyValue() {
    Relation code("protocol_codes");
    code.addAttribute(Attribute("code_value", "", "", "P1"));
    return code;
}

// Only coding_scheme_designator is set, so code_value is absent.
Relation onlyDesignator() {
    Relation code("protocol_codes");
    code.addAttribute(Attribute("coding_scheme_designator", "", "", "D"));
    return code;
}

// An absent key column gives "does not exist", while a column that is present but empty gives
// "empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolCodeMissing,
    ::testing::Values(MissingCodeCase{"no_designator", onlyValue(), "<test>: Code or Coding Scheme does not exist!"},
                      MissingCodeCase{"no_value", onlyDesignator(), "<test>: Code or Coding Scheme does not exist!"},
                      MissingCodeCase{"empty_value", protocolCode("", "D"), "<test>: Code or Coding Scheme empty!"},
                      MissingCodeCase{"empty_designator", protocolCode("P1", ""),
                                      "<test>: Code or Coding Scheme empty!"}));

// The unknown column makes the insert fail, so the call returns no key, closes the connection it
// opened and leaves no row.
TEST_F(ProtocolCodeId, AFailedInsertGivesNothingAndClosesAgain) {
    createSchemaFile();
    auto source = makeSource();
    Relation code = protocolCode("P1", "D");
    code.addAttribute(Attribute("no_such_column", "", "", "x"));
    EXPECT_EQ(source->getProtocolCodeId(code), "");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Insert query failed (query failed)"));
    EXPECT_FALSE(source->isOpen());
    EXPECT_EQ(count(), "0");
}

// The file exists but has no protocol_codes table, so the first select fails.
TEST_F(ProtocolCodeId, AFailedLookUpGivesNothingAndClosesAgain) {
    RawDatabase(path_).exec("CREATE TABLE other (a TEXT);");  // no protocol_codes table
    auto source = makeSource();
    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P1", "D")), "");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Query failed (query failed)"));
    EXPECT_FALSE(source->isOpen());
}

// The parent folder does not exist, so the open fails before any query runs.
TEST_F(ProtocolCodeId, AnOpenThatFailsIsLogged) {
    Database::wlDatasourceSqlite source("test", dir_ / "missing" / "worklist.db");
    EXPECT_EQ(source.getProtocolCodeId(protocolCode("P1", "D")), "");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Cannot open database"));
}

// A code that is still not there after its insert is a failure; there is no
// second insert.
TEST_F(ProtocolCodeId, TheLookUpAfterTheInsertRunsOnce) {
    // The trigger deletes each row as soon as it is inserted, so the look-up after the insert
    // finds nothing. A seq of 1 in sqlite_sequence shows that exactly one insert ran.
    createSchemaFile();
    RawDatabase(path_).exec(
        "CREATE TRIGGER vanish AFTER INSERT ON protocol_codes BEGIN DELETE FROM protocol_codes WHERE p_id = NEW.p_id; "
        "END;");
    auto source = makeSource();
    EXPECT_EQ(source->getProtocolCodeId(protocolCode("P1", "D")), "");
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Protocol code not found after its insert"));
    EXPECT_EQ(RawDatabase(path_).value("SELECT seq FROM sqlite_sequence WHERE name = 'protocol_codes'"), "1");
    EXPECT_FALSE(source->isOpen());
}

class StepIds : public database_test::DatasourceFixture {
protected:
    // Requested procedure RP1 with the steps S1 and S2, RP2 with S3.
    void seed() {
        createSchemaFile();
        // The doubled quotes store the IDs RP'2 and S'3, so the cases below also test quoting.
        RawDatabase(path_).exec(
            "INSERT INTO patients (p_id, patient_id) VALUES (1, 'PAT');"
            "INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');"
            "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id) VALUES (1, 1, 'RP1'), "
            "(2, 1, 'RP''2');"
            "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id) VALUES "
            "(11, 1, 'S1'), (12, 1, 'S2'), (13, 2, 'S''3');");
    }
};

// ids is a list of keys as text, in the order the method returns them; debugLine tells which of
// the two IDs was used.
struct StepIdCase {
    const char* name;
    std::string stepId;
    std::string requestedProcedureId;
    std::list<std::string> ids;
    std::string debugLine;
};

void PrintTo(const StepIdCase& c, std::ostream* os) { *os << c.name; }

class StepIdLookUp : public StepIds, public ::testing::WithParamInterface<StepIdCase> {};

// Unlike the protocol code look-up, this one leaves its connection open for the caller.
TEST_P(StepIdLookUp, FindsTheStepsByStepOrByRequestedProcedure) {
    const StepIdCase& c = GetParam();
    seed();
    auto source = makeSource();
    EXPECT_EQ(source->getScheduledProcedureStepIds(c.stepId, c.requestedProcedureId), c.ids);
    EXPECT_TRUE(log_->hasLine("DEBUG", c.debugLine));
    EXPECT_FALSE(log_->contains("", "ERROR"));
    EXPECT_TRUE(source->isOpen());  // left open for the caller
}

const std::string byStep = "<test>: Taking Scheduled Procedure Step ID to get the related Scheduled Procedure Step";
const std::string byProcedure =
    "<test>: No Scheduled Procedure Step ID provided, taking Requested Procedure ID to get the related Scheduled "
    "Procedure Steps";

// A step ID always wins: S2 with RP'2 gives only 12, although RP'2 holds 13, and the unknown S9
// gives nothing, with no fallback to RP1. Only an empty step ID falls back to the procedure, and
// RP1 then gives 11 and 12.
INSTANTIATE_TEST_SUITE_P(Cases, StepIdLookUp,
                         ::testing::Values(StepIdCase{"by_step", "S1", "", {"11"}, byStep},
                                           StepIdCase{"step_wins_over_procedure", "S2", "RP'2", {"12"}, byStep},
                                           StepIdCase{"step_with_quote", "S'3", "", {"13"}, byStep},
                                           StepIdCase{"unknown_step", "S9", "RP1", {}, byStep},
                                           StepIdCase{"by_procedure", "", "RP1", {"11", "12"}, byProcedure},
                                           StepIdCase{"procedure_with_quote", "", "RP'2", {"13"}, byProcedure},
                                           StepIdCase{"unknown_procedure", "", "RP9", {}, byProcedure}));

// With both IDs empty, the call warns and returns no IDs, and no file is created.
TEST_F(StepIds, BothIdsEmptyIsRefused) {
    auto source = makeSource();
    EXPECT_TRUE(source->getScheduledProcedureStepIds("", "").empty());
    EXPECT_TRUE(log_->hasLine("WARN",
                              "<test>: Unable to retrieve Scheduled Procedure Step Ids: Procedure Step ID and "
                              "Requested Procedure ID empty!"));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// The first failure is a file that cannot be opened; the second is a file without the steps table.
TEST_F(StepIds, FailuresGiveNoIds) {
    Database::wlDatasourceSqlite unreachable("test", dir_ / "missing" / "worklist.db");
    EXPECT_TRUE(unreachable.getScheduledProcedureStepIds("S1", "").empty());
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Cannot open database"));

    RawDatabase(path_).exec("CREATE TABLE other (a TEXT);");
    auto source = makeSource();
    EXPECT_TRUE(source->getScheduledProcedureStepIds("S1", "").empty());
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Query failed (query failed)"));
}

class PerformedStep : public database_test::DatasourceFixture {
protected:
    // One performed step with the UID 1.2.3, which the tests below look up.
    void seed() {
        createSchemaFile();
        RawDatabase(path_).exec("INSERT INTO performed_procedure_steps (sop_instance_uid) VALUES ('1.2.3');");
    }
};

// A UID holding quotes and an OR clause matches no row, so it is read as one literal. Each call on
// a closed source opens a connection and closes it again.
TEST_F(PerformedStep, ExistsOnAClosedSourceOpensAndClosesAgain) {
    seed();
    auto source = makeSource();
    EXPECT_TRUE(source->performedProcedureStepExists("1.2.3"));
    EXPECT_FALSE(source->isOpen());
    EXPECT_FALSE(source->performedProcedureStepExists("1.2.4"));
    EXPECT_FALSE(source->performedProcedureStepExists("1.2.3' OR '1' = '1"));
    EXPECT_FALSE(source->isOpen());
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// The caller's connection stays the caller's: it is neither closed nor
// reopened read-only.
TEST_F(PerformedStep, ACallersOpenConnectionStaysOpen) {
    seed();
    auto source = makeSource();
    // The caller's connection is read-write. The insert after the check still succeeds, which
    // shows it was not reopened read-only.
    ASSERT_TRUE(source->open(false).good());
    EXPECT_TRUE(source->performedProcedureStepExists("1.2.3"));
    EXPECT_TRUE(source->isOpen());
    std::vector<Database::ResultRow> rows;
    EXPECT_TRUE(
        source->query("INSERT INTO performed_procedure_steps (sop_instance_uid) VALUES ('1.2.4');", rows).good());
}

// An empty UID logs both a warning and an error, and the missing file shows that nothing was
// opened.
TEST_F(PerformedStep, AnEmptyUidIsRefused) {
    auto source = makeSource();
    EXPECT_FALSE(source->performedProcedureStepExists(""));
    EXPECT_TRUE(log_->hasLine("WARN", "<test>: No SOPInstanceUID provided"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: No SOPInstanceUID provided"));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// The table is missing, so the query fails and the connection the call opened is closed again.
TEST_F(PerformedStep, AFailedQueryClosesTheConnectionItOpened) {
    RawDatabase(path_).exec("CREATE TABLE other (a TEXT);");
    auto source = makeSource();
    EXPECT_FALSE(source->performedProcedureStepExists("1.2.3"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: query failed"));
    EXPECT_FALSE(source->isOpen());
}

// Here a failed open logs "database access failed", not the "Cannot open database" of the other
// look-ups.
TEST_F(PerformedStep, AnOpenThatFailsIsLogged) {
    auto source = makeSource();  // read-only open of a missing file
    EXPECT_FALSE(source->performedProcedureStepExists("1.2.3"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: database access failed"));
    EXPECT_FALSE(source->isOpen());
}

// SQLite reads SQL text only up to a zero byte, which would cut a value's
// literal; such a text never reaches it.
TEST_F(PerformedStep, ASqlTextWithAZeroByteIsRefused) {
    seed();
    auto source = makeSource();
    // The seven bytes put the zero after "1.2.3". Two errors are logged: one from preparing the
    // query, then the caller's "query failed".
    EXPECT_FALSE(source->performedProcedureStepExists(std::string("1.2.3\0x", 7)));
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: Failed to prepare query (the SQL text holds a zero byte)"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<test>: query failed"));
}

}  // namespace
