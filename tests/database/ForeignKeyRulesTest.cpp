/*
 * Checks the schema's rules through a data source opened on a fresh schema file. A separate raw
 * connection seeds one linked row in every table. The statement then runs through the data source,
 * and a raw connection counts the rows left in each table of getDatabaseSchema(). The standalone
 * tests cover a visit's children being left without one, a reference to a missing parent, keys
 * that are not reused, and the stored type of message times.
 */
#include "DatasourceFixture.h"
#include "RawDatabase.h"
#include "database/DatabaseSchema.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// The ON DELETE rules of the schema, as every connection of a data source
// enforces them.
namespace {

using database_test::RawDatabase;

// One row in every table, all linked: one patient's job with its visit,
// protocol code and HL7 order, and one performed step with every sub-table.
const char* const seed = R"(
BEGIN;
INSERT INTO patients (p_id, patient_id) VALUES (1, 'P1');
INSERT INTO visits (p_id, admission_id) VALUES (1, 'V1');
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id) VALUES (1, 1, 1, 'R1');
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id) VALUES (1, 1, 'S1');
INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator) VALUES (1, 'C1', 'L');
INSERT INTO sps_has_protocol_codes (scheduled_procedure_step_fk, protocol_code_fk) VALUES (1, 1);
INSERT INTO performed_procedure_steps (sop_instance_uid) VALUES ('1.2.3');
INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) VALUES ('1.2.3', 1);
INSERT INTO pps_has_protocol_codes (performed_procedure_step_fk, protocol_code_fk) VALUES ('1.2.3', 1);
INSERT INTO pp_reason (pps_fk) VALUES ('1.2.3');
INSERT INTO pp_discontinuation_reason (pps_fk) VALUES ('1.2.3');
INSERT INTO performed_series (series_instance_uid, pps_fk) VALUES ('1.2.3.4', '1.2.3');
INSERT INTO film_consumption (pps_fk) VALUES ('1.2.3');
INSERT INTO radiation_dose (pps_fk) VALUES ('1.2.3');
INSERT INTO billing_procedure_step (pps_fk) VALUES ('1.2.3');
INSERT INTO billing_supplies (pps_fk) VALUES ('1.2.3');
INSERT INTO referenced_nonimage (ps_fk) VALUES ('1.2.3.4');
INSERT INTO referenced_image (ps_fk) VALUES ('1.2.3.4');
INSERT INTO exposure_dose (pps_fk) VALUES ('1.2.3');
INSERT INTO hl7_msh (p_id, message_controle_id) VALUES (1, 'M1');
INSERT INTO hl7_orders (isr_fk, hl7_msh_fk) VALUES (1, 1);
COMMIT;
)";

// One delete and the set of tables it must empty. Every other table must still count exactly one
// row.
struct DeleteCase {
    const char* name;
    const char* statement;
    std::set<std::string> emptied;  // the tables left without a row; every other keeps its one row
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class ForeignKeyRules : public database_test::DatasourceFixture,
                        public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(ForeignKeyRules, DeletingAParentActsOnItsChildren) {
    const DeleteCase& c = GetParam();
    auto source = openSchemaSource();
    // The seed goes in after the data source is open, through its own connection, so the delete
    // below meets the rows.
    RawDatabase(path_).exec(seed);

    std::vector<Database::ResultRow> rows;
    ASSERT_TRUE(source->query(c.statement, rows).good());

    RawDatabase db(path_);
    for (const Database::Relation& table : Database::getDatabaseSchema()) {
        // Counts are compared as text, because RawDatabase::value returns a string.
        const std::string expected = c.emptied.count(table.name) != 0 ? "0" : "1";
        EXPECT_EQ(db.value("SELECT count(*) FROM " + table.name), expected) << table.name;
    }
}

// Deleting the patient empties its whole job chain, down to both link tables of the step and the
// HL7 order. Visits, protocol codes and the performed step keep their rows. The last argument
// names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Schema, ForeignKeyRules,
    ::testing::Values(
        DeleteCase{"patient",
                   "DELETE FROM patients",
                   {"patients", "imaging_service_requests", "requested_procedures", "scheduled_procedure_steps",
                    "sps_has_protocol_codes", "pps_has_sps", "hl7_orders"}},
        DeleteCase{"visit", "DELETE FROM visits", {"visits"}},
        DeleteCase{"performed_step",
                   "DELETE FROM performed_procedure_steps",
                   {"performed_procedure_steps", "pps_has_sps", "pps_has_protocol_codes", "pp_reason",
                    "pp_discontinuation_reason", "performed_series", "film_consumption", "radiation_dose",
                    "billing_procedure_step", "billing_supplies", "referenced_nonimage", "referenced_image",
                    "exposure_dose"}},
        DeleteCase{"protocol_code",
                   "DELETE FROM protocol_codes",
                   {"protocol_codes", "sps_has_protocol_codes", "pps_has_protocol_codes"}},
        DeleteCase{"hl7_msh", "DELETE FROM hl7_msh", {"hl7_msh", "hl7_orders"}}),
    [](const auto& info) { return std::string(info.param.name); });

