/*
 * Tests for WorklistJob, which spreads DICOM worklist attributes over the rows of several tables,
 * and for the free function normalizeTimeValue. Each test gets a job from the JobTest fixture's
 * newJob and inserts values either by DICOM sequence and tag or by table and column name. It then
 * checks three things: the return value, the job flattened by rowsOf into "table.column = value"
 * lines (with ":=" marking a reference row that looks up a key), and the text returned by
 * takeLastError. Separate groups cover removal, protocol-code entries, copying, the isComplete
 * check that reports missing mandatory attributes, and the expansion of time values.
 */
#include "database/WorklistJob.h"

#include "JobTestSupport.h"

#include "platform/Clock.h"
#include "support/LocalTime.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Database::WorklistJob;
using database_test::JobTest;
using database_test::noSequence;
using database_test::rowsOf;
using database_test::stepSequence;
using database_test::Strings;

// Attributes under this sequence go to protocol_codes entries, and a column that is already filled
// starts a new entry instead of failing.
const DcmTagKey protocolCodeSequence = DCM_ScheduledProtocolCodeSequence;

// How DCMTK writes (FFFF,FFFF), the tag of no sequence.
const std::string noTag = "(" + std::string(4, '?') + "," + std::string(4, '?') + ")";
// Tag-based inserts put this text after a "Cannot insert attribute" prefix, while name-based
// inserts and isComplete-free paths return it alone; it means no dataset of the job takes the
// attribute.
const std::string unknownDataset = "No matching dataset found. The attribute might be unknown.";

// --- insertAttribute -------------------------------------------------------

struct InsertCase {
    const char* name;
    // Passed to useSettings before the job is made; with false, PN and TM values are stored as
    // given, dashed DA values are accepted, and an unknown private tag fails as unknown rather
    // than with "VR not implemented".
    bool checkValueRepresentation;
    // noSequence for top-level attributes, stepSequence for attributes of the scheduled procedure
    // step.
    DcmTagKey sequence;
    DcmTagKey tag;
    std::string value;
    // Expected return of insertAttribute; false cases expect no rows at all, so a refused value
    // leaves nothing behind.
    bool stored;
    Strings rows;           // every column of the job afterwards
    std::string lastError;  // the whole text
};

// Lets gtest print a case by its name only, so failure messages name the case instead of dumping
// the struct.
void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class Insert : public JobTest, public ::testing::WithParamInterface<InsertCase> {};

// Each case starts from a fresh job, so rows and errors come only from the single insert.
TEST_P(Insert, PlacesTheValueInTheRowOfItsColumn) {
    const InsertCase& c = GetParam();
    useSettings(c.checkValueRepresentation);
    WorklistJob job = newJob("J1");
    EXPECT_EQ(job.insertAttribute(c.sequence, c.tag, c.value), c.stored);
    EXPECT_EQ(rowsOf(job), c.rows);
    // takeLastError hands back the whole accumulated text and clears it, which is why the second
    // call must give an empty string.
    EXPECT_EQ(job.takeLastError(), c.lastError);
    EXPECT_EQ(job.takeLastError(), "");
}

// Prefix of the refusal text; the refused value follows and the text ends with ")".
const std::string violated = "Value Representation violated (Value: ";

