/*
 * Tests WorklistJobStore against the SQLite worklist database that the JobStoreTest fixture sets
 * up: insert, update, delete, patient merge and database failures. Each test writes orders built
 * from Order through insert or makeJob. It then inspects the tables through a second connection,
 * raw_, along with the log lines, the row counts of the order tables from counts(), and the
 * statements the store ran from writes(). Many tests check that a failed operation leaves the
 * counts and rows unchanged, so an operation is applied whole or not at all. They also check that
 * the data source is closed afterwards unless the caller opened it. FaultyDatasource wraps the
 * real source so that chosen look-ups fail while every other call goes through.
 */
#include "database/WorklistJobStore.h"

#include "DatasourceFixture.h"
#include "JobStoreTestSupport.h"

#include "config/DicomSettings.h"
#include "platform/Clock.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "support/LocalTime.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Database::WorklistJob;
using Database::WorklistJobStore;
using database_test::JobStoreTest;
using database_test::makeJob;
using database_test::noSequence;
using database_test::Order;
using database_test::stepSequence;
using database_test::Strings;
using Rows = std::vector<Strings>;

// The order tables, links and codes of one complete order with two codes.
const std::vector<int> oneOrder = {1, 1, 1, 1, 1, 2, 2};
// Every order table empty, as after a failed first insert.
const std::vector<int> empty = {0, 0, 0, 0, 0, 0, 0};

// Each step with its procedure, request, patient and visit.
const char* const jobRows =
    "SELECT p.patient_id, i.accession_number, ifnull(v.admission_id, '<no visit>'), r.procedure_id, "
    "s.procedure_step_id, s.description FROM scheduled_procedure_steps s "
    "JOIN requested_procedures r ON s.requested_procedure_fk = r.p_id "
    "JOIN imaging_service_requests i ON r.imaging_service_request_fk = i.p_id "
    "JOIN patients p ON i.patient_fk = p.p_id LEFT JOIN visits v ON r.visit_fk = v.p_id ORDER BY s.p_id";

// The codes linked to a step, by code value.
std::string linkedCodes(const std::string& stepId) {
    // Ordered by code value so that the rows compare equal regardless of insert order; the step ID
    // is spliced into the text as given.
    return "SELECT c.code_value FROM sps_has_protocol_codes l JOIN protocol_codes c ON l.protocol_code_fk = c.p_id "
           "JOIN scheduled_procedure_steps s ON l.scheduled_procedure_step_fk = s.p_id WHERE s.procedure_step_id = '" +
           stepId + "' ORDER BY c.code_value";
}

// Worked example: orderOf("P1", "A1", "SPS1") gives procedure ID "RP-SPS1". Every other field
// keeps Order's defaults, so orders that differ only in these IDs share name, visit and codes.
Order orderOf(const std::string& patientId, const std::string& accessionNumber, const std::string& stepId) {
    Order order;
    order.patientId = patientId;
    order.accessionNumber = accessionNumber;
    order.procedureId = "RP-" + stepId;
    order.stepId = stepId;
    return order;
}

// --- insert -------------------------------------------------------------------

TEST_F(JobStoreTest, NewJobWritesItsRowsInOrderAndAResentOneUpdatesThem) {
    // The fixture's default order with a visit, so that every table of oneOrder gets a row.
    Order order;
    order.admissionId = "V1";
    ASSERT_TRUE(insert("J1", order));
    // Codes are written first, then patient, request, visit, procedure and step, and finally the
    // links, so each row is written after the rows it refers to.
    EXPECT_EQ(writes(), (Strings{"INSERT protocol_codes", "INSERT protocol_codes", "INSERT patients",
                                 "INSERT imaging_service_requests", "INSERT visits", "INSERT requested_procedures",
                                 "INSERT scheduled_procedure_steps", "INSERT sps_has_protocol_codes",
                                 "INSERT sps_has_protocol_codes"}));
    EXPECT_TRUE(log_->hasLine("INFO", "<J1> Inserting worklist job..."));
    EXPECT_TRUE(log_->hasLine("INFO", "<J1> Worklist job inserted"));
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P1", "A1", "V1", "RP1", "SPS1", "CT head plain"}}));
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C1"}, {"C2"}}));
    // The store opened the data source for this operation and closed it afterwards.
    EXPECT_FALSE(source_->isOpen());

    log_->clear();
    order.stepDescription = "CT head plain, resent";
    // The same order under another job ID is a resent one. Its rows are updated in place, and its
    // code links are deleted and written again; the codes themselves already exist and are not
    // inserted.
    ASSERT_TRUE(insert("J2", order));
    EXPECT_EQ(writes(), (Strings{"UPDATE patients", "UPDATE imaging_service_requests", "UPDATE visits",
                                 "UPDATE requested_procedures", "UPDATE scheduled_procedure_steps",
                                 "DELETE sps_has_protocol_codes", "INSERT sps_has_protocol_codes",
                                 "INSERT sps_has_protocol_codes"}));
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P1", "A1", "V1", "RP1", "SPS1", "CT head plain, resent"}}));
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C1"}, {"C2"}}));
}

// The step's stored key serves both its row and the replacement of its links.
TEST_F(JobStoreTest, AResentOrderAndAnUpdateLookTheirStepUpOnce) {
    // Counts the logged preparations of the query that looks up the step's key by its step ID.
    const auto stepLookUps = [this] {
        const auto lines = log_->lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.text.find("Prepare query: SELECT p_id FROM scheduled_procedure_steps WHERE procedure_step_id "
                                  "= 'SPS1'") != std::string::npos;
        });
    };
    Order order;
    order.admissionId = "V1";
    ASSERT_TRUE(insert("J1", order));
    EXPECT_EQ(stepLookUps(), 1);

    log_->clear();
    // The resent insert looks the step up once, for both the UPDATE of its row and the replacement
    // of its links.
    ASSERT_TRUE(insert("J2", order));
    EXPECT_EQ(stepLookUps(), 1);

    log_->clear();
    // An update of the same order also needs the look-up once, and it leaves the table counts as
    // they were.
    ASSERT_TRUE(store_.updateJob(makeJob("U1", order)));
    EXPECT_EQ(stepLookUps(), 1);
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C1"}, {"C2"}}));
}

