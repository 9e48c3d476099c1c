/*
 * Tests how a WorklistJob fills in missing values and how it keeps its generated IDs clear of
 * stored ones, along with the TimeBasedId text and the generator that hands those IDs out. Each
 * fixture test fixes the clock with ScopedClock at one local instant and builds a job with newJob.
 * It then calls setDefaults with the fixture's settings and reads the job's request, procedure and
 * step datasets through valueOf. makeGeneratedIdsUnique takes a callback that reports whether a
 * procedure ID and step ID pair is stored, and the tests check both the pairs asked and the values
 * the job keeps. Values handed to one job in a test are not handed to a later job in the same
 * test, so jobs drawn in turn show the shared progression.
 */
#include "database/DicomValueCheck.h"
#include "database/TimeBasedId.h"
#include "database/WorklistJob.h"

#include "JobTestSupport.h"

#include "platform/Clock.h"
#include "support/LocalTime.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using Database::TimeBasedId;
using Database::TimeBasedIdGenerator;
using Database::WorklistJob;
using database_test::JobTest;
using database_test::noSequence;
using database_test::rowsOf;
using database_test::stepSequence;
using database_test::valueOf;
using platform::ScopedClock;
using testing_support::localTime;
using database_test::Strings;


// Builds the subquery text a step's requested_procedure_fk is expected to hold for a given
// procedure ID; the IDs passed here contain no quote.
std::string procedureReference(const std::string& procedureId) {
    return "(SELECT p_id FROM requested_procedures WHERE procedure_id = '" + procedureId + "')";
}

// --- the time-based ID ----------------------------------------------------

TEST(TimeBasedIdText, IsDateAndTimeNumberWithoutLeadingZeros) {
    // One instant with the procedure ID and step ID text expected from it.
    struct Case {
        platform::TimePoint at;
        const char* procedureId;
        const char* procedureStepId;
    };
    // Worked example: 2024-03-05 08:30:15.123 gives "24", month "3", day "5", then the time of day
    // as one number, 8*10^7 + 30*10^5 + 15*10^3 + 123 = 83015123. The step ID is that number plus
    // one. At 23:59:59.999 the plus one gives 235960000, which is no valid time. Midnight gives
    // number 0, so the text is "24110". The year keeps two digits, as "05" shows.
    const Case cases[] = {
        {localTime(2024, 3, 5, 8, 30, 15, 123), "243583015123", "243583015124"},
        {localTime(2024, 12, 31, 23, 59, 59, 999), "241231235959999", "241231235960000"},
        {localTime(2024, 1, 1, 0, 0, 0, 0), "24110", "24111"},
        {localTime(2005, 1, 1, 0, 0, 1, 0), "05111000", "05111001"},
        // The text alone is ambiguous: two instants ten days apart.
        {localTime(2024, 1, 1, 18, 30, 15, 123), "2411183015123", "2411183015124"},
        {localTime(2024, 1, 11, 8, 30, 15, 123), "2411183015123", "2411183015124"},
    };
    for (const Case& c : cases) {
        // The ID comes from the instant converted to local time, so localTime and toLocalTime must
        // agree on the zone.
        const TimeBasedId id = TimeBasedId::at(platform::toLocalTime(c.at));
        EXPECT_EQ(id.procedureId(), c.procedureId);
        EXPECT_EQ(id.procedureStepId(), c.procedureStepId);
    }
}

