/*
 * Checks the per-table datasets that collect column values before they are written. A
 * parameterised test gives each case a fresh dataset and inserts its columns in order. It then
 * checks completeness, the list of missing mandatory columns, and the columns left after empty
 * mandatory ones are removed. The remaining tests cover refusing a second value for a column,
 * exact name matching, removal, the sub-select mark, dropping a half-given procedure code with its
 * companions, and copies.
 */
#include "database/Dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Database::Dataset;
using Strings = std::vector<std::string>;

// Columns of the row in order.
Strings columnsOf(const Dataset& dataset) {
    // Reads the names in the dataset's own order, which the cases below show is the order of
    // insertion.
    Strings names;
    for (const Database::Attribute& attribute : dataset.getRelation()) names.push_back(attribute.name);
    return names;
}

// Holds one row of the parameterised table; expected lists are compared in order, not as sets.
struct DatasetCase {
    const char* name;
    // A factory, so every run starts from a new, empty dataset.
    std::function<std::unique_ptr<Dataset>()> make;
    // Name and value pairs are inserted in this order; an empty value still adds the column.
    std::vector<std::pair<std::string, std::string>> inserts;
    bool complete;
    // Expected names come in a fixed order per table, independent of insertion order, as the
    // scheduled step cases show.
    Strings missing;
    Strings keptByRemoval;  // the columns left by removeEmptyMandatoryAttributes
};

// Lets gtest name a failing case by its name field instead of dumping its bytes.
void PrintTo(const DatasetCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::function<std::unique_ptr<Dataset>()> make() {
    return [] { return std::make_unique<T>(); };
}

// Runs once per DatasetCase from the instantiations below, each suite named after its table.
class Datasets : public ::testing::TestWithParam<DatasetCase> {};

TEST_P(Datasets, FollowTheirTablesMandatoryRules) {
    const DatasetCase& c = GetParam();
    const std::unique_ptr<Dataset> dataset = c.make();
    // Each insert must succeed; a repeated column in a case would be refused and stop the case
    // here.
    for (const auto& [name, value] : c.inserts) ASSERT_TRUE(dataset->insertAttribute(name, value)) << name;

    EXPECT_EQ(dataset->isComplete(), c.complete);

    // The sentinel shows that the call appends after what the list holds rather than replacing it.
    std::list<std::string> missing = {"kept"};
    dataset->getMissingMandatoryAttributes(missing);
    // The expected list is the sentinel followed by the case's missing names.
    EXPECT_EQ(Strings(missing.begin(), missing.end()), [&] {
        Strings expected = {"kept"};
        expected.insert(expected.end(), c.missing.begin(), c.missing.end());
        return expected;
    }());

    // Drops mandatory columns that are empty and, as the cases show, any lone half of a code or
    // reference pair together with its companions; optional empty columns stay.
    dataset->removeEmptyMandatoryAttributes();
    EXPECT_EQ(columnsOf(*dataset), c.keptByRemoval);
}

// A patient needs a non-empty patient_id and name_dicom; sex and birthdate may be empty and are
// still kept by removal.
INSTANTIATE_TEST_SUITE_P(
    Patient, Datasets,
    ::testing::Values(
        DatasetCase{"empty", make<Database::PatientDataset>(), {}, false, {"name_dicom", "patient_id"}, {}},
        DatasetCase{"complete",
                    make<Database::PatientDataset>(),
                    {{"patient_id", "P1"}, {"sex", ""}, {"name_dicom", "DOE^JOHN"}},
                    true,
                    {},
                    {"patient_id", "sex", "name_dicom"}},
        DatasetCase{"empty_patient_id",
                    make<Database::PatientDataset>(),
                    {{"patient_id", ""}, {"name_dicom", "DOE^JOHN"}, {"birthdate", ""}},
                    false,
                    {"patient_id"},
                    {"name_dicom", "birthdate"}}));

// Only accession_number is mandatory; an empty one is reported and removed, while the optional
// comments stay.
INSTANTIATE_TEST_SUITE_P(ImagingServiceRequest, Datasets,
                         ::testing::Values(DatasetCase{"empty_accession_number",
                                                       make<Database::ImagingServReqDataset>(),
                                                       {{"accession_number", ""}, {"comments", "c"}},
                                                       false,
                                                       {"accession_number"},
                                                       {"comments"}},
                                           DatasetCase{"accession_number",
                                                       make<Database::ImagingServReqDataset>(),
                                                       {{"accession_number", "A1"}},
                                                       true,
                                                       {},
                                                       {"accession_number"}}));

// These are the two key columns that withKeys puts ahead of a case's own columns.
const std::vector<std::pair<std::string, std::string>> procedureKeys = {{"procedure_id", "RP1"},
                                                                        {"study_instance_uid", "1.2.3"}};

// Takes the list by value and prepends the keys, so the kept column lists begin with them.
std::vector<std::pair<std::string, std::string>> withKeys(std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), procedureKeys.begin(), procedureKeys.end());
    return more;
}