TEST_F(JobStoreTest, FailureInTheThirdStatementLeavesNothingOfTheJob) {
    // The trigger aborts the visit insert, which comes after the patient and request rows of the
    // job.
    raw_->exec("CREATE TRIGGER refuse_visit BEFORE INSERT ON visits BEGIN SELECT RAISE(ABORT, 'visit refused'); END;");
    EXPECT_FALSE(insert("J1", Order{}));
    EXPECT_TRUE(log_->contains("visit refused", "ERROR"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<J1> Cannot insert worklist job: visit refused"));
    EXPECT_FALSE(log_->contains("Worklist job inserted"));
    // All tables are empty, the codes written before the failure included, so the earlier
    // statements were rolled back with the failing one.
    EXPECT_EQ(counts(), empty);
    EXPECT_FALSE(source_->isOpen());

    // Once the trigger is gone the same order goes in, so the failed attempt left nothing behind
    // that blocks it.
    raw_->exec("DROP TRIGGER refuse_visit;");
    EXPECT_TRUE(insert("J2", Order{}));
    EXPECT_EQ(counts(), oneOrder);
}

// Quotes in the patient, accession, step and admission IDs must be doubled in the SQL literals.
TEST_F(JobStoreTest, KeysWithQuotesAreLookedUpAndWritten) {
    Order order = orderOf("O'1", "A'1", "S'1");
    order.admissionId = "V'1";
    ASSERT_TRUE(insert("J1", order));
    // A resent order with quoted keys must find its own rows again; otherwise the counts would
    // double.
    ASSERT_TRUE(insert("J2", order));
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"O'1", "A'1", "V'1", "RP-S'1", "S'1", "CT head plain"}}));
    EXPECT_TRUE(log_->contains("WHERE patient_id = 'O''1'"));
}

// An incomplete job is refused before the store runs any statement or leaves the source open.
TEST_F(JobStoreTest, IncompleteJobIsNotWritten) {
    Order order;
    order.patientName = "";
    EXPECT_FALSE(insert("J1", order));
    EXPECT_TRUE(log_->contains("<J1> Cannot insert worklist job: PatientName(0010,0010) empty or missing!", "ERROR"));
    EXPECT_EQ(writes(), Strings{});
    EXPECT_EQ(counts(), empty);
    EXPECT_FALSE(source_->isOpen());
}

// A requested procedure code with a value and meaning but no coding scheme is left out entirely:
// both code columns stay NULL while the description is kept.
TEST_F(JobStoreTest, HalfGivenProcedureCodeIsLeftOutWithItsCompanions) {
    WorklistJob job = makeJob("J1", Order{});
    const DcmTagKey procedureCode = DCM_RequestedProcedureCodeSequence;
    ASSERT_TRUE(job.insertAttribute(procedureCode, DCM_CodeValue, "RPC1"));
    ASSERT_TRUE(job.insertAttribute(procedureCode, DCM_CodeMeaning, "Head"));
    ASSERT_TRUE(store_.insertJob(job));
    EXPECT_EQ(raw_->rows("SELECT rpc_code_value, rpc_code_meaning, description FROM requested_procedures"),
              (Rows{{"<NULL>", "<NULL>", "CT head"}}));
}

// A protocol code whose rules all came out empty (a format that carries
// none) is no code and not worth a warning; half a code still is.
TEST_F(JobStoreTest, AnEmptyProtocolCodeIsNoCodeAndNoWarning) {
    // The order carries no codes of its own; the only code is one inserted with all four
    // attributes empty.
    Order order;
    order.protocolCodes.clear();
    WorklistJob job = makeJob("J1", order);
    const DcmTagKey protocolCode = DCM_ScheduledProtocolCodeSequence;
    for (const DcmTagKey& tag : {DCM_CodeValue, DCM_CodingSchemeDesignator, DCM_CodingSchemeVersion, DCM_CodeMeaning}) {
        ASSERT_TRUE(job.insertAttribute(protocolCode, tag, ""));
    }
    ASSERT_TRUE(store_.insertJob(job));
    EXPECT_EQ(count("protocol_codes"), 0);
    // An empty text matches any line, so this checks that no warning was logged at all.
    EXPECT_FALSE(log_->contains("", "WARN"));

    order = orderOf("P2", "ACC2", "SPS2");
    // A code value without a coding scheme is half a code: it draws a warning and still writes no
    // row.
    order.protocolCodes = {{"C9", ""}};
    ASSERT_TRUE(store_.insertJob(makeJob("J2", order)));
    EXPECT_TRUE(log_->contains("Code or Coding Scheme empty!", "WARN"));
    EXPECT_EQ(count("protocol_codes"), 0);
}

// The fixed clock gives procedure ID 243583015123 for generated IDs.
TEST_F(JobStoreTest, GeneratedIdsThatAreStoredAreAdvanced) {
    platform::ScopedClock clock([] { return testing_support::localTime(2024, 3, 5, 8, 30, 15, 123); });
    // An order of an earlier run holds the procedure ID the clock gives now.
    Order stored = orderOf("P1", "A1", "SPS-OLD");
    stored.procedureId = "243583015123";
    ASSERT_TRUE(insert("J1", stored));

    Order order = orderOf("P2", "A2", "");
    order.procedureId = "";
    // The new order's procedure ID is generated as 123, which the stored order holds. The next
    // pair, 125/126, is free and is written.
    ASSERT_TRUE(insert("J2", order));
    EXPECT_EQ(raw_->rows("SELECT r.procedure_id, s.procedure_step_id FROM scheduled_procedure_steps s "
                         "JOIN requested_procedures r ON s.requested_procedure_fk = r.p_id ORDER BY s.p_id"),
              (Rows{{"243583015123", "SPS-OLD"}, {"243583015125", "243583015126"}}));
}