// TimeBasedId here takes year, month, day and the time-of-day number directly, without a clock.
TEST(TimeBasedIdGeneratorTest, HandsOutEveryValueAndItsStepNumberOnce) {
    const TimeBasedId morning{2024, 3, 5, 83015123};
    const TimeBasedId earlier{2024, 3, 5, 83015000};
    const TimeBasedId lastYear{2023, 12, 31, 235959999};
    const TimeBasedId later{2024, 3, 5, 90000000};
    const TimeBasedId nextDay{2024, 3, 6, 1000};
    TimeBasedIdGenerator generator;

    // Each pair is a candidate and what issue returns. Trace: morning is free and issued as 123.
    // Morning again needs a new value: 124 is 123's step number, so the generator issues 125.
    // Candidate 126 is 125's step number, so it gets 127. earlier and lastYear both sort before
    // the last issued value, so each gets the next free pair, 129 and then 131. later and nextDay
    // sort after, so each is issued as given. nextDay wins by its date despite its smaller number.
    const std::pair<TimeBasedId, TimeBasedId> cases[] = {
        {morning, morning},
        {morning, {2024, 3, 5, 83015125}},                  // the same millisecond
        {{2024, 3, 5, 83015126}, {2024, 3, 5, 83015127}},  // the step number of the one before
        {earlier, {2024, 3, 5, 83015129}},                  // the clock went back
        {lastYear, {2024, 3, 5, 83015131}},                 // ordered by date first
        {later, later},
        {nextDay, nextDay},
    };
    for (const auto& [candidate, issued] : cases) {
        EXPECT_EQ(generator.issue(candidate).procedureId(), issued.procedureId());
    }
    // After reset the generator no longer remembers what it issued, so morning is handed out again
    // unchanged.
    generator.reset();
    EXPECT_EQ(generator.issue(morning).procedureId(), morning.procedureId());
}

// --- setDefaults ----------------------------------------------------------

TEST_F(JobTest, DefaultsOfAFixedInstant) {
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    // setDefaults reads the clock and draws from settings_, then fills every missing value.
    job.setDefaults(settings_);
    EXPECT_EQ(job.takeLastError(), "");

    const Database::Dataset& procedure = job.requestedProcedure();
    const Database::Dataset& step = job.scheduledProcedureStep();
    // The first accession number drawn from the fixture's source is ACC000000001.
    EXPECT_EQ(valueOf(job.imagingServiceRequest(), "accession_number"), "ACC000000001");
    // The procedure refers to its request by a subquery on the accession number, not by a stored
    // key.
    EXPECT_EQ(valueOf(procedure, "imaging_service_request_fk"),
              "(SELECT p_id FROM imaging_service_requests WHERE accession_number = 'ACC000000001')");
    const std::string uid = valueOf(procedure, "study_instance_uid");
    // The UID's value is only checked against the DICOM rules for the tag, because its digits
    // differ from run to run.
    EXPECT_TRUE(Database::checkDicomValue(DcmTag(DCM_StudyInstanceUID), uid).good()) << uid;
    EXPECT_EQ(valueOf(procedure, "procedure_id"), "243583015123");
    EXPECT_EQ(valueOf(step, "requested_procedure_fk"), procedureReference("243583015123"));
    EXPECT_EQ(valueOf(step, "start_date"), "20240305");
    // With the fixture's settings the start time is written to the second with a zeroed six-digit
    // fraction; the .123 milliseconds are dropped.
    EXPECT_EQ(valueOf(step, "start_time"), "083015.000000");
    EXPECT_EQ(valueOf(step, "procedure_step_id"), "243583015124");
    // The job records which IDs it made itself, which makeGeneratedIdsUnique later uses.
    EXPECT_EQ(job.generatedProcedureId(), "243583015123");
    EXPECT_EQ(job.generatedProcedureStepId(), "243583015124");

    // A second job in the same millisecond.
    WorklistJob second = newJob("J2");
    // The same instant again: the accession number moves on to 2, and 124 is the first job's step
    // number, so the procedure ID becomes 125 with step 126.
    second.setDefaults(settings_);
    EXPECT_EQ(valueOf(second.imagingServiceRequest(), "accession_number"), "ACC000000002");
    EXPECT_EQ(valueOf(second.requestedProcedure(), "procedure_id"), "243583015125");
    EXPECT_EQ(valueOf(second.scheduledProcedureStep(), "procedure_step_id"), "243583015126");
    EXPECT_NE(valueOf(second.requestedProcedure(), "study_instance_uid"), uid);
}

// With the settings selected by useSettings(false), the time is written as HHMMSS with no
// fraction.
TEST_F(JobTest, DefaultTimeAsGivenWithoutChecks) {
    useSettings(false);
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    job.setDefaults(settings_);
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "start_time"), "083015");
}