// A requested procedure needs its two keys and either a description or a whole code of value plus
// designator. A half code or half SOP reference pair is reported by its missing half, and removal
// drops the lone half with its companions. In half_code_value the description is empty yet not
// reported; only rpc_coding_scheme_designator is, and removal keeps just the keys and priority.
// When a description is present, a lone code value leaves the procedure complete but is still
// removed.
INSTANTIATE_TEST_SUITE_P(
    RequestedProcedure, Datasets,
    ::testing::Values(
        DatasetCase{"empty",
                    make<Database::RequestedProcedureDataset>(),
                    {},
                    false,
                    {"procedure_id", "study_instance_uid", "description"},
                    {}},
        DatasetCase{"described",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"description", "Chest"}}),
                    true,
                    {},
                    {"procedure_id", "study_instance_uid", "description"}},
        DatasetCase{
            "coded_without_description",
            make<Database::RequestedProcedureDataset>(),
            withKeys({{"rpc_code_value", "C1"}, {"rpc_coding_scheme_designator", "D"}, {"rpc_code_meaning", "M"}}),
            true,
            {},
            {"procedure_id", "study_instance_uid", "rpc_code_value", "rpc_coding_scheme_designator",
             "rpc_code_meaning"}},
        DatasetCase{"half_code_value",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"description", ""},
                              {"rpc_code_value", "C1"},
                              {"rpc_code_meaning", "M"},
                              {"rpc_coding_scheme_version", "1"},
                              {"priority", "HIGH"}}),
                    false,
                    {"rpc_coding_scheme_designator"},
                    {"procedure_id", "study_instance_uid", "priority"}},
        DatasetCase{"half_code_designator",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"rpc_coding_scheme_designator", "D"}}),
                    false,
                    {"rpc_code_value"},
                    {"procedure_id", "study_instance_uid"}},
        DatasetCase{"half_code_with_description",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"description", "Chest"}, {"rpc_code_value", "C1"}}),
                    true,
                    {},
                    {"procedure_id", "study_instance_uid", "description"}},
        DatasetCase{"half_reference_class",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"description", "Chest"}, {"rs_sop_class_uid", "1.2"}}),
                    false,
                    {"rs_sop_instance_uid"},
                    {"procedure_id", "study_instance_uid", "description"}},
        DatasetCase{"half_reference_instance",
                    make<Database::RequestedProcedureDataset>(),
                    withKeys({{"description", "Chest"}, {"rs_sop_instance_uid", "1.2.3.4"}, {"rs_sop_class_uid", ""}}),
                    false,
                    {"rs_sop_class_uid"},
                    {"procedure_id", "study_instance_uid", "description"}},
        DatasetCase{
            "whole_reference",
            make<Database::RequestedProcedureDataset>(),
            withKeys({{"description", "Chest"}, {"rs_sop_instance_uid", "1.2.3.4"}, {"rs_sop_class_uid", "1.2"}}),
            true,
            {},
            {"procedure_id", "study_instance_uid", "description", "rs_sop_instance_uid", "rs_sop_class_uid"}},
        DatasetCase{"no_keys",
                    make<Database::RequestedProcedureDataset>(),
                    {{"procedure_id", ""}, {"description", "Chest"}},
                    false,
                    {"procedure_id", "study_instance_uid"},
                    {"description"}}));