// The caller passes a job that receives the values the written job carried, generated ones
// included.
TEST_F(JobStoreTest, TheCallerLearnsTheValuesTheJobWasWrittenWith) {
    Order order = orderOf("P1", "", "");
    order.procedureId = "";
    // The ID "unused" makes it visible whether the out-parameter was overwritten.
    Database::WorklistJob written("unused", settings_);
    ASSERT_TRUE(store_.insertJob(makeJob("J1", order), &written));
    EXPECT_EQ(written.getId(), "J1");
    // The accession number and IDs are generated, so the expected row reads them back from the job
    // that was handed out.
    EXPECT_EQ(raw_->rows(jobRows),
              (Rows{{"P1", WorklistJobStore::getAttributeValue(written.imagingServiceRequest(), "accession_number"), "",
                     WorklistJobStore::getAttributeValue(written.requestedProcedure(), "procedure_id"),
                     WorklistJobStore::getAttributeValue(written.scheduledProcedureStep(), "procedure_step_id"),
                     "CT head plain"}}));
    EXPECT_FALSE(written.generatedProcedureStepId().empty());

    // A job that is not written leaves it as it was.
    order.patientName = "";
    Database::WorklistJob untouched("unused", settings_);
    // The refused job leaves the out-parameter as it was, including its ID.
    EXPECT_FALSE(store_.insertJob(makeJob("J2", order), &untouched));
    EXPECT_EQ(untouched.getId(), "unused");
}

// The time-stamp form of accession numbers with a prefix gives the time of
// day only, so a number of an earlier day comes round again.
TEST_F(JobStoreTest, AGeneratedAccessionNumberThatIsStoredIsDrawnAgain) {
    // The configuration's own source, at 12:00:00.000 on a clock that moves
    // 100 microseconds per reading.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto noon = testing_support::localTime(2024, 3, 5, 12, 0, 0, 0);
    platform::ScopedClock clock([ticks, noon] { return noon + std::chrono::microseconds(100 * (*ticks)++); });
    tinyxml2::XMLDocument document;
    // Configures Timestamp accession numbers with prefix "ACC", drawn from the configuration's own
    // source.
    document.Parse(R"(<DICOM accNoSuffixType="Timestamp" accNoPrefix="ACC"/>)");
    Config::DicomSettings dicom(document.FirstChildElement());
    dicom.read();
    // The fixture settings get the configuration's source before a new store is built with them.
    settings_.createAccessionNumber = [&dicom] { return dicom.createAccessionNumber(); };
    WorklistJobStore store(source_.get(), settings_);

    // The order of the day before at the same time.
    ASSERT_TRUE(insert("J1", orderOf("P1", "ACC120000000", "SPS1")));
    log_->clear();
    // The first number drawn is stored, so the store draws again and logs both numbers.
    ASSERT_TRUE(store.insertJob(makeJob("J2", orderOf("P2", "", "SPS2"))));
    EXPECT_TRUE(log_->hasLine(
        "WARN", "<J2> The generated accession number ACC120000000 is stored already; the job gets ACC120000001"));
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P1", "ACC120000000", "", "RP-SPS1", "SPS1", "CT head plain"},
                                         {"P2", "ACC120000001", "", "RP-SPS2", "SPS2", "CT head plain"}}));
}

// A source that always returns A1 cannot give a number that no stored order holds, so the job
// fails with both draws named and nothing written.
TEST_F(JobStoreTest, ASourceThatRepeatsAStoredAccessionNumberFailsTheJob) {
    ASSERT_TRUE(insert("J1", orderOf("P1", "A1", "SPS1")));
    settings_.createAccessionNumber = [] { return std::string("A1"); };
    WorklistJobStore store(source_.get(), settings_);
    EXPECT_FALSE(store.insertJob(makeJob("J2", orderOf("P2", "", "SPS2"))));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<J2> Cannot insert worklist job: Cannot draw an accession number that no stored order "
                              "holds: A1 is stored and the next one drawn is A1"));
    EXPECT_EQ(counts(), oneOrder);
}

// An accession number names one patient's request.
TEST_F(JobStoreTest, ANewOrderWithAnotherPatientsAccessionNumberIsRefused) {
    // One order of patient P1 with accession number A1.
    ASSERT_TRUE(insert("J1", orderOf("P1", "A1", "SPS1")));
    const Rows before = raw_->rows(jobRows);
    log_->clear();

    Order other = orderOf("P2", "A1", "SPS2");
    other.patientName = "Roe^Richard";
    // A new order naming A1 for patient P2 is refused before any write: P2 is not created, and
    // P1's rows and links stay as they were.
    EXPECT_FALSE(insert("J2", other));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<J2> Cannot insert worklist job: the accession number A1 belongs to patient P1, not to "
                              "patient P2"));
    EXPECT_EQ(writes(), Strings{});
    EXPECT_EQ(raw_->rows(jobRows), before);
    EXPECT_EQ(raw_->rows("SELECT patient_id, name_dicom FROM patients"), (Rows{{"P1", "Doe^John"}}));
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C1"}, {"C2"}}));

    // The same patient's order again is a re-sent order.
    EXPECT_TRUE(insert("J3", orderOf("P1", "A1", "SPS1")));
}

TEST_F(JobStoreTest, AChangeThatNamesAnotherPatientMovesTheRequestWithAWarning) {
    ASSERT_TRUE(insert("J1", orderOf("P1", "A1", "SPS1")));
    ASSERT_TRUE(insert("J2", orderOf("P2", "A2", "SPS2")));
    log_->clear();

    // An update may move a request to another stored patient, but it logs a warning naming both
    // patients.
    ASSERT_TRUE(store_.updateJob(makeJob("U1", orderOf("P2", "A1", "SPS1"))));
    EXPECT_TRUE(log_->hasLine("WARN", "<U1> The request with accession number A1 moves from patient P1 to patient P2"));
    EXPECT_TRUE(log_->hasLine("INFO", "<U1> Worklist job updated"));
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P2", "A1", "", "RP-SPS1", "SPS1", "CT head plain"},
                                         {"P2", "A2", "", "RP-SPS2", "SPS2", "CT head plain"}}));

    // A change of the request's own patient moves nothing.
    log_->clear();
    // The request already belongs to P2, so nothing moves and there is no warning.
    ASSERT_TRUE(store_.updateJob(makeJob("U2", orderOf("P2", "A1", "SPS1"))));
    EXPECT_FALSE(log_->contains("moves from patient"));
}