// The date, time and both IDs must all come from a single clock reading.
TEST_F(JobTest, DefaultsTakeOneClockReading) {
    // A clock that moves on by a millisecond at every reading, from the last
    // millisecond of a day: read apart, the date and the time or the IDs
    // would belong to different days.
    int readings = 0;
    // Each reading returns one millisecond more than the last, starting at 23:59:59.999 on 4
    // March.
    ScopedClock clock([&] { return localTime(2024, 3, 4, 23, 59, 59, 999) + std::chrono::milliseconds(readings++); });
    WorklistJob job = newJob("J1");
    job.setDefaults(settings_);
    const Database::Dataset& step = job.scheduledProcedureStep();
    EXPECT_EQ(valueOf(step, "start_date"), "20240304");
    EXPECT_EQ(valueOf(step, "start_time"), "235959.000000");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "procedure_id"), "2434235959999");
    EXPECT_EQ(valueOf(step, "procedure_step_id"), "2434235960000");
    // A second reading would have landed on 5 March; one reading gives date 20240304, time 235959,
    // procedure 2434235959999 and step 2434235960000.
    EXPECT_EQ(readings, 1);
}

// An attribute inserted with an empty value counts as missing, and so do the references built from
// it.
TEST_F(JobTest, EmptyValuesAreReplacedWithTheirReferences) {
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_AccessionNumber, ""));
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_RequestedProcedureID, ""));
    job.setDefaults(settings_);
    EXPECT_EQ(valueOf(job.imagingServiceRequest(), "accession_number"), "ACC000000001");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "imaging_service_request_fk"),
              "(SELECT p_id FROM imaging_service_requests WHERE accession_number = 'ACC000000001')");
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "requested_procedure_fk"), procedureReference("243583015123"));
}

// Every value setDefaults could supply is already present.
TEST_F(JobTest, JobWithAllDefaultValuesIsNotChanged) {
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_AccessionNumber, "A1"));
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_StudyInstanceUID, "1.2.3"));
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_RequestedProcedureID, "RP1"));
    ASSERT_TRUE(job.insertAttribute(stepSequence, DCM_ScheduledProcedureStepStartDate, "20240101"));
    ASSERT_TRUE(job.insertAttribute(stepSequence, DCM_ScheduledProcedureStepStartTime, "0800"));
    ASSERT_TRUE(job.insertAttribute(stepSequence, DCM_ScheduledProcedureStepID, "SPS1"));
    // rowsOf captures the job's rows so that any change made by setDefaults shows as a difference.
    const Strings before = rowsOf(job);
    job.setDefaults(settings_);
    EXPECT_EQ(rowsOf(job), before);
    EXPECT_EQ(job.generatedProcedureId(), "");
    EXPECT_EQ(job.generatedProcedureStepId(), "");
    // No accession number was drawn.
    EXPECT_EQ(settings_.createAccessionNumber(), "ACC000000001");
}

// These settings have only a UID source, and it returns an empty string; any other source is left
// as default-constructed.
TEST_F(JobTest, ValuesWithoutASourceStayMissing) {
    Database::JobSettings withoutSources;
    withoutSources.createUID = [] { return std::string(); };
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_AccessionNumber, ""));
    job.setDefaults(withoutSources);
    // With nothing to draw from, the value stays unset, and so does the reference that would be
    // built from it.
    EXPECT_EQ(valueOf(job.imagingServiceRequest(), "accession_number"), "<none>");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "imaging_service_request_fk"), "<none>");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "study_instance_uid"), "<none>");
    EXPECT_EQ(job.generatedAccessionNumber(), "");
    // The job is left incomplete, and the error names each missing attribute with its keyword and
    // tag.
    EXPECT_FALSE(job.isComplete());
    const std::string missing = job.takeLastError();
    EXPECT_NE(missing.find("AccessionNumber(0008,0050)"), std::string::npos) << missing;
    EXPECT_NE(missing.find("StudyInstanceUID(0020,000d)"), std::string::npos) << missing;
}

// A given procedure ID is kept, while the step ID is still taken from the time-based ID's step
// number, 124.
TEST_F(JobTest, OnlyTheMissingIdIsGenerated) {
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_RequestedProcedureID, "RP1"));
    job.setDefaults(settings_);
    EXPECT_EQ(job.generatedProcedureId(), "");
    EXPECT_EQ(job.generatedProcedureStepId(), "243583015124");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "procedure_id"), "RP1");
}