// admission_id is optional, while the SOP reference needs both rp_sop_instance_uid and
// rp_sop_class_uid. A lone half makes the visit incomplete and is removed, which can leave no
// columns at all.
INSTANTIATE_TEST_SUITE_P(Visit, Datasets,
                         ::testing::Values(DatasetCase{"no_reference",
                                                       make<Database::VisitDataset>(),
                                                       {{"admission_id", "V1"}},
                                                       true,
                                                       {},
                                                       {"admission_id"}},
                                           DatasetCase{"half_reference_class",
                                                       make<Database::VisitDataset>(),
                                                       {{"rp_sop_class_uid", "1.2"}, {"admission_id", "V1"}},
                                                       false,
                                                       {"rp_sop_instance_uid"},
                                                       {"admission_id"}},
                                           DatasetCase{"half_reference_instance",
                                                       make<Database::VisitDataset>(),
                                                       {{"rp_sop_instance_uid", "1.2.3"}},
                                                       false,
                                                       {"rp_sop_class_uid"},
                                                       {}},
                                           DatasetCase{"whole_reference",
                                                       make<Database::VisitDataset>(),
                                                       {{"rp_sop_instance_uid", "1.2.3"}, {"rp_sop_class_uid", "1.2"}},
                                                       true,
                                                       {},
                                                       {"rp_sop_instance_uid", "rp_sop_class_uid"}}));

// All six step columns are mandatory and are reported in one fixed order whatever the insertion
// order. An empty start_time is reported and removed, while the empty optional location stays.
INSTANTIATE_TEST_SUITE_P(
    ScheduledProcedureStep, Datasets,
    ::testing::Values(
        DatasetCase{"empty",
                    make<Database::ScheduledProcedureDataset>(),
                    {},
                    false,
                    {"stationaetitle", "start_date", "start_time", "modality", "description", "procedure_step_id"},
                    {}},
        DatasetCase{"complete",
                    make<Database::ScheduledProcedureDataset>(),
                    {{"procedure_step_id", "S1"},
                     {"modality", "CT"},
                     {"description", "Head"},
                     {"start_time", "083000"},
                     {"start_date", "20240101"},
                     {"stationaetitle", "CT1"}},
                    true,
                    {},
                    {"procedure_step_id", "modality", "description", "start_time", "start_date", "stationaetitle"}},
        DatasetCase{"empty_time_and_station",
                    make<Database::ScheduledProcedureDataset>(),
                    {{"procedure_step_id", "S1"},
                     {"modality", "CT"},
                     {"description", "Head"},
                     {"start_time", ""},
                     {"start_date", "20240101"},
                     {"location", ""}},
                    false,
                    {"stationaetitle", "start_time"},
                    {"procedure_step_id", "modality", "description", "start_date", "location"}}));

// A protocol code is complete only with both value and designator. With neither, nothing is
// reported missing yet the dataset is still incomplete, and removal drops meaning and version too.
// With only one, the other is reported and every column goes.
INSTANTIATE_TEST_SUITE_P(
    ProtocolCode, Datasets,
    ::testing::Values(DatasetCase{"no_code",
                                  make<Database::SProtocolCodeDataset>(),
                                  {{"code_meaning", "M"}, {"coding_scheme_version", "1"}},
                                  false,
                                  {},
                                  {}},
                      DatasetCase{"only_value",
                                  make<Database::SProtocolCodeDataset>(),
                                  {{"code_value", "P1"}, {"code_meaning", "M"}},
                                  false,
                                  {"coding_scheme_designator"},
                                  {}},
                      DatasetCase{"only_designator",
                                  make<Database::SProtocolCodeDataset>(),
                                  {{"coding_scheme_designator", "D"}, {"code_value", ""}},
                                  false,
                                  {"code_value"},
                                  {}},
                      DatasetCase{"whole_code",
                                  make<Database::SProtocolCodeDataset>(),
                                  {{"code_value", "P1"}, {"coding_scheme_designator", "D"}, {"code_meaning", "M"}},
                                  true,
                                  {},
                                  {"code_value", "coding_scheme_designator", "code_meaning"}}));