// Worked examples: the key A'1 is stored as is but appears as 'A''1' inside the reference lookup;
// an empty PatientID adds no reference row. "Doe^John^^^" loses its trailing carets to become
// Doe^John, and "^^" becomes empty. The time "0830" is written out as 083000.000000. A VR refusal
// names only the tag, e.g. "(0040,0003)", while other refusals name sequence->tag. A private tag
// with checks on fails with "VR not implemented" before any dataset lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, Insert,
    ::testing::Values(
        InsertCase{"patient_id_with_its_reference",
                   true,
                   noSequence,
                   DCM_PatientID,
                   "123",
                   true,
                   {"patients.patient_id = 123",
                    "imaging_service_requests.patient_fk := (SELECT p_id FROM patients WHERE patient_id = '123')"},
                   ""},
        InsertCase{"quote_in_a_key_is_doubled",
                   true,
                   noSequence,
                   DCM_AccessionNumber,
                   "A'1",
                   true,
                   {"imaging_service_requests.accession_number = A'1",
                    "requested_procedures.imaging_service_request_fk := (SELECT p_id FROM imaging_service_requests "
                    "WHERE accession_number = 'A''1')"},
                   ""},
        InsertCase{"empty_key_without_reference", true, noSequence, DCM_PatientID, "", true, {"patients.patient_id = "}, ""},
        InsertCase{"admission_id_refers_the_procedure_to_the_visit",
                   true,
                   noSequence,
                   DCM_AdmissionID,
                   "V1",
                   true,
                   {"requested_procedures.visit_fk := (SELECT p_id FROM visits WHERE admission_id = 'V1')",
                    "visits.admission_id = V1"},
                   ""},
        InsertCase{"step_attribute_in_step_sequence",
                   true,
                   stepSequence,
                   DCM_Modality,
                   "CT",
                   true,
                   {"scheduled_procedure_steps.modality = CT"},
                   ""},
        InsertCase{"pn_loses_trailing_carets",
                   true,
                   noSequence,
                   DCM_PatientName,
                   "Doe^John^^^",
                   true,
                   {"patients.name_dicom = Doe^John"},
                   ""},
        InsertCase{"pn_of_carets_only", true, noSequence, DCM_PatientName, "^^", true, {"patients.name_dicom = "}, ""},
        InsertCase{"pn_as_given_without_checks",
                   false,
                   noSequence,
                   DCM_PatientName,
                   "Doe^John^^^",
                   true,
                   {"patients.name_dicom = Doe^John^^^"},
                   ""},
        InsertCase{"tm_hours_and_minutes_written_out",
                   true,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartTime,
                   "0830",
                   true,
                   {"scheduled_procedure_steps.start_time = 083000.000000"},
                   ""},
        InsertCase{"tm_fraction_padded",
                   true,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartTime,
                   "083015.5",
                   true,
                   {"scheduled_procedure_steps.start_time = 083015.500000"},
                   ""},
        InsertCase{"tm_as_given_without_checks",
                   false,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartTime,
                   "0830",
                   true,
                   {"scheduled_procedure_steps.start_time = 0830"},
                   ""},
        InsertCase{"tm_with_colon_left_as_given_and_refused",
                   true,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartTime,
                   "08:30",
                   false,
                   {},
                   "Cannot insert attribute (0040,0003): " + violated + "08:30)"},
        InsertCase{"tm_point_after_four_digits_left_as_given_and_refused",
                   true,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartTime,
                   "0830.5",
                   false,
                   {},
                   "Cannot insert attribute (0040,0003): " + violated + "0830.5)"},
        InsertCase{"da_with_dashes_refused",
                   true,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartDate,
                   "2024-01-01",
                   false,
                   {},
                   "Cannot insert attribute (0040,0002): " + violated + "2024-01-01)"},
        InsertCase{"da_with_dashes_stored_without_checks",
                   false,
                   stepSequence,
                   DCM_ScheduledProcedureStepStartDate,
                   "2024-01-01",
                   true,
                   {"scheduled_procedure_steps.start_date = 2024-01-01"},
                   ""},
        InsertCase{"unsupported_vr_refused_before_the_dictionary_is_asked",
                   true,
                   noSequence,
                   DcmTagKey(0x0009, 0x1001),
                   "x",
                   false,
                   {},
                   "Cannot insert attribute (0009,1001): VR not implemented"},
        InsertCase{"unknown_attribute_without_checks",
                   false,
                   noSequence,
                   DcmTagKey(0x0009, 0x1001),
                   "x",
                   false,
                   {},
                   "Cannot insert attribute " + noTag + "->(0009,1001): " + unknownDataset},
        InsertCase{"attribute_outside_the_worklist",
                   true,
                   noSequence,
                   DCM_SeriesDescription,
                   "x",
                   false,
                   {},
                   "Cannot insert attribute " + noTag + "->(0008,103e): " + unknownDataset},
        InsertCase{"column_of_a_performed_step",
                   true,
                   DCM_ScheduledStepAttributesSequence,
                   DCM_StudyInstanceUID,
                   "1.2.3",
                   false,
                   {},
                   "Cannot insert attribute (0040,0270)->(0020,000d): " + unknownDataset}));

