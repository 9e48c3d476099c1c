// The worklist query and its responses: the SQL text of the search mask, and
// what the provider answers from a worklist.db written through the job store.

#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "database/wlDatasourceSqlite.h"
#include "dcmtools/DcmCharacterSetEntry.h"
#include "dcmtools/DcmUnicodeValues.h"
#include "stdext/Utf8.h"

#include "FindRequest.h"
#include "WorklistEntries.h"
#include "database/RawDatabase.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dicom_test::request;
using dicom_test::WorklistEntry;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using Strings = std::vector<std::string>;

// A worklist.db in a fresh folder and providers of association 7 on it.
class WorklistFixture : public testing::Test {
protected:
    WorklistFixture() { log_->setLevel(stdext::LogLevel::Debug); }

    void write(const std::vector<WorklistEntry>& entries) {
        dicom_test::writeWorklist(file_, entries);
        log_->clear();
    }

    // startFind on the request with a new provider (provider_); status_ holds
    // the outcome.
    OFCondition find(const Strings& keys, const Config::DicomEntity& caller = {}) {
        DcmDataset identifier = request(keys);
        return find(identifier, caller);
    }
    OFCondition find(const DcmDataset& identifier, const Config::DicomEntity& caller = {}) {
        provider_ = std::make_unique<wlProviderDicomFind>(7, checks_,
                                                          std::make_unique<Database::wlDatasourceSqlite>("7", file_));
        provider_->setEntity(caller);
        status_ = wlDimseStatus(DimseStatus::Pending);
        return provider_->startFind(&identifier, status_);
    }

    // The responses of the last find, in the order they go out.
    std::vector<std::unique_ptr<DcmDataset>> responses() {
        std::vector<std::unique_ptr<DcmDataset>> all;
        wlDimseStatus status(DimseStatus::Pending);
        while (auto response = provider_->nextResponse(status)) all.push_back(std::move(response));
        EXPECT_EQ(status.status, DimseStatus::Success);
        return all;
    }

    // The Scheduled Procedure Step IDs the request finds, sorted.
    Strings stepsFound(Strings keys) {
        keys.push_back("ScheduledProcedureStepSequence[0].ScheduledProcedureStepID");
        const OFCondition found = find(keys);
        EXPECT_TRUE(found.good()) << found.text();
        Strings steps;
        for (const auto& response : responses()) steps.push_back(text(*response, DCM_ScheduledProcedureStepID, true));
        std::sort(steps.begin(), steps.end());
        return steps;
    }

    // The statement of the last find's mask.
    std::string statement() const {
        std::string sql;
        EXPECT_TRUE(provider_->worklistStatement(sql).good());
        return sql;
    }

    static std::string text(DcmItem& item, const DcmTagKey& tag, bool searchIntoSub = false) {
        std::string value;
        (void)wlProviderDicom::findAndGetString(item, DcmTag(tag), value, searchIntoSub);
        return value;
    }

    testing_support::TempDir dir_;
    const std::filesystem::path file_ = dir_ / "worklist.db";
    testing_support::ScopedMemoryLog log_;
    wlProviderChecks checks_;
    std::unique_ptr<wlProviderDicomFind> provider_;
    wlDimseStatus status_{DimseStatus::Pending};
};

// ---------------------------------------------------------------------------
// Matching against a worklist written through the job store

class WorklistQuery : public WorklistFixture {
protected:
    static WorklistEntry entry(const std::string& step, const std::string& patientId, const std::string& name) {
        WorklistEntry e;
        e.stepId = step;
        e.patientId = patientId;
        e.patientName = name;
        e.accessionNumber = "ACC" + step;
        e.procedureId = "RP" + step;
        return e;
    }

    void writeNames() {
        write({entry("S1", "ABX1", "Smith^John"), entry("S2", "AB_1", "Smithers^Anna"),
               entry("S3", "P3", "O'Brien^Pat"), entry("S4", "P4", "Müller^Hans"), entry("S5", "P5", "Doe^Jane")});
    }
};