TEST(Dataset, EachTableHasItsName) {
    EXPECT_EQ(Database::PatientDataset().getRelation().name, "patients");
    EXPECT_EQ(Database::ImagingServReqDataset().getRelation().name, "imaging_service_requests");
    EXPECT_EQ(Database::RequestedProcedureDataset().getRelation().name, "requested_procedures");
    EXPECT_EQ(Database::VisitDataset().getRelation().name, "visits");
    EXPECT_EQ(Database::ScheduledProcedureDataset().getRelation().name, "scheduled_procedure_steps");
    EXPECT_EQ(Database::SProtocolCodeDataset().getRelation().name, "protocol_codes");
    // A new dataset starts without any columns, although its relation already has its name.
    EXPECT_FALSE(Database::PatientDataset().getRelation().hasAttributes());
}

TEST(Dataset, ASecondValueForAColumnIsRefusedAndTheFirstStays) {
    Database::PatientDataset patient;
    // An empty value still adds the column: hasAttribute is true while hasValue stays false.
    EXPECT_TRUE(patient.insertAttribute("patient_id", ""));
    EXPECT_TRUE(patient.hasAttribute("patient_id"));
    EXPECT_FALSE(patient.hasValue("patient_id"));
    // The second insert is refused even though the first value was empty, and the empty value
    // remains.
    EXPECT_FALSE(patient.insertAttribute("patient_id", "P1"));
    EXPECT_FALSE(patient.hasValue("patient_id"));

    EXPECT_TRUE(patient.insertAttribute("name_dicom", "DOE^JOHN"));
    EXPECT_FALSE(patient.insertAttribute("name_dicom", ""));
    EXPECT_TRUE(patient.hasValue("name_dicom"));
    EXPECT_EQ(patient.getRelation().findAttribute("name_dicom")->value, "DOE^JOHN");
    // The refused inserts added no duplicate columns.
    EXPECT_EQ(columnsOf(patient), (Strings{"patient_id", "name_dicom"}));
}

TEST(Dataset, NamesCompareExactlyAndAnEmptyNameIsNeverPresent) {
    Database::PatientDataset patient;
    EXPECT_TRUE(patient.insertAttribute("patient_id", "P1"));
    // Case and a trailing space make distinct names, so these are three separate columns.
    EXPECT_TRUE(patient.insertAttribute("PATIENT_ID", "P2"));
    EXPECT_TRUE(patient.insertAttribute("patient_id ", "P3"));
    EXPECT_TRUE(patient.insertAttribute("", "a"));
    EXPECT_TRUE(patient.insertAttribute("", "b"));
    // Inserting with an empty name reports success, even twice, yet such a name is never found.
    EXPECT_FALSE(patient.hasAttribute(""));
    EXPECT_EQ(patient.getRelation().findAttribute("patient_id")->value, "P1");
}

TEST(Dataset, RemovingTakesTheColumnAndItsStateAndAnAbsentNameChangesNothing) {
    Database::PatientDataset patient;
    patient.insertAttribute("patient_id", "P1");
    patient.insertAttribute("name_dicom", "DOE^JOHN");
    ASSERT_TRUE(patient.isComplete());

    // Removing a column that was never given changes neither the columns nor completeness.
    patient.removeAttribute("sex");
    EXPECT_EQ(columnsOf(patient), (Strings{"patient_id", "name_dicom"}));
    EXPECT_TRUE(patient.isComplete());

    patient.removeAttribute("patient_id");
    EXPECT_FALSE(patient.hasAttribute("patient_id"));
    EXPECT_FALSE(patient.isComplete());
    // The column may be given again afterwards.
    EXPECT_TRUE(patient.insertAttribute("patient_id", "P2"));
    // The dataset is complete again once patient_id is back.
    EXPECT_TRUE(patient.isComplete());
}

