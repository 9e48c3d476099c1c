/*
 * Tests Database::ForeignKeyReference. It maps a parent table and its natural key column to the
 * child table and foreign-key column that refer to the parent, together with a sub-select that
 * finds the parent's p_id by the key value. The rows cover the four keyed parents, quoting, empty
 * keys and names that match no key. A separate test covers childColumnOf, which gives the same
 * mapping without any value.
 */
#include "database/ForeignKeyReference.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The input triple, then the expected found flag, child table, child column and sub-select. Rows
// that are not found expect all three outputs to be empty.
struct ReferenceCase {
    const char* name;
    std::string relation;
    std::string attribute;
    std::string value;
    bool found;
    std::string childRelation;
    std::string childAttribute;
    std::string subSelect;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ForeignKey : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ForeignKey, NamesTheChildColumnAndItsSubSelect) {
    const ReferenceCase& c = GetParam();
    const Database::ForeignKeyReference reference(c.relation, c.attribute, c.value);
    EXPECT_EQ(reference.found, c.found);
    EXPECT_EQ(reference.relation, c.childRelation);
    EXPECT_EQ(reference.attribute, c.childAttribute);
    EXPECT_EQ(reference.value, c.subSelect);
}

// Each single quote in the value is doubled. So "O'1" becomes 'O''1', and "x') OR 1=1 --" stays
// one string literal. Matching is exact: "Patients" is not found, and a step ID is not a key here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignKey,
    ::testing::Values(
        ReferenceCase{"patient", "patients", "patient_id", "O'1", true, "imaging_service_requests", "patient_fk",
                      "(SELECT p_id FROM patients WHERE patient_id = 'O''1')"},
        ReferenceCase{"service_request", "imaging_service_requests", "accession_number", "A'1", true,
                      "requested_procedures", "imaging_service_request_fk",
                      "(SELECT p_id FROM imaging_service_requests WHERE accession_number = 'A''1')"},
        ReferenceCase{"visit", "visits", "admission_id", "V1", true, "requested_procedures", "visit_fk",
                      "(SELECT p_id FROM visits WHERE admission_id = 'V1')"},
        ReferenceCase{"requested_procedure", "requested_procedures", "procedure_id", "RP'1'", true,
                      "scheduled_procedure_steps", "requested_procedure_fk",
                      "(SELECT p_id FROM requested_procedures WHERE procedure_id = 'RP''1''')"},
        ReferenceCase{"hostile_key", "patients", "patient_id", "x') OR 1=1 --", true, "imaging_service_requests",
                      "patient_fk", "(SELECT p_id FROM patients WHERE patient_id = 'x'') OR 1=1 --')"},
        // An empty key identifies no parent.
        ReferenceCase{"empty_patient_id", "patients", "patient_id", "", false, "", "", ""},
        ReferenceCase{"empty_accession_number", "imaging_service_requests", "accession_number", "", false, "", "", ""},
        ReferenceCase{"empty_admission_id", "visits", "admission_id", "", false, "", "", ""},
        ReferenceCase{"empty_procedure_id", "requested_procedures", "procedure_id", "", false, "", "", ""},
        // No natural key.
        ReferenceCase{"other_column", "patients", "patient_name", "X", false, "", "", ""},
        ReferenceCase{"letter_case", "Patients", "patient_id", "X", false, "", "", ""},
        ReferenceCase{"step_id", "scheduled_procedure_steps", "procedure_step_id", "S1", false, "", "", ""},
        ReferenceCase{"dot_in_name", "patients.patient", "id", "X", false, "", "", ""}));

// With no value, the value stays empty. A column that is not a key gives found false and empty
// names.
TEST(ForeignKeyChildColumn, IsKnownWithoutAValue) {
    const auto visit = Database::ForeignKeyReference::childColumnOf("visits", "admission_id");
    EXPECT_TRUE(visit.found);
    EXPECT_EQ(visit.relation, "requested_procedures");
    EXPECT_EQ(visit.attribute, "visit_fk");
    EXPECT_EQ(visit.value, "");

    const auto procedure = Database::ForeignKeyReference::childColumnOf("requested_procedures", "procedure_id");
    EXPECT_EQ(procedure.attribute, "requested_procedure_fk");

    const auto none = Database::ForeignKeyReference::childColumnOf("visits", "institution_name");
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.relation, "");
    EXPECT_EQ(none.attribute, "");
}

}  // namespace