TEST_F(JobStoreTest, AChangeThatNamesAPatientNotStoredIsRefusedWithItsId) {
    ASSERT_TRUE(insert("J1", orderOf("P1", "A1", "SPS1")));
    const Rows before = raw_->rows(jobRows);
    log_->clear();

    // A change that names an unstored patient is refused with that patient's ID, rather than
    // failing on a NOT NULL constraint; nothing changes.
    EXPECT_FALSE(store_.updateJob(makeJob("U1", orderOf("P9", "A1", "SPS1"))));
    EXPECT_TRUE(log_->hasLine("ERROR", "<U1> Cannot update worklist job: the patient P9 is not stored"));
    EXPECT_FALSE(log_->contains("NOT NULL"));
    EXPECT_EQ(raw_->rows(jobRows), before);
    EXPECT_EQ(count("patients"), 1);
}

// Two orders of different patients, each with a visit without admission ID
// (an empty value from a rule, or no rule at all).
struct VisitCase {
    const char* name;
    std::optional<std::string> admissionId;
};

// Lets gtest print the case by its name.
void PrintTo(const VisitCase& c, std::ostream* out) { *out << c.name; }

class VisitWithoutAdmissionId : public JobStoreTest, public ::testing::WithParamInterface<VisitCase> {};

// Without an admission ID, the second order's visit is not matched to the first's, so each order
// keeps its own visit with its own institution and location.
TEST_P(VisitWithoutAdmissionId, EachOrderKeepsItsOwnVisit) {
    const char* const visitsOfPatients =
        "SELECT p.patient_id, v.institution_name, v.current_patient_location FROM requested_procedures r "
        "JOIN imaging_service_requests i ON r.imaging_service_request_fk = i.p_id "
        "JOIN patients p ON i.patient_fk = p.p_id JOIN visits v ON r.visit_fk = v.p_id ORDER BY p.patient_id";
    Order first = orderOf("P1", "A1", "SPS1");
    first.admissionId = GetParam().admissionId;
    Order second = orderOf("P2", "A2", "SPS2");
    second.admissionId = GetParam().admissionId;
    second.institution = "South Clinic";
    second.location = "Ward 2";
    ASSERT_TRUE(insert("J1", first));
    ASSERT_TRUE(insert("J2", second));
    const Rows expected = {{"P1", "North Clinic", "Ward 1"}, {"P2", "South Clinic", "Ward 2"}};
    EXPECT_EQ(raw_->rows(visitsOfPatients), expected);

    // An update has no key to find the visit by: the links stay as they are.
    second.location = "Ward 9";
    second.stepDescription = "changed";
    // The update changes the step description only; the visit links and the visit count stay as
    // they were.
    ASSERT_TRUE(store_.updateJob(makeJob("U2", second)));
    EXPECT_EQ(raw_->rows(visitsOfPatients), expected);
    EXPECT_EQ(count("visits"), 2);
}