TEST(Dataset, ASubSelectKeepsItsMark) {
    Database::RequestedProcedureDataset procedure;
    const std::string reference = "(SELECT p_id FROM visits WHERE admission_id = 'V1')";
    // The value keeps the SubSelect kind it was given; the plain insert below gets Plain by
    // default.
    EXPECT_TRUE(procedure.insertAttribute("visit_fk", reference, Database::ValueKind::SubSelect));
    EXPECT_TRUE(procedure.insertAttribute("procedure_id", "RP1"));
    EXPECT_EQ(procedure.getRelation().findAttribute("visit_fk")->kind, Database::ValueKind::SubSelect);
    EXPECT_EQ(procedure.getRelation().findAttribute("procedure_id")->kind, Database::ValueKind::Plain);
    // A second value is refused whatever its kind, so the sub-select stays.
    EXPECT_FALSE(procedure.insertAttribute("visit_fk", "1"));
}

TEST(Dataset, AProcedureCodeGivenByHalfIsDroppedWithItsCompanions) {
    // Meaning and version belong to a code and are kept only when the code they describe is whole
    // or absent.
    const std::pair<std::string, std::string> companions[] = {{"rpc_code_meaning", "Head"},
                                                              {"rpc_coding_scheme_version", "1"}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> code;
        Strings kept;
    };
    const Case cases[] = {
        {"value only", {{"rpc_code_value", "C1"}}, {"description"}},
        {"designator only, value empty",
         {{"rpc_code_value", ""}, {"rpc_coding_scheme_designator", "L"}},
         {"description"}},
        {"whole code",
         {{"rpc_code_value", "C1"}, {"rpc_coding_scheme_designator", "L"}},
         {"description", "rpc_code_value", "rpc_coding_scheme_designator", "rpc_code_meaning",
          "rpc_coding_scheme_version"}},
        {"no code", {}, {"description", "rpc_code_meaning", "rpc_coding_scheme_version"}},
    };
    // Each case starts from a fresh procedure with a description, which removeHalfGivenCode never
    // touches.
    for (const Case& c : cases) {
        Database::RequestedProcedureDataset procedure;
        procedure.insertAttribute("description", "CT head");
        for (const auto& [name, value] : c.code) procedure.insertAttribute(name, value);
        // The companions go in after the code, which fixes the order of the kept lists.
        for (const auto& [name, value] : companions) procedure.insertAttribute(name, value);
        // A lone value, or a designator beside an empty value, counts as half given and is dropped
        // along with meaning and version.
        procedure.removeHalfGivenCode();
        EXPECT_EQ(columnsOf(procedure), c.kept) << c.name;
    }
}

TEST(Dataset, ACopyIsIndependent) {
    Database::SProtocolCodeDataset original;
    original.insertAttribute("code_value", "P1");
    original.insertAttribute("coding_scheme_designator", "D");

    // The copy is made by value; changes to it must not reach the original.
    Database::SProtocolCodeDataset copy = original;
    copy.removeAttribute("coding_scheme_designator");
    // As in the only_value case, a lone code_value is removed, leaving the copy with no columns.
    copy.removeEmptyMandatoryAttributes();

    EXPECT_FALSE(copy.getRelation().hasAttributes());
    EXPECT_TRUE(original.isComplete());
    EXPECT_EQ(columnsOf(original), (Strings{"code_value", "coding_scheme_designator"}));
    // The copy keeps its table name even with no columns left.
    EXPECT_EQ(copy.getRelation().name, "protocol_codes");
}

}  // namespace