struct MatchCase {
    const char* name;
    Strings keys;
    Strings steps;
    // Values that break their VR reach the query only with the checks off.
    bool valuesUnchecked = false;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

const MatchCase nameCases[] = {
    {"StarMatchesAnyTail", {"PatientName=Smith*"}, {"S1", "S2"}},
    {"QuestionMarkMatchesOneCharacter", {"PatientName=Smith^J?hn"}, {"S1"}},
    {"QuestionMarkIsExactlyOneCharacter", {"PatientName=Smith^J?n"}, {}},
    {"AQuestionMarkForEachCharacter", {"PatientName=Smith^J??n"}, {"S1"}},
    {"StarInTheMiddle", {"PatientName=S*^Anna"}, {"S2"}},
    {"StarAlone", {"PatientName=*"}, {"S1", "S2", "S3", "S4", "S5"}},
    {"UpperCaseWildcard", {"PatientName=SMITHERS*"}, {"S2"}},
    {"LikeIgnoresAsciiCase", {"PatientName=smith*"}, {"S1", "S2"}},
    {"EqualsKeepsCase", {"PatientName=smith^john"}, {}},
    {"ExactName", {"PatientName=Smith^John"}, {"S1"}},
    {"UnderscoreInAWildcardIsLiteral", {"PatientID=AB_1*"}, {"S2"}},
    {"PercentInAWildcardIsLiteral", {"PatientID=AB%*"}, {}},
    {"UnderscoreInAnExactValueIsLiteral", {"PatientID=AB_1"}, {"S2"}},
    {"PercentInAnExactValueIsLiteral", {"AccessionNumber=ACC%"}, {}},
    {"TwoKeysMustBothMatch", {"PatientName=Smith*", "AccessionNumber=ACCS2"}, {"S2"}},
    {"Quote", {"PatientName=O'Brien^Pat"}, {"S3"}},
    {"QuoteInAWildcard", {"PatientName=O'B*"}, {"S3"}},
    {"InjectionInAnExactValue", {"PatientName=x' OR '1'='1"}, {}},
    {"InjectionInAWildcard", {"PatientName=*' OR 1=1 OR name_dicom LIKE '*"}, {}},
    {"Utf8Name", {"PatientName=Müller*", "SpecificCharacterSet=ISO_IR 192"}, {"S4"}},
    {"EmptyKeyIsNoCondition", {"PatientName", "PatientID"}, {"S1", "S2", "S3", "S4", "S5"}},
};

class NameMatchTest : public WorklistQuery, public testing::WithParamInterface<MatchCase> {};

TEST_P(NameMatchTest, FindsTheExpectedSteps) {
    writeNames();
    database_test::RawDatabase raw(file_);
    const std::string counts =
        "SELECT (SELECT count(*) FROM patients), (SELECT count(*) FROM imaging_service_requests), (SELECT count(*) "
        "FROM requested_procedures), (SELECT count(*) FROM scheduled_procedure_steps)";
    const auto before = raw.rows(counts);
    EXPECT_THAT(stepsFound(GetParam().keys), ElementsAreArray(GetParam().steps));
    EXPECT_FALSE(log_->contains("", "ERROR")) << "no statement fails";
    EXPECT_EQ(raw.rows(counts), before);
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFindQuery, NameMatchTest, testing::ValuesIn(nameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The start dates are 20231231, 20240101, 20240115, 20240131 and 20240201
// (S1 to S5); the times 0700, 080000, 100015, 120000 and 130000, which the job
// store keeps with a fraction.
const std::string startDate = "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=";
const std::string startTime = "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=";

const MatchCase dateTimeCases[] = {
    {"DateRange", {startDate + "20240101-20240131"}, {"S2", "S3", "S4"}},
    {"DateRangeOfOneDay", {startDate + "20240115-20240115"}, {"S3"}},
    {"DateRangeOfTheFirstDay", {startDate + "20231231-20231231"}, {"S1"}},
    {"DateRangeAcrossTheYear", {startDate + "20231231-20240101"}, {"S1", "S2"}},
    {"DateRangeBetweenSteps", {startDate + "20240102-20240114"}, {}},
    {"DateRangeOneDayInside", {startDate + "20240102-20240131"}, {"S3", "S4"}},
    {"DateRangeReversed", {startDate + "20240131-20240101"}, {}},
    {"DateRangeOfAMonthByPrefix", {startDate + "202401-202401"}, {"S2", "S3", "S4"}, true},
    {"DateRangeAroundTheTenthDigit", {startDate + "20240109-20240129"}, {"S3"}},
    {"FromADate", {startDate + "20240115-"}, {"S3", "S4", "S5"}},
    {"FromTheLastDate", {startDate + "20240201-"}, {"S5"}},
    {"FromAfterTheLastDate", {startDate + "20240202-"}, {}},
    {"UntilADate", {startDate + "-20240115"}, {"S1", "S2", "S3"}},
    {"UntilTheFirstDate", {startDate + "-20231231"}, {"S1"}},
    {"UntilBeforeTheFirstDate", {startDate + "-20231230"}, {}},
    {"OneDate", {startDate + "20240115"}, {"S3"}},
    {"OneDateWithoutSteps", {startDate + "20240116"}, {}},
    {"DateRangeNotInDigits", {startDate + "2024.01.01-2024.01.31"}, {}, true},
    {"TimeRange", {startTime + "0800-1200"}, {"S2", "S3", "S4"}},
    {"TimeRangeOfOneSecond", {startTime + "100015-100015"}, {"S3"}},
    {"TimeRangeOfAMinuteWithoutSteps", {startTime + "1000-1000"}, {}},
    {"TimeRangeWithFractions", {startTime + "080000.5-110000.9"}, {"S2", "S3"}},
    {"FromATime", {startTime + "1200-"}, {"S4", "S5"}},
    {"UntilATime", {startTime + "-0800"}, {"S1", "S2"}},
    {"UntilTheHourNine", {startTime + "-09"}, {"S1", "S2"}},
    {"TimeRangeWithColons", {startTime + "08:00-12:00"}, {"S3", "S4"}, true},
    {"OneTime", {startTime + "100015"}, {"S3"}},
    {"OneTimeWithAFraction", {startTime + "100015.25"}, {"S3"}},
    {"DateAndTime", {startDate + "20240101-20240131", startTime + "-1000"}, {"S2"}},
};

class DateTimeMatchTest : public WorklistQuery, public testing::WithParamInterface<MatchCase> {};

TEST_P(DateTimeMatchTest, FindsTheExpectedSteps) {
    const std::vector<std::pair<std::string, std::string>> when = {{"20231231", "0700"},
                                                                   {"20240101", "080000"},
                                                                   {"20240115", "100015"},
                                                                   {"20240131", "120000"},
                                                                   {"20240201", "130000"}};
    std::vector<WorklistEntry> entries;
    for (std::size_t i = 0; i < when.size(); ++i) {
        WorklistEntry e = entry("S" + std::to_string(i + 1), "P" + std::to_string(i + 1), "Doe^Jane");
        e.startDate = when[i].first;
        e.startTime = when[i].second;
        entries.push_back(e);
    }
    write(entries);
    checks_.checkValueRepresentation = !GetParam().valuesUnchecked;
    EXPECT_THAT(stepsFound(GetParam().keys), ElementsAreArray(GetParam().steps));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFindQuery, DateTimeMatchTest, testing::ValuesIn(dateTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A search that fails leaves nothing to send, not even what an earlier search
// of the same provider had found.
TEST_F(WorklistQuery, AFailedSearchLeavesNoPendingResponse) {
    writeNames();
    ASSERT_TRUE(find({"PatientName", "PatientSex"}).good());
    ASSERT_EQ(status_.status, DimseStatus::Pending);
    database_test::RawDatabase(file_).exec("ALTER TABLE patients RENAME COLUMN sex TO gender;");

    DcmDataset identifier = request({"PatientName", "PatientSex"});
    wlDimseStatus status(DimseStatus::Pending);
    EXPECT_STREQ(provider_->startFind(&identifier, status).text(), "database query failed");
    EXPECT_EQ(status.status, DimseStatus::UnableToProcess);
    wlDimseStatus next(DimseStatus::Pending);
    EXPECT_EQ(provider_->nextResponse(next), nullptr);
    EXPECT_NE(next.status, DimseStatus::Pending);

    // A new provider on the same database fails the same way.
    EXPECT_TRUE(find({"PatientName", "PatientSex"}).bad());
    EXPECT_EQ(status_.status, DimseStatus::UnableToProcess);
    EXPECT_EQ(provider_->nextResponse(next), nullptr);
    EXPECT_NE(next.status, DimseStatus::Pending);
}

// A return key the modality sent with another VR than its own goes out with
// its own VR and the stored value, as every other.
TEST_F(WorklistQuery, AKeySentWithAnotherVRGoesOutWithItsOwn) {
    write({entry("S1", "P1", "Doe^Jane")});
    DcmDataset identifier = request({"PatientID", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID"});
    ASSERT_TRUE(identifier.insert(new DcmLongString(DcmTag(DCM_PatientName, EVR_LO))).good());
    ASSERT_TRUE(find(identifier).good());
    const auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    DcmElement* name = nullptr;
    ASSERT_TRUE(all[0]->findAndGetElement(DCM_PatientName, name).good());
    EXPECT_EQ(name->getTag().getEVR(), EVR_PN);
    EXPECT_EQ(text(*all[0], DCM_PatientName), "Doe^Jane");
    EXPECT_EQ(text(*all[0], DCM_PatientID), "P1");
    EXPECT_EQ(text(*all[0], DCM_ScheduledProcedureStepID, true), "S1");
}

TEST_F(WorklistQuery, AStepWithoutAVisitIsFoundThroughTheLeftJoin) {
    WorklistEntry withVisit = entry("S1", "P1", "Doe^Jane");
    withVisit.admissionId = "V1";
    write({withVisit, entry("S2", "P2", "Doe^John")});

    ASSERT_TRUE(find({"PatientID", "AdmissionID", "InstitutionName"}).good());
    const auto all = responses();
    ASSERT_EQ(all.size(), 2u);
    DcmDataset& withoutVisit = text(*all[0], DCM_PatientID) == "P2" ? *all[0] : *all[1];
    DcmDataset& visited = text(*all[0], DCM_PatientID) == "P2" ? *all[1] : *all[0];
    EXPECT_EQ(text(withoutVisit, DCM_PatientID), "P2");
    EXPECT_TRUE(withoutVisit.tagExists(DCM_AdmissionID));
    EXPECT_EQ(text(withoutVisit, DCM_AdmissionID), "");
    EXPECT_EQ(text(visited, DCM_PatientID), "P1");
    EXPECT_EQ(text(visited, DCM_AdmissionID), "V1");
    EXPECT_EQ(text(visited, DCM_InstitutionName), "North Clinic");

    EXPECT_THAT(stepsFound({"AdmissionID=V1"}), ElementsAre("S1"));
}

TEST_F(WorklistQuery, AStepAPerformedStepReferencesIsNeverOffered) {
    write({entry("S1", "P1", "Doe^Jane"), entry("S2", "P2", "Doe^John"), entry("S3", "P3", "Doe^Baby")});
    database_test::RawDatabase raw(file_);
    // Whatever the performed step's status: completed, and one still in progress.
    raw.exec(
        "INSERT INTO performed_procedure_steps (sop_instance_uid, status) VALUES ('1.2.3', 'COMPLETED'), "
        "('1.2.4', 'IN PROGRESS');");
    raw.exec(
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) "
        "SELECT '1.2.3', p_id FROM scheduled_procedure_steps WHERE procedure_step_id = 'S1';");
    raw.exec(
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) "
        "SELECT '1.2.4', p_id FROM scheduled_procedure_steps WHERE procedure_step_id = 'S3';");

    EXPECT_THAT(stepsFound({"PatientName"}), ElementsAre("S2"));
    EXPECT_THAT(stepsFound({"PatientName=Doe^Baby"}), IsEmpty());
}

TEST_F(WorklistQuery, ResponsesCarryTheStoredValuesInTheMasksStructure) {
    WorklistEntry e = entry("S1", "P1", "Smith^John");
    e.stationAETitle = "MR1";
    e.modality = "MR";
    write({e});

    ASSERT_TRUE(find({"PatientName=Smi*", "PatientSize", "ScheduledProcedureStepSequence"}).good());
    EXPECT_EQ(status_.status, DimseStatus::Pending);
    const auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    DcmDataset& response = *all[0];
    // The stored name replaces the pattern; a key without a column stays empty.
    EXPECT_EQ(text(response, DCM_PatientName), "Smith^John");
    EXPECT_TRUE(response.tagExists(DCM_PatientSize));
    EXPECT_EQ(text(response, DCM_PatientSize), "");
    DcmItem* step = nullptr;
    ASSERT_TRUE(response.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
    EXPECT_EQ(text(*step, DCM_Modality), "MR");
    EXPECT_EQ(text(*step, DCM_ScheduledStationAETitle), "MR1");
    EXPECT_EQ(text(*step, DCM_ScheduledProcedureStepStartDate), "20240115");
    EXPECT_EQ(text(*step, DCM_ScheduledProcedureStepStartTime), "083000.000000");  // as the job store keeps it
    EXPECT_EQ(text(*step, DCM_ScheduledProcedureStepID), "S1");
    EXPECT_EQ(text(*step, DCM_ScheduledStationName), "CT room 1");
    EXPECT_TRUE(step->tagExists(DCM_ScheduledProcedureStepEndDate));
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-7: 1 matching records found"));
}

// A station's steps of a day are read through an index, not by reading every
// step of the worklist.
TEST_F(WorklistQuery, AStationsDayIsReadThroughAnIndex) {
    write({entry("S1", "P1", "Doe^Jane")});
    ASSERT_TRUE(find({"PatientName", "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=CT1",
                      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240115"})
                    .good());
    database_test::RawDatabase raw(file_);
    std::string plan;
    for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + statement())) plan += row.back() + "\n";
    EXPECT_THAT(plan, testing::HasSubstr("SEARCH scheduled_procedure_steps USING INDEX "
                                         "idx_scheduled_procedure_steps_stationaetitle_start_date (stationaetitle=? "
                                         "AND start_date>? AND start_date<?)"));
    EXPECT_THAT(plan, testing::Not(testing::HasSubstr("SCAN scheduled_procedure_steps")));
}

// The codes of a response's Scheduled Protocol Code Sequence as
// "value/designator/meaning".
Strings protocolCodes(DcmItem& response) {
    Strings codes;
    DcmSequenceOfItems* sequence = nullptr;
    if (response.findAndGetSequence(DCM_ScheduledProtocolCodeSequence, sequence, true).bad()) return codes;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem& item = *sequence->getItem(i);
        std::string value, designator, meaning;
        (void)wlProviderDicom::findAndGetString(item, DcmTag(DCM_CodeValue), value, false);
        (void)wlProviderDicom::findAndGetString(item, DcmTag(DCM_CodingSchemeDesignator), designator, false);
        (void)wlProviderDicom::findAndGetString(item, DcmTag(DCM_CodeMeaning), meaning, false);
        codes.push_back(value + "/" + designator + "/" + meaning);
    }
    return codes;
}

// The other queries a modality makes often read through their indexes too:
// the first letters of a name (LIKE ignores ASCII case, so does the index),
// and a modality's steps of a day or a range of days.
struct PlanCase {
    const char* name;
    Strings keys;
    const char* search;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

const PlanCase planCases[] = {
    {"PatientNamePrefix",
     {"PatientName=doe*"},
     "SEARCH patients USING INDEX idx_patients_name_dicom (name_dicom>? AND name_dicom<?)"},
    {"ModalityAndDay",
     {"ScheduledProcedureStepSequence[0].Modality=CT",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240115"},
     "SEARCH scheduled_procedure_steps USING INDEX idx_scheduled_procedure_steps_modality_start_date (modality=? "
     "AND start_date>? AND start_date<?)"},
    {"ModalityAndDateRange",
     {"ScheduledProcedureStepSequence[0].Modality=CT",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101-20240131"},
     "SEARCH scheduled_procedure_steps USING INDEX idx_scheduled_procedure_steps_modality_start_date (modality=? "
     "AND start_date>? AND start_date<?)"},
    {"ModalityFromADate",
     {"ScheduledProcedureStepSequence[0].Modality=CT",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101-"},
     "SEARCH scheduled_procedure_steps USING INDEX idx_scheduled_procedure_steps_modality_start_date (modality=? "
     "AND start_date>?)"},
    {"ModalityUntilADate",
     {"ScheduledProcedureStepSequence[0].Modality=CT",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=-20240131"},
     "SEARCH scheduled_procedure_steps USING INDEX idx_scheduled_procedure_steps_modality_start_date (modality=? "
     "AND start_date<?)"},
};

class PlanTest : public WorklistQuery, public testing::WithParamInterface<PlanCase> {};

TEST_P(PlanTest, ReadsThroughAnIndex) {
    write({entry("S1", "P1", "Doe^Jane")});
    Strings keys = GetParam().keys;
    keys.push_back("PatientID");
    ASSERT_TRUE(find(keys).good());
    EXPECT_EQ(responses().size(), 1u);
    database_test::RawDatabase raw(file_);
    std::string plan;
    for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + statement())) plan += row.back() + "\n";
    EXPECT_THAT(plan, testing::HasSubstr(GetParam().search));
    EXPECT_THAT(plan, testing::Not(testing::HasSubstr("SCAN scheduled_procedure_steps")));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFindQuery, PlanTest, testing::ValuesIn(planCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// More steps than one read takes: the matches are read again by key, a few
// hundred at a time, as their responses are due.

class ManySteps : public WorklistFixture {
protected:
    static constexpr int count = 600;

    // Names whose order is not the order of the steps, so that the database
    // gives the steps of a name query in another order than their keys'.
    static WorklistEntry entryOf(int n) {
        WorklistEntry e;
        const std::string number = std::to_string(n);
        e.stepId = "S" + number;
        e.patientId = "P" + number;
        e.patientName = "Doe^" + std::to_string(n * 7919 % count + 1000);
        e.accessionNumber = "A" + number;
        e.procedureId = "RP" + number;
        e.protocolCodes = {{"C" + std::to_string(n % 3), "LOCAL"}};
        return e;
    }

    void SetUp() override {
        dicom_test::writeManyEntries(file_, count, entryOf);
        log_->clear();
    }

    const Strings keys = {"PatientName=D*", "PatientSex", "ScheduledProcedureStepSequence"};

    // The step IDs of the worklist statement's rows, in the database's order.
    Strings databaseOrder() {
        Database::wlDatasourceSqlite source("check", file_);
        EXPECT_TRUE(source.open(true).good());
        std::vector<Database::ResultRow> rows;
        EXPECT_TRUE(source.query(statement(), rows).good());
        Strings steps;
        for (const auto& row : rows) {
            for (const auto& column : row) {
                if (column.column == "procedure_step_id") steps.push_back(column.value);
            }
        }
        return steps;
    }

    static std::string stepOf(DcmItem& response) { return text(response, DCM_ScheduledProcedureStepID, true); }
};

TEST_F(ManySteps, GoOutInTheReverseOfTheDatabasesOrder) {
    ASSERT_TRUE(find(keys).good());
    EXPECT_EQ(status_.status, DimseStatus::Pending);
    Strings answered;
    Strings codes;
    for (const auto& response : responses()) {
        answered.push_back(stepOf(*response));
        codes.push_back(protocolCodes(*response).at(0));
    }
    Strings expected = databaseOrder();
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(answered, expected);
    // Each with its own step's code.
    for (std::size_t i = 0; i < answered.size(); ++i) {
        const int n = std::stoi(answered[i].substr(1));
        EXPECT_EQ(codes[i], "C" + std::to_string(n % 3) + "/LOCAL/C" + std::to_string(n % 3) + " meaning");
    }
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-7: 600 matching records found"));
}

// The steps are read again after the query: one deleted in between is left
// out, the others still go out in order.
TEST_F(ManySteps, AStepDeletedAfterTheQueryIsLeftOut) {
    ASSERT_TRUE(find(keys).good());
    Strings expected = databaseOrder();
    const std::string deleted = expected.front();  // answered last
    database_test::RawDatabase raw(file_);
    raw.exec("DELETE FROM scheduled_procedure_steps WHERE procedure_step_id = '" + deleted + "';");

    Strings answered;
    for (const auto& response : responses()) answered.push_back(stepOf(*response));
    expected.erase(expected.begin());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected);
}

// A read that fails after responses went out ends the request with 0xC000
// and the database's text: the modality never takes what it got for the
// whole worklist.
struct ReadFailure {
    const char* name;
    const char* change;  // made to the database after the first response
};

void PrintTo(const ReadFailure& c, std::ostream* os) {
    *os << c.name;
}

const ReadFailure readFailures[] = {
    {"TheStepsCannotBeRead", "ALTER TABLE patients RENAME COLUMN sex TO gender;"},
    {"TheirProtocolCodesCannotBeRead", "DROP TABLE sps_has_protocol_codes;"},
};

class ReadFailureTest : public ManySteps, public testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadFailureTest, EndsTheResponsesWith0xC000) {
    ASSERT_TRUE(find(keys).good());
    wlDimseStatus status(DimseStatus::Pending);
    ASSERT_NE(provider_->nextResponse(status), nullptr);
    database_test::RawDatabase(file_).exec(GetParam().change);

    int pending = 1;
    while (provider_->nextResponse(status) != nullptr) {
        EXPECT_EQ(status.status, DimseStatus::Pending);
        ++pending;
    }
    EXPECT_LT(pending, count);
    EXPECT_EQ(status.status, DimseStatus::UnableToProcess);
    ASSERT_NE(status.detail(), nullptr);
    OFString comment;
    EXPECT_TRUE(status.detail()->findAndGetOFString(DCM_ErrorComment, comment).good());
    EXPECT_EQ(comment, "query failed");
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-7: Failed to query database: query failed"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-7: Database query failed"));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFindQuery, ReadFailureTest, testing::ValuesIn(readFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorklistQuery, ProtocolCodesFillTheSequenceOfEachStep) {
    WorklistEntry coded = entry("S1", "P1", "Doe^Jane");
    coded.protocolCodes = {{"C1", "LOCAL"}, {"C2", "LOCAL"}};
    WorklistEntry sharing = entry("S3", "P3", "Doe^Baby");
    sharing.protocolCodes = {{"C2", "LOCAL"}};
    write({coded, entry("S2", "P2", "Doe^John"), sharing});

    ASSERT_TRUE(find({"PatientID", "ScheduledProcedureStepSequence"}).good());
    std::map<std::string, Strings> codesByPatient;
    for (const auto& response : responses()) codesByPatient[text(*response, DCM_PatientID)] = protocolCodes(*response);
    ASSERT_EQ(codesByPatient.size(), 3u);
    EXPECT_THAT(codesByPatient["P1"], ElementsAre("C1/LOCAL/C1 meaning", "C2/LOCAL/C2 meaning"));
    // Without codes the mask's item stays, its keys empty.
    EXPECT_THAT(codesByPatient["P2"], ElementsAre("//"));
    EXPECT_THAT(codesByPatient["P3"], ElementsAre("C2/LOCAL/C2 meaning"));
    EXPECT_FALSE(log_->contains("", "WARNING"));
}

TEST_F(WorklistQuery, AMaskWithoutProtocolCodesRunsNoCodeQuery) {
    WorklistEntry coded = entry("S1", "P1", "Doe^Jane");
    coded.protocolCodes = {{"C1", "LOCAL"}};
    write({coded});

    ASSERT_TRUE(find({"PatientSize"}).good());
    ASSERT_EQ(responses().size(), 1u);
    EXPECT_FALSE(log_->contains("sps_has_protocol_codes"));
    EXPECT_FALSE(log_->contains("Scheduled Protocol Code Sequence"));
}

TEST_F(WorklistQuery, ValuesAreEncodedInTheEntitysCharacterSet) {
    write({entry("S1", "P1", "Müller^Hans")});
    Config::DicomEntity latin1;
    latin1.AETitle = "REMOTEAE";
    latin1.characterSet = "ISO_IR 100";

    ASSERT_TRUE(find({"PatientName"}, latin1).good());
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    OFString raw;
    ASSERT_TRUE(all[0]->findAndGetOFStringArray(DCM_PatientName, raw).good());
    EXPECT_EQ(std::string(raw.c_str()), "M\xFCller^Hans");
    EXPECT_EQ(text(*all[0], DCM_SpecificCharacterSet), "ISO_IR 100");

    Config::DicomEntity unicode = latin1;
    unicode.characterSet = "ISO_IR 192";
    ASSERT_TRUE(find({"PatientName"}, unicode).good());
    all = responses();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0]->findAndGetOFStringArray(DCM_PatientName, raw).good());
    EXPECT_EQ(std::string(raw.c_str()), "M\xC3\xBCller^Hans");
}

// The entity's character set, of one value or several, known or not, and
// the Patient's Name of the response that the default HL7 mapping's names
// become. Escape sequences are spelt out: ESC $ B (1B 24 42) designates
// JIS X 0208 to G0, ESC ( B (1B 28 42) ASCII back to G0, ESC - F (1B 2D 46)
// Greek to G1, ESC - L (1B 2D 4C) Cyrillic to G1.
struct EntityCharacterSetCase {
    const char* name;
    const char* entityCharacterSet;
    const char* requestCharacterSet;  // null: the request names none
    std::string patientName;          // stored, UTF-8
    const char* characterSet;         // (0008,0005) of the response
    std::string bytes;                // Patient's Name in the response
};

void PrintTo(const EntityCharacterSetCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kanji = "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E";  // 山田^太郎
// PS3.5 H.3.1, Yamada^Tarou=山田^太郎=やまだ^たろう under "\ISO 2022 IR 87":
const std::string annexH31 =
    "Yamada^Tarou="                          // alphabetic group: ASCII, value 1's set
    "\x1b$B\x3b\x33\x45\x44\x1b(B^"          // ESC $ B, 山田 (3B33 4544), ESC ( B before "^"
    "\x1b$B\x42\x40\x4f\x3a\x1b(B="          // 太郎 (4240 4F3A), back to ASCII before "="
    "\x1b$B\x24\x64\x24\x5e\x24\x40\x1b(B^"  // やまだ (2464 245E 2440): this 5E is no "^"
    "\x1b$B\x24\x3f\x24\x6d\x24\x26\x1b(B";  // たろう (243F 246D 2426), ASCII at the end
// 山田^太郎 alone: the ideographic group of the example, now the first group.
const std::string annexH31Kanji = "\x1b$B\x3b\x33\x45\x44\x1b(B^\x1b$B\x42\x40\x4f\x3a\x1b(B";
const std::string greek = "\xCE\x94\xCE\xB9\xCE\xBF\xCE\xBD\xCF\x85\xCF\x83\xCE\xB9\xCE\xBF\xCF\x82";  // Διονυσιος
const std::string greekIso8859_7 = "\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2";
const std::string latin1 = "Buc^J\xC3\xA9r\xC3\xB4me";  // Buc^Jérôme
const std::string cyrillic = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x9F\xD1\x91\xD1\x82\xD1\x80";

const EntityCharacterSetCase entityCharacterSetCases[] = {
    // One value.
    {"Latin1EntityLatin1Name", "ISO_IR 100", nullptr, latin1, "ISO_IR 100", "Buc^J\xE9r\xF4me"},
    {"Latin1EntityGreekName", "ISO_IR 100", nullptr, greek, "ISO_IR 192", greek},
    {"Latin1EntityKanjiName", "ISO_IR 100", nullptr, kanji, "ISO_IR 192", kanji},
    {"Utf8EntityKanjiName", "ISO_IR 192", nullptr, kanji, "ISO_IR 192", kanji},
    // Japanese: a name in kanji alone is JIS, never UTF-8.
    {"JisEntityKanjiName", "\\ISO 2022 IR 87", nullptr, kanji, "\\ISO 2022 IR 87", annexH31Kanji},
    {"JisEntityAnnexH31Name", "\\ISO 2022 IR 87", nullptr,
     "Yamada^Tarou=" + kanji + "=\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86",
     "\\ISO 2022 IR 87", annexH31},
    {"ExplicitAsciiJisEntityKanjiName", "ISO 2022 IR 6\\ISO 2022 IR 87", nullptr, kanji, "\\ISO 2022 IR 87",
     annexH31Kanji},
    {"JisEntityOverUtf8RequestKanjiName", "\\ISO 2022 IR 87", "ISO_IR 192", kanji, "\\ISO 2022 IR 87", annexH31Kanji},
    // ς has no cell in JIS X 0208, é neither: no set of the response holds them.
    {"JisEntityGreekName", "\\ISO 2022 IR 87", nullptr, greek, "ISO_IR 192", greek},
    {"JisEntityLatin1Name", "\\ISO 2022 IR 87", nullptr, latin1, "ISO_IR 192", "Buc^J\xC3\xA9r\xC3\xB4me"},
    // Latin-1 and Greek: value 1 stays first, Greek is designated to G1.
    {"LatinGreekEntityGreekName", "ISO 2022 IR 100\\ISO 2022 IR 126", nullptr, greek,
     "ISO 2022 IR 100\\ISO 2022 IR 126", "\x1b-F" + greekIso8859_7},
    {"LatinGreekEntityOverGreekRequestGreekName", "ISO 2022 IR 100\\ISO 2022 IR 126", "ISO_IR 126", greek,
     "ISO 2022 IR 100\\ISO 2022 IR 126", "\x1b-F" + greekIso8859_7},
    {"LatinGreekEntityLatin1Name", "ISO 2022 IR 100\\ISO 2022 IR 126", nullptr, latin1,
     "ISO 2022 IR 100\\ISO 2022 IR 126", "Buc^J\xE9r\xF4me"},
    {"LatinGreekEntityKanjiName", "ISO 2022 IR 100\\ISO 2022 IR 126", nullptr, kanji, "ISO_IR 192", kanji},
    {"LatinCyrillicEntityCyrillicName", "ISO 2022 IR 100\\ISO 2022 IR 144", nullptr, cyrillic,
     "ISO 2022 IR 100\\ISO 2022 IR 144", "\x1b-L\xB8\xD2\xD0\xDD\xDE\xD2^\x1b-L\xBF\xF1\xE2\xE0"},
    {"LatinCyrillicEntityGreekName", "ISO 2022 IR 100\\ISO 2022 IR 144", nullptr, greek, "ISO_IR 192", greek},
    // Not known (warned of with the configuration): the request's set stays,
    // here none, which no letter beyond ASCII fits.
    {"UnknownEntityLatin1Name", "ISO_IR 999", nullptr, latin1, "ISO_IR 192", "Buc^J\xC3\xA9r\xC3\xB4me"},
    {"UnknownSecondValueKanjiName", "ISO 2022 IR 100\\ISO 2022 IR 999", nullptr, kanji, "ISO_IR 192", kanji},
    {"UnknownCombinationGreekRequest", "ISO_IR 100\\ISO_IR 144", "ISO_IR 126", greek, "ISO_IR 126", greekIso8859_7},
};

// One step with the patient's name and ID stored, asked for both by an entity
// of the character set (and in a request of its own set, when given): the one
// response, or null (with the failure recorded) when there is not exactly one.
class CharacterSetQuery : public WorklistQuery {
protected:
    std::unique_ptr<DcmDataset> onlyResponse(const std::string& patientName, const std::string& patientId,
                                             const char* entityCharacterSet,
                                             const char* requestCharacterSet = nullptr) {
        write({entry("S1", patientId, patientName)});
        Config::DicomEntity caller;
        caller.AETitle = "REMOTEAE";
        caller.characterSet = entityCharacterSet;
        Strings keys = {"PatientName", "PatientID"};
        if (requestCharacterSet != nullptr) keys.push_back(std::string("SpecificCharacterSet=") + requestCharacterSet);
        const OFCondition found = find(keys, caller);
        EXPECT_TRUE(found.good()) << found.text();
        auto all = responses();
        EXPECT_EQ(all.size(), 1u);
        return all.size() == 1 ? std::move(all.front()) : nullptr;
    }
};

class EntityCharacterSet : public CharacterSetQuery, public testing::WithParamInterface<EntityCharacterSetCase> {};

TEST_P(EntityCharacterSet, WritesTheResponsesName) {
    const EntityCharacterSetCase& c = GetParam();
    const std::unique_ptr<DcmDataset> response =
        onlyResponse(c.patientName, "P1", c.entityCharacterSet, c.requestCharacterSet);
    ASSERT_NE(response, nullptr);
    OFString characterSet, bytes;
    ASSERT_TRUE(response->findAndGetOFStringArray(DCM_SpecificCharacterSet, characterSet).good());
    ASSERT_TRUE(response->findAndGetOFStringArray(DCM_PatientName, bytes).good());
    EXPECT_EQ(std::string(characterSet.c_str()), c.characterSet);
    EXPECT_EQ(std::string(bytes.c_str(), bytes.length()), c.bytes);
    // Read back in the response's own character set, as the modality does.
    EXPECT_EQ(text(*response, DCM_PatientName), c.patientName);
    EXPECT_FALSE(log_->contains("Cannot apply the character set"));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFind, EntityCharacterSet, testing::ValuesIn(entityCharacterSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored value goes out in the bytes the character-set conversion writes for
// the entity's character set, whether it needs converting or not: plain ASCII
// is copied as it is, and the backslash and tilde, which JIS X 0201 reads
// otherwise, go through the conversion like any other character.
struct EncodedNameCase {
    const char* name;
    const char* characterSet;
    const char* patientName;  // as stored, UTF-8
};

void PrintTo(const EncodedNameCase& c, std::ostream* os) {
    *os << c.name;
}

const EncodedNameCase encodedNameCases[] = {
    {"AsciiInLatin1", "ISO_IR 100", "Doe^John^A. (Jr)"},
    {"AsciiInUtf8", "ISO_IR 192", "Doe^John"},
    {"AsciiInJisX0201", "ISO_IR 13", "Doe^John"},
    {"AsciiInJisX0201WithCodeExtensions", "ISO 2022 IR 13", "Doe^John"},
    {"AsciiInGb18030", "GB18030", "Doe^John"},
    {"TildeInJisX0201", "ISO_IR 13", "Ti~lde^Jo"},
    {"TildeInLatin1", "ISO_IR 100", "Ti~lde^Jo"},
    {"Latin1", "ISO_IR 100", "Müller^Hans"},
    {"KatakanaInJisX0201", "ISO_IR 13", "\xEF\xBD\xB4\xEF\xBE\x9E^Jo"},
};

class EncodedNameTest : public CharacterSetQuery, public testing::WithParamInterface<EncodedNameCase> {};

TEST_P(EncodedNameTest, IsWhatTheConversionWrites) {
    const EncodedNameCase& c = GetParam();
    const std::unique_ptr<DcmDataset> response = onlyResponse(c.patientName, "P~1", c.characterSet);
    ASSERT_NE(response, nullptr);

    // The conversion's own answer, on a dataset of the same character set.
    DcmDataset expected;
    DcmCharacterSetEntry set;
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(c.characterSet, set));
    ASSERT_TRUE(dcmtools::setSpecificCharacterSet(expected, set).good());
    const std::wstring name = stdext::utf8ToWide(c.patientName);
    ASSERT_TRUE(dcmtools::putAndInsertWString(expected, DcmTag(DCM_PatientName), name.c_str(), true).good());
    ASSERT_TRUE(dcmtools::putAndInsertWString(expected, DcmTag(DCM_PatientID), L"P~1", true).good());

    for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_SpecificCharacterSet}) {
        OFString sent;
        OFString written;
        EXPECT_TRUE(response->findAndGetOFStringArray(tag, sent).good());
        EXPECT_TRUE(expected.findAndGetOFStringArray(tag, written).good());
        EXPECT_EQ(std::string(sent.c_str(), sent.length()), std::string(written.c_str(), written.length()))
            << DcmTag(tag).getTagName();
    }
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFindQuery, EncodedNameTest, testing::ValuesIn(encodedNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorklistQuery, AStoredValueThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
    write({entry("S1", "P1", "Doe^Jane")});
    database_test::RawDatabase raw(file_);
    raw.exec("UPDATE patients SET name_dicom = CAST(X'4DFC6C6C6572' AS TEXT);");

    ASSERT_TRUE(find({"PatientName", "PatientID"}).good());
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    std::wstring name;
    ASSERT_TRUE(dcmtools::findAndGetWString(*all[0], DCM_PatientName, name).good());
    EXPECT_EQ(name, L"M\uFFFDller");
    EXPECT_EQ(text(*all[0], DCM_PatientID), "P1");
}

TEST_F(WorklistQuery, AFailingQueryAnswersC000WithTheReason) {
    write({entry("S1", "P1", "Doe^Jane")});
    database_test::RawDatabase raw(file_);
    raw.exec("DROP TABLE pps_has_sps;");

    const OFCondition found = find({"PatientName"});
    EXPECT_STREQ(found.text(), "database query failed");
    EXPECT_EQ(status_.status, DimseStatus::UnableToProcess);
    ASSERT_NE(provider_->getErrorComment(), nullptr);
    OFString comment;
    provider_->getErrorComment()->getOFString(comment, 0);
    EXPECT_EQ(std::string(comment.c_str()), "query failed");
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-7: Failed to query database: query failed"));
}

// A protocol-code query that fails mid-way fails the whole request: a
// worklist with steps missing must not end with success.
TEST_F(WorklistQuery, AFailingProtocolCodeQueryAnswersNothingButC000) {
    WorklistEntry first = entry("S1", "P1", "Doe^Jane");
    first.protocolCodes = {{"C1", "LOCAL"}};
    write({first, entry("S2", "P2", "Doe^John")});
    database_test::RawDatabase raw(file_);
    raw.exec("DROP TABLE sps_has_protocol_codes;");

    const OFCondition found = find({"PatientID", "ScheduledProcedureStepSequence"});
    EXPECT_STREQ(found.text(), "database query failed");
    EXPECT_EQ(status_.status, DimseStatus::UnableToProcess);
    wlDimseStatus next(DimseStatus::Pending);
    EXPECT_EQ(provider_->nextResponse(next), nullptr);
}

}  // namespace