// Runs the test once with an empty admission ID and once with none, naming each instance after its
// case.
INSTANTIATE_TEST_SUITE_P(JobStore, VisitWithoutAdmissionId,
                         ::testing::Values(VisitCase{"EmptyAdmissionId", std::string()},
                                           VisitCase{"NoAdmissionIdRule", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- update -------------------------------------------------------------------

TEST_F(JobStoreTest, UpdateChangesTheStepAndReplacesItsCodeLinks) {
    // The fixture's default order, with step SPS1, codes C1 and C2, and station and location
    // values.
    ASSERT_TRUE(insert("J1", Order{}));
    log_->clear();

    // An order change that carries the step's new description and codes only.
    WorklistJob update = newJob("U1");
    // The update carries only the patient ID, the step ID, a new description and one new code.
    ASSERT_TRUE(update.insertAttribute(noSequence, DCM_PatientID, "P1"));
    ASSERT_TRUE(update.insertAttribute(stepSequence, DCM_ScheduledProcedureStepID, "SPS1"));
    ASSERT_TRUE(update.insertAttribute(stepSequence, DCM_ScheduledProcedureStepDescription, "CT head contrast"));
    ASSERT_TRUE(update.insertAttribute(DCM_ScheduledProtocolCodeSequence, DCM_CodeValue, "C3"));
    ASSERT_TRUE(update.insertAttribute(DCM_ScheduledProtocolCodeSequence, DCM_CodingSchemeDesignator, "LOCAL"));
    ASSERT_TRUE(store_.updateJob(update));

    // Only the tables the update carries values for are written. The new code is inserted first,
    // and the step's links are deleted and replaced.
    EXPECT_EQ(writes(), (Strings{"INSERT protocol_codes", "UPDATE patients", "UPDATE scheduled_procedure_steps",
                                 "DELETE sps_has_protocol_codes", "INSERT sps_has_protocol_codes"}));
    EXPECT_TRUE(log_->hasLine("INFO", "<U1> Updating worklist job..."));
    EXPECT_TRUE(log_->hasLine("INFO", "<U1> Worklist job updated"));
    // Columns the update does not carry keep their stored values.
    EXPECT_EQ(raw_->rows("SELECT description, location, stationaetitle, start_time FROM scheduled_procedure_steps"),
              (Rows{{"CT head contrast", "Room 1", "CT1", "083000.000000"}}));
    EXPECT_EQ(raw_->rows("SELECT name_dicom, birthdate FROM patients"), (Rows{{"Doe^John", "19700101"}}));
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C3"}}));
    // The old codes C1 and C2 stay in protocol_codes after losing their links, which brings the
    // total to three.
    EXPECT_EQ(count("protocol_codes"), 3);
}

TEST_F(JobStoreTest, PatientUpdateRunsOneStatement) {
    ASSERT_TRUE(insert("J1", Order{}));
    log_->clear();
    WorklistJob update = newJob("A08");
    ASSERT_TRUE(update.insertAttribute(noSequence, DCM_PatientID, "P1"));
    ASSERT_TRUE(update.insertAttribute(noSequence, DCM_PatientName, "Doe^Jane"));
    ASSERT_TRUE(store_.updateJob(update));
    // A change that carries patient values only updates the patients row and nothing else.
    EXPECT_EQ(writes(), Strings{"UPDATE patients"});
    EXPECT_EQ(raw_->rows("SELECT name_dicom, birthdate FROM patients"), (Rows{{"Doe^Jane", "19700101"}}));
    EXPECT_EQ(counts(), oneOrder);
}

// An update whose step has no codes removes all of its links and keeps the codes themselves.
TEST_F(JobStoreTest, UpdateOfAStepWithoutCodesRemovesItsLinks) {
    ASSERT_TRUE(insert("J1", Order{}));
    Order order;
    order.protocolCodes.clear();
    ASSERT_TRUE(store_.updateJob(makeJob("U1", order)));
    EXPECT_EQ(count("sps_has_protocol_codes"), 0);
    EXPECT_EQ(count("protocol_codes"), 2);
}

// Updating an order whose rows are not stored is not a failure: the store warns, reports success
// and writes nothing.
TEST_F(JobStoreTest, UpdateOfRowsThatAreNotStoredChangesNothing) {
    EXPECT_TRUE(store_.updateJob(makeJob("U1", Order{})));
    EXPECT_TRUE(log_->hasLine("WARN", "<U1> Not enough data to update worklist job"));
    EXPECT_TRUE(log_->hasLine("INFO", "<U1> Worklist job updated"));
    EXPECT_EQ(counts(), empty);
}

// --- delete -------------------------------------------------------------------

TEST_F(JobStoreTest, CancelRemovesTheOrderAndWhatIsLeftWithoutIt) {
    // Setup: P1 has orders A1 and A2, P2 has A3 at South Clinic, and P3 has A4 with no visit at
    // all.
    Order noVisit = orderOf("P3", "A4", "SPS4");
    // Without admission ID, institution or location the order gets no visit row, which jobRows
    // shows as "<no visit>".
    noVisit.admissionId = noVisit.institution = noVisit.location = std::nullopt;
    Order third = orderOf("P2", "A3", "SPS3");
    third.institution = "South Clinic";
    for (const auto& [id, order] : {std::pair{"J1", orderOf("P1", "A1", "SPS1")},
                                    std::pair{"J2", orderOf("P1", "A2", "SPS2")}, std::pair{"J3", third},
                                    std::pair{"J4", noVisit}}) {
        ASSERT_TRUE(insert(id, order));
    }
    // A performed step and an HL7 order of the request that goes.
    raw_->exec(
        "INSERT INTO performed_procedure_steps (sop_instance_uid) VALUES ('1.2.3');"
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) "
        "  SELECT '1.2.3', p_id FROM scheduled_procedure_steps WHERE procedure_step_id = 'SPS3';"
        "INSERT INTO hl7_msh (message_controle_id) VALUES ('M1');"
        "INSERT INTO hl7_orders (isr_fk, hl7_msh_fk) "
        "  SELECT p_id, 1 FROM imaging_service_requests WHERE accession_number = 'A3';");
    log_->clear();

    // Cancelling A3 removes its step, procedure, request and visit, and patient P2, who has no
    // other order. It also removes the rows linking to the step and the request, while the
    // performed step itself stays.
    ASSERT_TRUE(store_.deleteJob(makeJob("C1", third)));
    EXPECT_TRUE(log_->hasLine("INFO", "<C1> Deleting worklist job..."));
    EXPECT_TRUE(log_->hasLine("INFO", "<C1> Worklist job deleted"));
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P1", "A1", "", "RP-SPS1", "SPS1", "CT head plain"},
                                         {"P1", "A2", "", "RP-SPS2", "SPS2", "CT head plain"},
                                         {"P3", "A4", "<no visit>", "RP-SPS4", "SPS4", "CT head plain"}}));
    EXPECT_EQ(raw_->rows("SELECT patient_id FROM patients ORDER BY p_id"), (Rows{{"P1"}, {"P3"}}));
    EXPECT_EQ(raw_->rows("SELECT institution_name FROM visits"), (Rows{{"North Clinic"}, {"North Clinic"}}));
    // Three steps remain, each with two links, giving six; the codes are not removed.
    EXPECT_EQ(count("sps_has_protocol_codes"), 6);
    EXPECT_EQ(count("protocol_codes"), 2);
    EXPECT_EQ(count("performed_procedure_steps"), 1);
    EXPECT_EQ(count("pps_has_sps"), 0);
    EXPECT_EQ(count("hl7_orders"), 0);

    // The patient's other order keeps the patient.
    ASSERT_TRUE(store_.deleteJob(makeJob("C2", orderOf("P1", "A1", "SPS1"))));
    EXPECT_EQ(raw_->rows("SELECT patient_id FROM patients ORDER BY p_id"), (Rows{{"P1"}, {"P3"}}));
    EXPECT_EQ(raw_->rows("SELECT accession_number FROM imaging_service_requests ORDER BY p_id"),
              (Rows{{"A2"}, {"A4"}}));
    EXPECT_EQ(count("visits"), 1);
}

// Two steps of one procedure: the second order copies the first, procedure ID RP-SPS1 included,
// and changes only the step ID.
TEST_F(JobStoreTest, CancelOfOneOfTwoStepsKeepsTheirProcedure) {
    Order first = orderOf("P1", "A1", "SPS1");
    Order second = first;
    second.stepId = "SPS2";
    ASSERT_TRUE(insert("J1", first));
    ASSERT_TRUE(insert("J2", second));
    // Cancelling the first step keeps the procedure and request, since SPS2 still refers to them.
    ASSERT_TRUE(store_.deleteJob(makeJob("C1", first)));
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P1", "A1", "", "RP-SPS1", "SPS2", "CT head plain"}}));
    EXPECT_EQ(raw_->rows(linkedCodes("SPS2")), (Rows{{"C1"}, {"C2"}}));
    EXPECT_EQ(count("sps_has_protocol_codes"), 2);
}