// The first value stays and the second is refused with the prefixed "Attribute already exist"
// text.
TEST_F(JobTest, SecondValueOfAnAttributeIsRefused) {
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_PatientID, "P1"));
    EXPECT_FALSE(job.insertAttribute(noSequence, DCM_PatientID, "P2"));
    EXPECT_EQ(job.takeLastError(), "Cannot insert attribute " + noTag + "->(0010,0020): Attribute already exist");
    EXPECT_EQ(rowsOf(job), (Strings{"patients.patient_id = P1", "imaging_service_requests.patient_fk := (SELECT p_id "
                                                                 "FROM patients WHERE patient_id = 'P1')"}));
}

// patient_fk already holds the plain value 7, so the key row for P1 is still stored but the
// reference cannot be, and the call returns false with the reason alone, without any prefix.
TEST_F(JobTest, RefusedReferenceKeepsTheKeyAndGivesTheBareReason) {
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute("imaging_service_requests", "patient_fk", "7"));
    EXPECT_FALSE(job.insertAttribute(noSequence, DCM_PatientID, "P1"));
    EXPECT_EQ(job.takeLastError(), "Attribute already exist");
    EXPECT_EQ(rowsOf(job), (Strings{"patients.patient_id = P1", "imaging_service_requests.patient_fk = 7"}));
}

// Name-based inserts report reasons without the "Cannot insert attribute" prefix;
// performed_procedure_steps is not a table the job holds.
TEST_F(JobTest, InsertByNameGivesBareReasons) {
    WorklistJob job = newJob("J1");
    EXPECT_FALSE(job.insertAttribute("performed_procedure_steps", "status", "DONE"));
    EXPECT_EQ(job.takeLastError(), unknownDataset);
    EXPECT_TRUE(job.insertAttribute("visits", "institution_name", "Clinic"));
    EXPECT_FALSE(job.insertAttribute("visits", "institution_name", "Other"));
    EXPECT_EQ(job.takeLastError(), "Attribute already exist");
    EXPECT_EQ(rowsOf(job), Strings{"visits.institution_name = Clinic"});
}

// The second CodeValue finds the column of entry 0 filled and opens entry 1; the following
// CodingSchemeDesignator then goes to that newest entry.
TEST_F(JobTest, RepeatedColumnBeginsTheNextProtocolCode) {
    WorklistJob job = newJob("J1");
    EXPECT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodeValue, "C1"));
    EXPECT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodingSchemeDesignator, "L1"));
    EXPECT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodeValue, "C2"));
    EXPECT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodingSchemeDesignator, "L2"));
    EXPECT_EQ(rowsOf(job), (Strings{"protocol_codes[0].code_value = C1", "protocol_codes[0].coding_scheme_designator = L1",
                                    "protocol_codes[1].code_value = C2",
                                    "protocol_codes[1].coding_scheme_designator = L2"}));
}

// getDataset returns nullptr for unknown tables, and table names are matched by case ("Patients"
// fails). For protocol_codes it creates an entry when none exists, reuses the last entry while the
// asked column is empty there, and appends a new entry once that column is filled.
TEST_F(JobTest, GetDatasetBeginsAProtocolCodeOnlyWhenNeeded) {
    WorklistJob job = newJob("J1");
    EXPECT_EQ(job.getDataset("procedures", "x"), nullptr);
    EXPECT_EQ(job.getDataset("Patients", "patient_id"), nullptr);
    EXPECT_EQ(job.getDataset("patients", "patient_id"), &job.patient());
    EXPECT_TRUE(job.protocolCodes().empty());

    Database::Dataset* first = job.getDataset("protocol_codes", "code_value");
    ASSERT_EQ(job.protocolCodes().size(), 1u);
    first->insertAttribute("code_value", "C1");
    EXPECT_EQ(job.getDataset("protocol_codes", "code_meaning"), first);
    EXPECT_NE(job.getDataset("protocol_codes", "code_value"), first);
    EXPECT_EQ(job.protocolCodes().size(), 2u);
}

// The copy keeps the id but owns its own rows and protocol codes: the original still has 3 rows
// (patient_id, its reference, code_value), while the copy has those plus name_dicom and
// code_meaning, 5 in all.
TEST_F(JobTest, CopiesAreIndependent) {
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_PatientID, "P1"));
    ASSERT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodeValue, "C1"));
    WorklistJob copy = job;
    ASSERT_TRUE(copy.insertAttribute(noSequence, DCM_PatientName, "Doe"));
    ASSERT_TRUE(copy.insertAttribute(protocolCodeSequence, DCM_CodeMeaning, "M"));
    EXPECT_EQ(copy.getId(), "J1");
    EXPECT_EQ(rowsOf(job).size(), 3u);
    EXPECT_EQ(rowsOf(copy).size(), 5u);
}