class SchemaRules : public database_test::DatasourceFixture {};

TEST_F(SchemaRules, ADeletedVisitLeavesItsProceduresWithoutOne) {
    auto source = openSchemaSource();
    RawDatabase(path_).exec(seed);
    std::vector<Database::ResultRow> rows;
    ASSERT_TRUE(source->query("DELETE FROM visits", rows).good());
    // ifnull turns NULL into the text "null", so a null key is told apart from an empty value.
    EXPECT_EQ(RawDatabase(path_).value("SELECT ifnull(visit_fk, 'null') FROM requested_procedures"), "null");
}

TEST_F(SchemaRules, AReferenceToNoParentIsRefused) {
    auto source = openSchemaSource();
    std::vector<Database::ResultRow> rows;
    // The sub-select finds no patient, so patient_fk would be NULL. The insert is refused, no row
    // is added, and the data source reports only "query failed".
    const OFCondition result = source->query(
        "INSERT INTO imaging_service_requests (patient_fk, accession_number) "
        "VALUES ((SELECT p_id FROM patients WHERE patient_id = 'nobody'), 'A1');",
        rows);
    EXPECT_STREQ(result.text(), "query failed");
    EXPECT_EQ(RawDatabase(path_).value("SELECT count(*) FROM imaging_service_requests"), "0");
}

TEST_F(SchemaRules, KeysAreNotHandedOutAgain) {
    auto source = openSchemaSource();
    std::vector<Database::ResultRow> rows;
    ASSERT_TRUE(source->query("INSERT INTO patients (patient_id) VALUES ('P1');", rows).good());
    ASSERT_TRUE(source->query("INSERT INTO patients (patient_id) VALUES ('P1');", rows).good());
    // The rows got p_id 1 and 2. Once 2 is deleted, the next insert gets 3, not 2.
    ASSERT_TRUE(source->query("DELETE FROM patients WHERE p_id = 2;", rows).good());
    ASSERT_TRUE(source->query("INSERT INTO patients (patient_id) VALUES ('P3');", rows).good());
    // The database does not keep patient IDs unique; the job store does.
    EXPECT_EQ(RawDatabase(path_).rows("SELECT p_id, patient_id FROM patients ORDER BY p_id"),
              (std::vector<std::vector<std::string>>{{"1", "P1"}, {"3", "P3"}}));
}

TEST_F(SchemaRules, MessageTimesOfDigitsAreStoredAsNumbers) {
    auto source = openSchemaSource();
    std::vector<Database::ResultRow> rows;
    ASSERT_TRUE(source
                    ->query("INSERT INTO hl7_msh (date_time_of_message) VALUES ('20240131120000'), "
                            "('20240131120000+0100');",
                            rows)
                    .good());
    // The column stores digit-only text as an integer. The value with "+0100" is not a number, so
    // it stays text.
    EXPECT_EQ(RawDatabase(path_).rows("SELECT typeof(date_time_of_message), date_time_of_message FROM hl7_msh"),
              (std::vector<std::vector<std::string>>{{"integer", "20240131120000"},
                                                     {"text", "20240131120000+0100"}}));
}

}  // namespace
