/*
 * Checks how the data source turns a Relation and a WHERE text into INSERT, UPDATE and SELECT
 * statements, or refuses with an empty string and a log line. A table of cases pins the exact text
 * of each result. For INSERT and UPDATE the column's type in the known schema decides quoting,
 * null and bare numbers. A second table checks which texts count as numbers for an INTEGER column.
 * The last tests run the produced statements in SQLite to show that quoting, sub-selects and
 * refusals behave there as the text promises.
 */
#include "DatasourceFixture.h"
#include "RawDatabase.h"
#include "database/ForeignKeyReference.h"
#include "database/Relation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Database::Attribute;
using Database::Relation;
using Database::ValueKind;
using database_test::RawDatabase;

// One column of a test record. kind defaults to Plain, and only a SubSelect entry marks its value
// as a sub-select.
struct Column {
    std::string name;
    std::string value;
    ValueKind kind = ValueKind::Plain;
};

// Type and constraint stay empty, so the producers must find each column's type themselves. An
// unknown table or column therefore makes INSERT and UPDATE refuse.
Relation record(const std::string& table, const std::vector<Column>& columns) {
    Relation relation(table);
    for (const Column& column : columns) {
        Attribute attribute(column.name, {}, {}, column.value);
        attribute.kind = column.kind;
        relation.addAttribute(attribute);
    }
    return relation;
}

// A sub-select that yields the p_id of patient P1. It is the usual value for a foreign-key column.
const std::string patientReference = "(SELECT p_id FROM patients WHERE patient_id = 'P1')";

enum class Producer { Insert, Update, Select };

// sql is empty when the case expects a refusal. level and line then name the log line the refusal
// must write; accepted cases leave both empty.
struct ProducerCase {
    const char* name;
    Producer producer;
    Relation record;
    std::string where;
    std::string sql;    // empty for a refusal
    const char* level;  // the level of the refusal's line
    std::string line;
};

// Makes gtest print only the case name for a parameter, rather than the whole record.
void PrintTo(const ProducerCase& c, std::ostream* os) { *os << c.name; }

class Producers : public database_test::DatasourceFixture, public ::testing::WithParamInterface<ProducerCase> {};