// --- removeAttribute -------------------------------------------------------

TEST_F(JobTest, RemovingAKeyRemovesTheReferenceToIt) {
    // Removing the key also drops the reference row that looked it up, leaving only the step's
    // modality.
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_RequestedProcedureID, "RP1"));
    ASSERT_TRUE(job.insertAttribute(stepSequence, DCM_Modality, "CT"));
    job.removeAttribute(noSequence, DCM_RequestedProcedureID);
    EXPECT_EQ(rowsOf(job), Strings{"scheduled_procedure_steps.modality = CT"});
}

// Removal clears the column in the last protocol code only, keeping the now empty entry, so the
// count stays 2. Removing a tag the job does not hold is silent and sets no error.
TEST_F(JobTest, RemovalTakesTheLastProtocolCodeAndLeavesUnknownTagsAlone) {
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodeValue, "C1"));
    ASSERT_TRUE(job.insertAttribute(protocolCodeSequence, DCM_CodeValue, "C2"));
    job.removeAttribute(protocolCodeSequence, DCM_CodeValue);
    job.removeAttribute(noSequence, DCM_SeriesDescription);
    EXPECT_EQ(rowsOf(job), Strings{"protocol_codes[0].code_value = C1"});
    EXPECT_EQ(job.protocolCodes().size(), 2u);
    EXPECT_EQ(job.takeLastError(), "");
}

// --- isComplete ------------------------------------------------------------

const std::string advice =
    " empty or missing! Insufficient mapping or mandatory information missing in order request. "
    "The Administration Guide contains details about the information required to create "
    "a new worklist item/job. To solve this issue, open the according mapping (e.g. ORM^O01) "
    "in mapping.xml, find the missing DICOM attributes and either adapt the mapping or set a "
    "default value.";

// A job that lacks nothing.
void fillCompleteJob(WorklistJob& job) {
    // One attribute of the complete job, placed by sequence and tag.
    struct Value {
        DcmTagKey sequence;
        DcmTagKey tag;
        const char* value;
    };
    // Six top-level and six scheduled-step attributes; each Completeness case removes some of
    // these to produce its missing list.
    const Value values[] = {
        {noSequence, DCM_PatientName, "Doe^John"},
        {noSequence, DCM_PatientID, "P1"},
        {noSequence, DCM_AccessionNumber, "A1"},
        {noSequence, DCM_RequestedProcedureID, "RP1"},
        {noSequence, DCM_StudyInstanceUID, "1.2.3"},
        {noSequence, DCM_RequestedProcedureDescription, "Chest"},
        {stepSequence, DCM_ScheduledStationAETitle, "CT1"},
        {stepSequence, DCM_ScheduledProcedureStepStartDate, "20240305"},
        {stepSequence, DCM_ScheduledProcedureStepStartTime, "0830"},
        {stepSequence, DCM_Modality, "CT"},
        {stepSequence, DCM_ScheduledProcedureStepDescription, "Chest PA"},
        {stepSequence, DCM_ScheduledProcedureStepID, "SPS1"},
    };
    // A failed ASSERT returns from this helper only and prints the job's error text; the calling
    // test goes on.
    for (const Value& v : values) ASSERT_TRUE(job.insertAttribute(v.sequence, v.tag, v.value)) << job.takeLastError();
}

struct CompletenessCase {
    const char* name;
    std::vector<std::pair<DcmTagKey, DcmTagKey>> removed;  // (sequence, tag) taken from a complete job
    std::vector<std::pair<DcmTagKey, DcmTagKey>> protocolCode;  // columns of one protocol code, value "X"
    // Expected result of isComplete; when false, the error must equal missing followed by advice.
    bool complete;
    std::string missing;  // the entries before the advice; empty with complete
};

void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class Completeness : public JobTest, public ::testing::WithParamInterface<CompletenessCase> {};

// The order matters: the job is filled, attributes are removed, protocol-code columns are added,
// and only then is isComplete asked.
TEST_P(Completeness, NamesTheMissingAttributes) {
    const CompletenessCase& c = GetParam();
    WorklistJob job = newJob("J1");
    fillCompleteJob(job);
    for (const auto& [sequence, tag] : c.removed) job.removeAttribute(sequence, tag);
    for (const auto& [sequence, tag] : c.protocolCode) ASSERT_TRUE(job.insertAttribute(sequence, tag, "X"));

    EXPECT_EQ(job.isComplete(), c.complete);
    EXPECT_EQ(job.takeLastError(), c.complete ? "" : c.missing + advice);
}