// --- makeGeneratedIdsUnique -----------------------------------------------

TEST_F(JobTest, GeneratedIdsAdvanceUntilTheDatabaseHoldsNeither) {
    // Calling makeGeneratedIdsUnique after setDefaults checks the IDs the job generated.
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    job.setDefaults(settings_);

    std::vector<std::pair<std::string, std::string>> asked;
    // The callback records each pair it is asked about. The first pair, 123/124, is in use through
    // its procedure ID. The second, 125/126, is in use through its step ID. The third, 127/128, is
    // free.
    const bool unique = job.makeGeneratedIdsUnique([&](const std::string& procedureId, const std::string& stepId) {
        asked.emplace_back(procedureId, stepId);
        // Stored: one procedure of an earlier run, and a step of the next value.
        return procedureId == "243583015123" || stepId == "243583015126" ? WorklistJob::IdCheck::InUse
                                                                          : WorklistJob::IdCheck::Free;
    });
    EXPECT_TRUE(unique);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"243583015123", "243583015124"},
                                                                        {"243583015125", "243583015126"},
                                                                        {"243583015127", "243583015128"}}));
    // The free pair replaces both IDs and the step's reference to its procedure.
    EXPECT_EQ(valueOf(job.requestedProcedure(), "procedure_id"), "243583015127");
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "procedure_step_id"), "243583015128");
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "requested_procedure_fk"), procedureReference("243583015127"));
    EXPECT_EQ(job.takeLastError(), "");

    // The values passed over are not handed out again.
    WorklistJob next = newJob("J2");
    next.setDefaults(settings_);
    // The values passed over are not issued again: the next job starts at 129.
    EXPECT_EQ(next.generatedProcedureId(), "243583015129");
}

// Only generated IDs are checked and replaced; a given procedure ID is passed to the callback as
// empty.
TEST_F(JobTest, OnlyGeneratedIdsAreCheckedAndReplaced) {
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    ASSERT_TRUE(job.insertAttribute(noSequence, DCM_RequestedProcedureID, "RP1"));
    job.setDefaults(settings_);
    int checks = 0;
    EXPECT_TRUE(job.makeGeneratedIdsUnique([&](const std::string& procedureId, const std::string& stepId) {
        EXPECT_EQ(procedureId, "");
        // The first check reports step 124 as in use. The generator's next value is 125, whose
        // step number 126 becomes the step ID. The second check finds 126 free.
        return ++checks == 1 && stepId == "243583015124" ? WorklistJob::IdCheck::InUse : WorklistJob::IdCheck::Free;
    }));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(valueOf(job.requestedProcedure(), "procedure_id"), "RP1");
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "requested_procedure_fk"), procedureReference("RP1"));
    EXPECT_EQ(valueOf(job.scheduledProcedureStep(), "procedure_step_id"), "243583015126");
}

// A job without generated IDs never calls the callback, so even a check that would fail leaves the
// result true.
TEST_F(JobTest, NoGeneratedIdsNeedNoCheck) {
    WorklistJob job = newJob("J1");
    EXPECT_TRUE(job.makeGeneratedIdsUnique([](const std::string&, const std::string&) {
        ADD_FAILURE() << "checked";
        return WorklistJob::IdCheck::Failed;
    }));
}

// When the check itself fails, the call returns false with an error naming both IDs, and the job
// keeps the IDs it had.
TEST_F(JobTest, FailedCheckKeepsTheIds) {
    ScopedClock clock([] { return localTime(2024, 3, 5, 8, 30, 15, 123); });
    WorklistJob job = newJob("J1");
    job.setDefaults(settings_);
    EXPECT_FALSE(job.makeGeneratedIdsUnique(
        [](const std::string&, const std::string&) { return WorklistJob::IdCheck::Failed; }));
    EXPECT_EQ(job.takeLastError(),
              "Cannot check whether the generated IDs (243583015123, 243583015124) are stored already");
    EXPECT_EQ(valueOf(job.requestedProcedure(), "procedure_id"), "243583015123");
}

}  // namespace