// A refusal must log its line at the given level. An accepted statement must log no warning and no
// error.
TEST_P(Producers, ComposeTheStatementOrRefuseIt) {
    const ProducerCase& c = GetParam();
    auto source = makeSource();
    std::string sql;
    switch (c.producer) {
        case Producer::Insert: sql = source->produceInsertStatement(c.record, c.where); break;
        case Producer::Update: sql = source->produceUpdateStatement(c.record, c.where); break;
        case Producer::Select: sql = source->produceSelectStatement(c.record, c.where); break;
    }
    EXPECT_EQ(sql, c.sql);
    if (c.sql.empty()) {
        EXPECT_TRUE(log_->hasLine(c.level, c.line)) << c.line;
    } else {
        EXPECT_FALSE(log_->contains("", "WARN"));
        EXPECT_FALSE(log_->contains("", "ERROR"));
    }
    // Producers only compose text.
    EXPECT_FALSE(source->isOpen());
    // No database file appears at path_, so composing a statement neither opens nor creates the
    // database.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// The same text is logged for an unknown column and an unknown table.
const char* const insertUnknown =
    "Cannot produce INSERT statement: failed to get additional information about the database attribute";
// UPDATE's wording differs from INSERT's, so each has its own constant.
const char* const updateUnknown = "Cannot produce UPDATE statement: failed to get definition of the database attribute";

// Text goes in single quotes with quotes doubled, so O'Brien becomes 'O''Brien'. An empty value is
// '' in a text column but null in an INTEGER column. Numbers go bare into INTEGER and NUMERIC
// columns. A marked sub-select goes bare into an integer column but is quoted in a text column. An
// unmarked sub-select or other text in an integer column is refused, and so is a zero byte
// anywhere. SELECT ignores the schema and the values and only lists the column names. Its refusals
// are ERROR lines, the others WARN.
INSTANTIATE_TEST_SUITE_P(
    Cases, Producers,
    ::testing::Values(
        ProducerCase{"insert_text_columns", Producer::Insert,
                     record("patients", {{"patient_id", "4711"}, {"name_dicom", "DOE^JOHN"}}), "",
                     "INSERT INTO patients (patient_id, name_dicom) VALUES  ('4711', 'DOE^JOHN');", "", ""},
        ProducerCase{"insert_quote_doubled", Producer::Insert, record("patients", {{"name_dicom", "O'Brien"}}), "",
                     "INSERT INTO patients (name_dicom) VALUES  ('O''Brien');", "", ""},
        ProducerCase{"insert_empty_text_is_empty_literal", Producer::Insert, record("patients", {{"sex", ""}}), "",
                     "INSERT INTO patients (sex) VALUES  ('');", "", ""},
        ProducerCase{"insert_empty_integer_is_null", Producer::Insert,
                     record("imaging_service_requests", {{"patient_fk", ""}, {"accession_number", "A1"}}), "",
                     "INSERT INTO imaging_service_requests (patient_fk, accession_number) VALUES  (null, 'A1');", "",
                     ""},
        ProducerCase{"insert_number_into_integer_bare", Producer::Insert,
                     record("sps_has_protocol_codes", {{"protocol_code_fk", "17"}}), "",
                     "INSERT INTO sps_has_protocol_codes (protocol_code_fk) VALUES  (17);", "", ""},
        ProducerCase{"insert_decimal_into_numeric_bare", Producer::Insert,
                     record("hl7_msh", {{"date_time_of_message", "-20240101.5"}}), "",
                     "INSERT INTO hl7_msh (date_time_of_message) VALUES  (-20240101.5);", "", ""},
        ProducerCase{"insert_sub_select_bare", Producer::Insert,
                     record("imaging_service_requests", {{"patient_fk", patientReference, ValueKind::SubSelect}}), "",
                     "INSERT INTO imaging_service_requests (patient_fk) VALUES  (" + patientReference + ");", "", ""},
        ProducerCase{"insert_sub_select_into_text_quoted", Producer::Insert,
                     record("patients", {{"comment", "(SELECT 1)", ValueKind::SubSelect}}), "",
                     "INSERT INTO patients (comment) VALUES  ('(SELECT 1)');", "", ""},
        ProducerCase{"insert_with_where", Producer::Insert, record("patients", {{"patient_id", "P1"}}), "1 = 1",
                     "INSERT INTO patients (patient_id) VALUES  ('P1') WHERE 1 = 1;", "", ""},
        ProducerCase{
            "insert_free_text_into_integer", Producer::Insert,
            record("imaging_service_requests", {{"accession_number", "A1"}, {"patient_fk", "1 OR 1=1"}}), "", "",
            "WARN", "Cannot produce INSERT statement: value of column patient_fk is neither a number nor a sub-select"},
        ProducerCase{
            "insert_unmarked_sub_select_into_integer", Producer::Insert,
            record("imaging_service_requests", {{"patient_fk", patientReference}}), "", "", "WARN",
            "Cannot produce INSERT statement: value of column patient_fk is neither a number nor a sub-select"},
        ProducerCase{"insert_zero_byte", Producer::Insert,
                     record("patients", {{"name_dicom", std::string("DOE\0X", 5)}}), "", "", "WARN",
                     "Cannot produce INSERT statement: value of column name_dicom holds a zero byte"},
        ProducerCase{
            "insert_zero_byte_in_sub_select", Producer::Insert,
            record("imaging_service_requests", {{"patient_fk", std::string("(SELECT\0)", 9), ValueKind::SubSelect}}),
            "", "", "WARN", "Cannot produce INSERT statement: value of column patient_fk holds a zero byte"},
        ProducerCase{"insert_unknown_column", Producer::Insert,
                     record("patients", {{"patient_id", "1"}, {"nope", "x"}}), "", "", "WARN", insertUnknown},
        ProducerCase{"insert_unknown_table", Producer::Insert, record("t", {{"a", "x"}}), "", "", "WARN",
                     insertUnknown},
        ProducerCase{"insert_no_attributes", Producer::Insert, record("patients", {}), "", "", "WARN",
                     "Cannot produce INSERT statement: no database attributes and values provided"},
        ProducerCase{"insert_no_table_name", Producer::Insert, record("", {{"patient_id", "1"}}), "", "", "WARN",
                     "Cannot produce INSERT statement: no database relation provided"},

        ProducerCase{"update_one_column", Producer::Update, record("patients", {{"name_dicom", "DOE^JANE"}}),
                     "patient_id = '4711'", "UPDATE patients SET name_dicom = 'DOE^JANE' WHERE patient_id = '4711';",
                     "", ""},
        ProducerCase{
            "update_by_type", Producer::Update,
            record("imaging_service_requests", {{"patient_fk", ""}, {"comments", "it's"}, {"accession_number", ""}}),
            "p_id = 3",
            "UPDATE imaging_service_requests SET patient_fk = null, comments = 'it''s', accession_number = '' "
            "WHERE p_id = 3;",
            "", ""},
        ProducerCase{
            "update_sub_select", Producer::Update,
            record("imaging_service_requests", {{"patient_fk", patientReference, ValueKind::SubSelect}}), "p_id = 3",
            "UPDATE imaging_service_requests SET patient_fk = " + patientReference + " WHERE p_id = 3;", "", ""},
        ProducerCase{"update_empty_where_still_written", Producer::Update, record("patients", {{"sex", "F"}}), "",
                     "UPDATE patients SET sex = 'F' WHERE ;", "", ""},
        ProducerCase{"update_free_text_into_integer", Producer::Update,
                     record("requested_procedures", {{"visit_fk", "(SELECT p_id FROM visits)"}}), "p_id = 1", "",
                     "WARN",
                     "Cannot produce UPDATE statement: value of column visit_fk is neither a number nor a sub-select"},
        ProducerCase{"update_zero_byte", Producer::Update, record("patients", {{"sex", std::string("\0", 1)}}),
                     "p_id = 1", "", "WARN", "Cannot produce UPDATE statement: value of column sex holds a zero byte"},
        ProducerCase{"update_unknown_column", Producer::Update, record("patients", {{"nope", "x"}}), "p_id = 1", "",
                     "WARN", updateUnknown},
        ProducerCase{"update_unknown_table", Producer::Update, record("t", {{"a", "x"}}), "p_id = 1", "", "WARN",
                     updateUnknown},
        ProducerCase{"update_no_attributes", Producer::Update, record("patients", {}), "p_id = 1", "", "WARN",
                     "Cannot produce UPDATE statement: no database attributes and values provided"},
        ProducerCase{"update_no_table_name", Producer::Update, record("", {{"sex", "F"}}), "p_id = 1", "", "WARN",
                     "Cannot produce UPDATE statement: name of database relation empty"},

        ProducerCase{"select_with_where", Producer::Select,
                     record("patients", {{"patient_id", "ignored"}, {"name_dicom", ""}}), "p_id = 1",
                     "SELECT patient_id, name_dicom FROM patients WHERE p_id = 1", "", ""},
        ProducerCase{"select_without_where", Producer::Select, record("patients", {{"patient_id", ""}}), "",
                     "SELECT patient_id FROM patients", "", ""},
        ProducerCase{"select_ignores_schema", Producer::Select, record("t", {{"a", ""}}), "", "SELECT a FROM t", "",
                     ""},
        ProducerCase{"select_no_attributes", Producer::Select, record("patients", {}), "", "", "ERROR",
                     "Cannot produce SELECT statement: No database attributes provided"},
        ProducerCase{"select_no_table_name", Producer::Select, record("", {{"a", ""}}), "", "", "ERROR",
                     "Cannot produce SELECT statement: Name of database relation empty"}));

// accepted says whether the value must appear bare in the INSERT or make it refuse.
struct IntegerValueCase {
    const char* name;
    std::string value;
    bool accepted;
};

void PrintTo(const IntegerValueCase& c, std::ostream* os) { *os << c.name; }

class IntegerColumn : public database_test::DatasourceFixture,
                      public ::testing::WithParamInterface<IntegerValueCase> {};

// Only a plain number goes bare into an INTEGER column; every other text could
// change what the statement does.
TEST_P(IntegerColumn, TakesOnlyNumbers) {
    // Each value goes into protocol_code_fk, an integer column of sps_has_protocol_codes.
    const IntegerValueCase& c = GetParam();
    auto source = makeSource();
    const std::string sql =
        source->produceInsertStatement(record("sps_has_protocol_codes", {{"protocol_code_fk", c.value}}), "");
    if (c.accepted) {
        // An accepted value appears verbatim, so "-0.5" yields VALUES  (-0.5).
        EXPECT_EQ(sql, "INSERT INTO sps_has_protocol_codes (protocol_code_fk) VALUES  (" + c.value + ");");
    } else {
        // A refused value yields an empty statement rather than a quoted or altered one.
        EXPECT_EQ(sql, "");
    }
}

// Accepted forms are an optional leading minus, then digits, then optionally a point followed by
// digits. "3.25" and "-12" pass. "+1", "1.", ".5", "1e5", " 1", "0x10" and "null" are refused, as
// is text that would close the VALUES list.
INSTANTIATE_TEST_SUITE_P(
    Values, IntegerColumn,
    ::testing::Values(IntegerValueCase{"zero", "0", true}, IntegerValueCase{"integer", "4711", true},
                      IntegerValueCase{"negative", "-12", true}, IntegerValueCase{"decimal", "3.25", true},
                      IntegerValueCase{"negative_decimal", "-0.5", true}, IntegerValueCase{"leading_plus", "+1", false},
                      IntegerValueCase{"lone_minus", "-", false}, IntegerValueCase{"trailing_point", "1.", false},
                      IntegerValueCase{"leading_point", ".5", false}, IntegerValueCase{"two_points", "1.2.3", false},
                      IntegerValueCase{"exponent", "1e5", false}, IntegerValueCase{"blank_around", " 1", false},
                      IntegerValueCase{"hex", "0x10", false},
                      IntegerValueCase{"injection", "1); DROP TABLE patients; --", false},
                      IntegerValueCase{"null_word", "null", false}));

using ProducedStatements = database_test::DatasourceFixture;

// The statements run as SQLite reads them: the parent's key with a quote in
// it is found by the child's sub-select, and hostile text lands as text.
TEST_F(ProducedStatements, RunInSqliteAndLinkChildToParent) {
    // The source's file already holds the tables, since executeTransaction below inserts into
    // them.
    auto source = openSchemaSource();
    // The key O'1 holds a quote, so the reference must quote it correctly for the child's
    // sub-select to find the parent. Its attribute and value become a SubSelect attribute of the
    // request.
    const Database::ForeignKeyReference reference("patients", "patient_id", "O'1");
    ASSERT_TRUE(reference.found);

    // Unquoted, this text would end the literal and drop patients. The checks below show it stored
    // as a name, with the table still holding two rows.
    const std::string hostile = "x'); DROP TABLE patients; --";
    // Patients come first, because the request's sub-select reads patient O'1 when it runs. OTHER
    // is a second patient, so the join below shows the sub-select picked by key and did not take
    // just any row.
    const std::vector<std::string> statements = {
        source->produceInsertStatement(record("patients", {{"patient_id", "OTHER"}}), ""),
        source->produceInsertStatement(record("patients", {{"patient_id", "O'1"}, {"name_dicom", hostile}}), ""),
        source->produceInsertStatement(
            record("imaging_service_requests",
                   {{"accession_number", "A1"}, {reference.attribute, reference.value, ValueKind::SubSelect}}),
            ""),
        source->produceUpdateStatement(record("patients", {{"sex", "F"}}), "patient_id = 'O''1'"),
    };
    // A refused statement would be empty. Checking first keeps a refusal from showing up only as a
    // failed transaction.
    for (const std::string& sql : statements) ASSERT_FALSE(sql.empty());
    ASSERT_TRUE(source->executeTransaction(statements).good());

    RawDatabase raw(path_);
    // The join through patient_fk reaches O'1, not OTHER.
    EXPECT_EQ(raw.value("SELECT p.patient_id FROM imaging_service_requests i JOIN patients p ON p.p_id = i.patient_fk"),
              "O'1");
    EXPECT_EQ(raw.value("SELECT name_dicom FROM patients WHERE patient_id = 'O''1'"), hostile);
    EXPECT_EQ(raw.value("SELECT sex FROM patients WHERE patient_id = 'O''1'"), "F");
    EXPECT_EQ(raw.value("SELECT count(*) FROM patients"), "2");

    // A produced SELECT runs through query. Each ResultRow is indexed by the position of its
    // column in the select list, so [0][0] is patient_id.
    std::vector<Database::ResultRow> rows;
    ASSERT_TRUE(
        source
            ->query(source->produceSelectStatement(record("patients", {{"patient_id", ""}, {"sex", ""}}), "sex = 'F'"),
                    rows)
            .good());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value, "O'1");
}