// rows_in_order shows that the missing list follows a fixed order (PatientID, AccessionNumber,
// Modality), not the order of removal. A protocol code holding only CodeValue passes while a step
// description exists. Without that description, both the description and the code's missing
// CodingSchemeDesignator are listed. A half code is also listed whenever something else is
// missing. In the last case a half requested-procedure code is named by its missing half, and the
// removed RequestedProcedureDescription does not appear in the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, Completeness,
    ::testing::Values(
        CompletenessCase{"complete", {}, {}, true, ""},
        CompletenessCase{"without_patient",
                         {{noSequence, DCM_PatientName}, {noSequence, DCM_PatientID}},
                         {},
                         false,
                         "PatientName(0010,0010), PatientID(0010,0020)"},
        CompletenessCase{"rows_in_order",
                         {{stepSequence, DCM_Modality}, {noSequence, DCM_AccessionNumber}, {noSequence, DCM_PatientID}},
                         {},
                         false,
                         "PatientID(0010,0020), AccessionNumber(0008,0050), Modality(0008,0060)"},
        CompletenessCase{"half_a_code_excused_by_the_step_description",
                         {},
                         {{protocolCodeSequence, DCM_CodeValue}},
                         true,
                         ""},
        CompletenessCase{"half_a_code_without_step_description",
                         {{stepSequence, DCM_ScheduledProcedureStepDescription}},
                         {{protocolCodeSequence, DCM_CodeValue}},
                         false,
                         "ScheduledProcedureStepDescription(0040,0007), CodingSchemeDesignator(0008,0102)"},
        CompletenessCase{"half_a_code_listed_when_something_else_is_missing",
                         {{noSequence, DCM_PatientName}},
                         {{protocolCodeSequence, DCM_CodingSchemeDesignator}},
                         false,
                         "PatientName(0010,0010), CodeValue(0008,0100)"},
        CompletenessCase{"procedure_code_named_by_its_missing_half",
                         {{noSequence, DCM_RequestedProcedureDescription}},
                         {{DCM_RequestedProcedureCodeSequence, DCM_CodeValue}},
                         false,
                         "CodingSchemeDesignator(0008,0102)"}));

// isComplete appends to an error already present: the list follows the insert failure text
// directly, with no separator, and the advice comes after it.
TEST_F(JobTest, MissingAttributesAreAppendedToTheLastError) {
    WorklistJob job = newJob("J1");
    fillCompleteJob(job);
    job.removeAttribute(noSequence, DCM_PatientName);
    EXPECT_FALSE(job.insertAttribute(noSequence, DCM_PatientID, "P2"));
    EXPECT_FALSE(job.isComplete());
    EXPECT_EQ(job.takeLastError(), "Cannot insert attribute " + noTag + "->(0010,0020): Attribute already exist"
                                   "PatientName(0010,0010)" +
                                       advice);
}

// --- normalizeTimeValue ----------------------------------------------------

TEST(NormalizeTimeValue, WritesAPlainTimeOutInFull) {
    // An empty result marks a value that is not a plain HHMMSS time with an optional fraction
    // after six digits. Shorter times are padded with zeros to six digits and a six-digit
    // fraction, e.g. "08" becomes 080000.000000, while a fraction longer than six digits is kept
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"0830", "083000.000000"},
        {"08", "080000.000000"},
        {"083015", "083015.000000"},
        {"083015.5", "083015.500000"},
        {"083015.", "083015.000000"},
        {"083015.123456", "083015.123456"},
        {"083015.1234567", "083015.1234567"},  // a longer fraction stays
        {"0830151", ""},                        // seven digits
        {"0830.5", ""},                         // point not after six digits
        {".5", ""},
        {"083015.5.5", ""},
        {"08:30", ""},
        {"0800-1700", ""},
        {" 0830", ""},
    };
    // The input is streamed into the failure message so that a failing entry can be identified.
    for (const auto& [value, expected] : cases) EXPECT_EQ(Database::normalizeTimeValue(value), expected) << value;
}

}  // namespace