// A cancel without a step ID fails with a warning before the database is opened.
TEST_F(JobStoreTest, CancelThatNamesNoStoredStep) {
    ASSERT_TRUE(insert("J1", Order{}));
    log_->clear();

    Order noStep;
    noStep.stepId = "";
    EXPECT_FALSE(store_.deleteJob(makeJob("C1", noStep)));
    EXPECT_TRUE(log_->hasLine("WARN", "<C1> Cannot delete worklist job: No Scheduled Procedure Step ID available"));
    EXPECT_FALSE(log_->contains("Database opened"));

    Order unknown;
    unknown.stepId = "SPS9";
    // An unknown step ID is not a failure: the cancel returns true, logs a warning and deletes
    // nothing.
    EXPECT_TRUE(store_.deleteJob(makeJob("C2", unknown)));
    EXPECT_TRUE(log_->hasLine(
        "WARN", "<C2> Cannot delete worklist job: no dataset found where scheduled procedure step id is SPS9"));
    EXPECT_FALSE(log_->contains("Worklist job deleted"));
    EXPECT_EQ(counts(), oneOrder);
}

TEST_F(JobStoreTest, CancelOnALockedDatabaseFailsAndKeepsTheStep) {
    ASSERT_TRUE(insert("J1", Order{}));
    // A separate source, made with the fixture's impatient() option, for the locked database.
    auto source = makeSource("locked", database_test::impatient());
    WorklistJobStore store(source.get(), settings_);
    // The exclusive transaction on the second connection holds the lock while the cancel runs.
    raw_->exec("BEGIN EXCLUSIVE;");
    EXPECT_FALSE(store.deleteJob(makeJob("C1", Order{})));
    raw_->exec("COMMIT;");
    // The lock error is logged, the store's source is closed again and the step is kept.
    EXPECT_TRUE(log_->hasLine("ERROR", "<C1> Cannot delete worklist job: database is locked"));
    EXPECT_FALSE(source->isOpen());
    EXPECT_EQ(counts(), oneOrder);
}