// A refused statement is empty, and an empty statement fails the transaction:
// nothing of it is committed.
TEST_F(ProducedStatements, ARefusedStatementFailsItsTransaction) {
    // The second statement is refused because its integer column gets free text. Its empty string
    // then fails executeTransaction with "query failed", and the first insert is not committed, so
    // patients stays empty.
    auto source = openSchemaSource();
    const std::vector<std::string> statements = {
        source->produceInsertStatement(record("patients", {{"patient_id", "P1"}}), ""),
        source->produceInsertStatement(record("imaging_service_requests", {{"patient_fk", "1 OR 1=1"}}), ""),
    };
    EXPECT_STREQ(source->executeTransaction(statements).text(), "query failed");
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM patients"), "0");
}

// The producer still writes "WHERE ;" for an empty condition. SQLite cannot parse that, so the
// query fails and sex stays M.
TEST_F(ProducedStatements, AnUpdateWithoutConditionIsRefusedBySqlite) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec("INSERT INTO patients (patient_id, sex) VALUES ('P1', 'M');");
    std::vector<Database::ResultRow> rows;
    EXPECT_STREQ(source->query(source->produceUpdateStatement(record("patients", {{"sex", "F"}}), ""), rows).text(),
                 "query failed");
    EXPECT_EQ(RawDatabase(path_).value("SELECT sex FROM patients"), "M");
}

// A plain constructor leaves kind at Plain. Attribute::subSelect sets the name, the value and the
// SubSelect mark, with type and constraint empty.
TEST(AttributeKind, ASubSelectAttributeIsMarkedAndPlainIsTheDefault) {
    const Attribute plain("patient_fk", "", "", "1");
    EXPECT_EQ(plain.kind, ValueKind::Plain);
    const Attribute made = Attribute::subSelect("patient_fk", patientReference);
    EXPECT_EQ(made.kind, ValueKind::SubSelect);
    EXPECT_EQ(made.name, "patient_fk");
    EXPECT_EQ(made.value, patientReference);
    EXPECT_TRUE(made.type.empty());
    EXPECT_TRUE(made.constraint.empty());
}

}  // namespace