TEST_F(JobStoreTest, CancelWhoseCleanUpFailsChangesNothing) {
    ASSERT_TRUE(insert("J1", Order{}));
    // The trigger aborts the patient delete that follows the step and request deletes.
    raw_->exec("CREATE TRIGGER keep_patients BEFORE DELETE ON patients BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_FALSE(store_.deleteJob(makeJob("C1", Order{})));
    EXPECT_TRUE(log_->hasLine("ERROR", "<C1> Cannot delete worklist job: kept"));
    // The whole cancel is rolled back, so every table keeps its row.
    EXPECT_EQ(counts(), oneOrder);
}

// A caller that handles many jobs keeps one connection: every operation
// commits on it and leaves it open, also after a failure.
TEST_F(JobStoreTest, ADataSourceTheCallerHoldsOpenStaysOpen) {
    // The caller opens the source itself.
    ASSERT_TRUE(source_->open(false).good());
    Order other = orderOf("P2", "A2", "SPS2");
    // Each operation is expected to succeed, except the third: a refused insert, because A2
    // belongs to P2, that counts as passing when it returns false. The merge renames P1 to P4, who
    // is not stored.
    const std::pair<std::function<bool()>, const char*> operations[] = {
        {[&] { return insert("J1", Order{}); }, "insert"},
        {[&] { return insert("J2", other); }, "second insert"},
        {[&] { return !insert("J3", orderOf("P3", "A2", "SPS3")); }, "refused insert"},
        {[&] { return store_.updateJob(makeJob("U1", Order{})); }, "update"},
        {[&] { return store_.deleteJob(makeJob("C1", other)); }, "cancel"},
        {[&] { return store_.mergePatients("P1", "P4"); }, "merge"},
    };
    for (const auto& [operation, name] : operations) {
        EXPECT_TRUE(operation()) << name;
        EXPECT_TRUE(source_->isOpen()) << name;
    }
    // Committed, as another connection sees it.
    EXPECT_EQ(raw_->rows(jobRows), (Rows{{"P4", "A1", "", "RP1", "SPS1", "CT head plain"}}));
    EXPECT_EQ(count("patients"), 1);
}

// --- merge --------------------------------------------------------------------

struct MergeCase {
    // Each field is one expected outcome. merged is the return value, and opensDatabase is whether
    // "Database opened" is logged.
    const char* name;
    std::string oldId;
    std::string newId;
    bool merged;
    bool opensDatabase;
    Rows patients;  // patient_id of every patients row
    Rows owners;    // each request's accession number with its patient's ID
    std::vector<std::pair<std::string, std::string>> lines;  // level, text
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

// The patients and request owners after seed(), for the cases that change nothing.
const Rows storedPatients = {{"P1"}, {"P2"}, {"O'1"}};
const Rows storedOwners = {{"A1", "P1"}, {"A2", "P2"}, {"A3", "O'1"}};
const std::pair<std::string, std::string> checkQueries{
    "WARN", "Patient merge failed: Check executed queries for troubleshooting"};

// Cases: BothStored moves P1's request to P2 and removes P1. OnlyTheOldOneStored renames O'1 to
// N'1, quotes included. OldOneUnknown fails after opening the database. Identical or empty IDs are
// refused without opening it.
const MergeCase mergeCases[] = {
    {"BothStored", "P1", "P2", true, true, {{"P2"}, {"O'1"}}, {{"A1", "P2"}, {"A2", "P2"}, {"A3", "O'1"}},
     {{"INFO", "Merging patients..."}, {"INFO", "Patients merged"}}},
    {"OnlyTheOldOneStored", "O'1", "N'1", true, true, {{"P1"}, {"P2"}, {"N'1"}},
     {{"A1", "P1"}, {"A2", "P2"}, {"A3", "N'1"}}, {{"INFO", "Patients merged"}}},
    {"OldOneUnknown", "P9", "P1", false, true, storedPatients, storedOwners,
     {{"WARN", "Patient merge failed: the patient dataset identified by the old patient id 'P9' does not exist"},
      checkQueries}},
    {"IdenticalIds", "P1", "P1", false, false, storedPatients, storedOwners,
     {{"WARN", "Patient merge failed: old and new patient id are identical"}}},
    {"OldIdMissing", "", "P1", false, false, storedPatients, storedOwners,
     {{"INFO", "Merging patients..."}, {"WARN", "Patient merge failed: patient identifier missing"}}},
    {"NewIdMissing", "P1", "", false, false, storedPatients, storedOwners,
     {{"WARN", "Patient merge failed: patient identifier missing"}}},
};

// Three patients with one order each.
class MergeTest : public JobStoreTest {
protected:
    // Three patients, P1, P2 and O'1, each with one order; the log is cleared so that only merge
    // lines remain.
    void seed() {
        ASSERT_TRUE(insert("J1", orderOf("P1", "A1", "SPS1")));
        ASSERT_TRUE(insert("J2", orderOf("P2", "A2", "SPS2")));
        ASSERT_TRUE(insert("J3", orderOf("O'1", "A3", "SPS3")));
        log_->clear();
    }

    Rows patients() { return raw_->rows("SELECT patient_id FROM patients ORDER BY p_id"); }
    Rows owners() {
        return raw_->rows(
            "SELECT i.accession_number, p.patient_id FROM imaging_service_requests i "
            "JOIN patients p ON i.patient_fk = p.p_id ORDER BY i.p_id");
    }
};

class MergePatients : public MergeTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergePatients, MovesTheRequestsOrRenamesThePatient) {
    const MergeCase& c = GetParam();
    seed();
    EXPECT_EQ(store_.mergePatients(c.oldId, c.newId), c.merged);
    EXPECT_EQ(patients(), c.patients);
    EXPECT_EQ(owners(), c.owners);
    // Only the listed lines are required; other lines may also appear.
    for (const auto& [level, text] : c.lines) EXPECT_TRUE(log_->hasLine(level, text)) << text;
    if (c.merged) {
        EXPECT_FALSE(log_->contains("Patient merge failed"));
    }
    // The troubleshooting warning may appear only where it is the case's last expected line.
    if (c.lines.back() != checkQueries) {
        EXPECT_FALSE(log_->contains(checkQueries.second));
    }
    EXPECT_EQ(log_->contains("Database opened"), c.opensDatabase);
    // A merge never removes steps, whatever its outcome.
    EXPECT_EQ(count("scheduled_procedure_steps"), 3);
}

INSTANTIATE_TEST_SUITE_P(JobStore, MergePatients, ::testing::ValuesIn(mergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The delete of the old patient aborts, so the merge is rolled back whole: the requests stay with
// their owners.
TEST_F(MergeTest, MergeWhoseDeleteFailsChangesNothing) {
    seed();
    raw_->exec("CREATE TRIGGER keep_patients BEFORE DELETE ON patients BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_FALSE(store_.mergePatients("P1", "P2"));
    EXPECT_TRUE(log_->hasLine(checkQueries.first, checkQueries.second));
    EXPECT_EQ(patients(), storedPatients);
    EXPECT_EQ(owners(), storedOwners);
}

// --- failures of the database ---------------------------------------------------

TEST_F(JobStoreTest, EveryOperationFailsWhenTheDatabaseCannotBeOpened) {
    // The directory does not exist, so opening the file fails.
    Database::wlDatasourceSqlite missing("store", dir_ / "missing" / "worklist.db");
    WorklistJobStore store(&missing, settings_);
    const std::pair<std::function<bool()>, const char*> cases[] = {
        {[&] { return store.insertJob(makeJob("J1", Order{})); },
         "<J1> Cannot insert worklist job: database access failed"},
        {[&] { return store.updateJob(makeJob("J1", Order{})); },
         "<J1> Cannot update worklist job: database access failed"},
        {[&] { return store.deleteJob(makeJob("J1", Order{})); },
         "<J1> Cannot delete worklist job: database access failed"},
        {[&] { return store.mergePatients("P1", "P2"); }, "Patient merge failed: database access failed"},
    };
    // Each operation returns false and logs its own "database access failed" line.
    for (const auto& [operation, line] : cases) {
        EXPECT_FALSE(operation()) << line;
        EXPECT_TRUE(log_->hasLine("ERROR", line)) << line;
    }
}

// A data source on the real file whose queries that begin with a given text
// fail, as a query fails on a damaged or unreadable file; the protocol-code
// look-up fails for the text "protocol codes".
class FaultyDatasource final : public Database::wlDatasource {
public:
    // Takes ownership of the real source and the text that marks the failing queries.
    FaultyDatasource(std::unique_ptr<Database::wlDatasourceSqlite> inner, std::string failing)
        : wlDatasource("faulty"), inner_(std::move(inner)), failing_(std::move(failing)) {}

    OFCondition open(bool readOnly) override { return inner_->open(readOnly); }
    bool isOpen() const override { return inner_->isOpen(); }
    bool inTransaction() const override { return inner_->inTransaction(); }
    OFCondition close() override { return inner_->close(); }
    OFCondition query(const std::string& sql, std::vector<Database::ResultRow>& rows) override {
        // A query passes through unless its SQL begins with failing_.
        if (sql.rfind(failing_, 0) != 0) return inner_->query(sql, rows);
        // A failing query returns QueryFailed with no rows, so the store must tell a failure apart
        // from an empty result.
        rows.clear();
        stdext::getLog().error("<faulty>: the query fails");
        return stdext::makeCondition(Database::DatasourceError::QueryFailed);
    }
    OFCondition beginTransaction() override { return inner_->beginTransaction(); }
    OFCondition commitTransaction() override { return inner_->commitTransaction(); }
    OFCondition rollbackTransaction() override { return inner_->rollbackTransaction(); }
    OFCondition updateDatabaseSchema() override { return inner_->updateDatabaseSchema(); }
    std::string produceInsertStatement(const Database::Relation& record, const std::string& where) override {
        return inner_->produceInsertStatement(record, where);
    }
    std::string produceUpdateStatement(const Database::Relation& record, const std::string& where) override {
        return inner_->produceUpdateStatement(record, where);
    }
    std::string produceDeleteStatement(const std::string& table, const std::string& where) override {
        return inner_->produceDeleteStatement(table, where);
    }
    std::string produceSelectStatement(const Database::Relation& record, const std::string& where) override {
        return inner_->produceSelectStatement(record, where);
    }
    std::string getProtocolCodeId(const Database::Relation& code) override {
        // The protocol-code look-up is not an SQL text here. With failing_ set to "protocol codes"
        // it returns an empty key instead of calling the real source.
        return failing_ == "protocol codes" ? std::string() : inner_->getProtocolCodeId(code);
    }
    std::list<std::string> getScheduledProcedureStepIds(const std::string& stepId,
                                                         const std::string& procedureId) override {
        return inner_->getScheduledProcedureStepIds(stepId, procedureId);
    }
    bool performedProcedureStepExists(const std::string& uid) override {
        return inner_->performedProcedureStepExists(uid);
    }

private:
    std::unique_ptr<Database::wlDatasourceSqlite> inner_;
    const std::string failing_;
};

// One look-up that fails: its name, the query prefix that fails, the operation to run, and the log
// text and level expected.
struct LookUpFailure {
    const char* name;
    const char* failing;  // the start of the query that fails
    std::function<bool(WorklistJobStore&)> operation;
    const char* line;  // level, text
    const char* level;
};

void PrintTo(const LookUpFailure& c, std::ostream* out) { *out << c.name; }

// The order of the seeded patient, with new request and step IDs.
Order newOrderOfP1() {
    // Patient P1 is stored, so this order finds P1 but brings a new request A2, a new step SPS2
    // and a new name.
    Order order = orderOf("P1", "A2", "SPS2");
    order.patientName = "Doe^Jane";
    return order;
}

// Each case makes one look-up fail. For example, InsertChecksAGeneratedId empties the procedure
// ID, so the store must check a generated one with a SELECT on requested_procedures, and that
// query fails.
const LookUpFailure lookUpFailures[] = {
    {"InsertFindsThePatient", "SELECT p_id FROM patients",
     [](WorklistJobStore& store) { return store.insertJob(makeJob("J2", newOrderOfP1())); },
     "<J2> Cannot insert worklist job: query failed", "ERROR"},
    {"InsertChecksAGeneratedId", "SELECT p_id FROM requested_procedures",
     [](WorklistJobStore& store) {
         Order order = newOrderOfP1();
         order.procedureId = "";
         return store.insertJob(makeJob("J2", order));
     },
     "<J2> Cannot insert worklist job: query failed", "ERROR"},
    {"InsertChecksAGeneratedAccessionNumber", "SELECT p_id FROM imaging_service_requests",
     [](WorklistJobStore& store) {
         Order order = newOrderOfP1();
         order.accessionNumber = "";
         return store.insertJob(makeJob("J2", order));
     },
     "<J2> Cannot insert worklist job: query failed", "ERROR"},
    {"InsertFindsTheOwnerOfTheAccessionNumber", "SELECT patients.patient_id FROM imaging_service_requests",
     [](WorklistJobStore& store) { return store.insertJob(makeJob("J2", newOrderOfP1())); },
     "<J2> Cannot insert worklist job: query failed", "ERROR"},
    {"UpdateFindsTheOwnerOfTheAccessionNumber", "SELECT patients.patient_id FROM imaging_service_requests",
     [](WorklistJobStore& store) { return store.updateJob(makeJob("J2", Order{})); },
     "<J2> Cannot update worklist job: query failed", "ERROR"},
    {"InsertLinksAProtocolCode", "protocol codes",
     [](WorklistJobStore& store) { return store.insertJob(makeJob("J2", newOrderOfP1())); },
     "<J2> Cannot insert worklist job: query failed", "ERROR"},
    {"UpdateFindsTheStep", "SELECT p_id FROM scheduled_procedure_steps",
     [](WorklistJobStore& store) {
         Order order;
         order.stepDescription = "changed";
         return store.updateJob(makeJob("J2", order));
     },
     "<J2> Cannot update worklist job: query failed", "ERROR"},
    {"DeleteFindsTheStep", "SELECT p_id FROM scheduled_procedure_steps",
     [](WorklistJobStore& store) { return store.deleteJob(makeJob("J2", Order{})); },
     "<J2> Cannot delete worklist job: query failed", "ERROR"},
    {"MergeFindsThePatient", "SELECT p_id FROM patients",
     [](WorklistJobStore& store) { return store.mergePatients("P1", "P2"); },
     "Patient merge failed: Check executed queries for troubleshooting", "WARN"},
};

class FailedLookUp : public JobStoreTest, public ::testing::WithParamInterface<LookUpFailure> {};

// A failed look-up must fail the operation and must never be taken to mean the row is absent.
TEST_P(FailedLookUp, FailsTheOperationAndNeverCountsAsNoRow) {
    const LookUpFailure& c = GetParam();
    ASSERT_TRUE(insert("J1", Order{}));
    const Rows before = raw_->rows(jobRows);
    log_->clear();

    // Wraps a new source on the fixture's file; the seeded order is already stored through the
    // fixture.
    FaultyDatasource source(makeSource(), c.failing);
    WorklistJobStore store(&source, settings_);
    EXPECT_FALSE(c.operation(store));
    EXPECT_TRUE(log_->hasLine(c.level, c.line));
    // The source the store opened is closed again after the failure.
    EXPECT_FALSE(source.isOpen());
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(raw_->rows(jobRows), before);
    EXPECT_EQ(raw_->rows(linkedCodes("SPS1")), (Rows{{"C1"}, {"C2"}}));
    // "does not exist" is what the store reports for a row that is really missing, so it must not
    // appear for a query that failed.
    EXPECT_FALSE(log_->contains("does not exist"));
}

INSTANTIATE_TEST_SUITE_P(JobStore, FailedLookUp, ::testing::ValuesIn(lookUpFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
