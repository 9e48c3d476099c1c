// The MPPS provider on a real worklist.db in a temporary folder: the status
// rules of N-CREATE and N-SET, the rows they write, the links to the
// worklist, and that a refused or failed request leaves the database as it
// was.

#include "dicom/wlProviderDicomMPPS.h"

#include "MppsDatasets.h"
#include "MppsProviderFixture.h"

#include "dicom/DimseStatus.h"

#include "database/RawDatabase.h"
#include "database/wlDatasourceSqlite.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using database_test::RawDatabase;
using dicom_test::appendCode;
using dicom_test::appendItem;
using dicom_test::appendSeries;
using dicom_test::nCreateDataset;
using dicom_test::nSetCompletedDataset;
using testing::ElementsAre;

using dicom_test::MppsProviderTest;
using dicom_test::Outcome;
using dicom_test::uid;

// ---------------------------------------------------------------------------
// The refusals of the status tables: each leaves the database as it was.

enum class Before { Nothing, InProgress, Completed };

// One refused request. It gives the state stored before it, the change that turns the standard
// dataset into the bad one, the UID it is sent under, and the status expected in both the outcome
// and the response.
struct RefusedCase {
    const char* name;
    bool nSet;  // else N-CREATE
    // Nothing means an empty step table. InProgress means one step from createStored. Completed
    // means that step after a first N-SET to COMPLETED.
    Before before;
    std::function<void(DcmDataset&)> change;  // of the standard dataset of the request
    // For N-CREATE the UID goes in as c_str(), which is never null, so the generated-UID path is
    // not used by these cases. For N-SET it goes in as a string, and SetEmptyUid sends an empty
    // one.
    std::string requestUid;
    std::uint16_t status;
    std::string errorLine;  // logged as "SCP-1: <errorLine>"
};

// gtest calls this through argument-dependent lookup, so failure messages name the case instead of
// dumping its fields.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

// Changes only item 0 of Performed Series Sequence. Callers first rebuild that sequence with
// appendSeries, so the item exists.
void removeFromSeries(DcmDataset& dataset, const DcmTagKey& tag) {
    DcmItem* series = nullptr;
    dataset.findAndGetSequenceItem(DCM_PerformedSeriesSequence, series, 0);
    series->findAndDeleteElement(tag);
}

// An element of VR LO under the tag of a sequence, as a peer writing explicit
// VR may send it.
void replaceByText(DcmItem& item, const DcmTagKey& tag) {
    // Deleting first is needed because insert, without its replace flag, refuses a tag that is
    // already there.
    item.findAndDeleteElement(tag);
    // The explicit EVR_LO overrides the SQ that the dictionary gives this tag. Once inserted, the
    // item owns the element.
    auto* text = new DcmLongString(DcmTag(tag, EVR_LO));
    text->putString("not a sequence");
    item.insert(text);
}

// The change for cases that differ from the standard dataset only in their UID or in the state
// stored before them.
const auto same = [](DcmDataset&) {};

// N-CREATE cases come first, then N-SET cases. Each pair shows how one attribute can fail: a
// status set to "" gives MissingAttributeValue, while a status that is left out gives
// MissingAttribute with a different log line. An empty Scheduled Step sequence and a missing one
// are kept apart in the same way.
const RefusedCase refusedCases[] = {
    // N-CREATE
    {"CreateCompleted", false, Before::Nothing,
     [](DcmDataset& d) { d.putAndInsertString(DCM_PerformedProcedureStepStatus, "COMPLETED"); }, uid,
     DimseStatus::InvalidAttributeValue, "MPPS dataset is not IN PROGRESS"},
    {"CreateStatusEmpty", false, Before::Nothing,
     [](DcmDataset& d) { d.putAndInsertString(DCM_PerformedProcedureStepStatus, ""); }, uid,
     DimseStatus::MissingAttributeValue, "MPPS dataset is not IN PROGRESS"},
    {"CreateStatusAbsent", false, Before::Nothing,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedProcedureStepStatus); }, uid,
     DimseStatus::MissingAttribute, "Procedure Step Status absent"},
    {"CreateTheSameUidTwice", false, Before::InProgress, same, uid, DimseStatus::DuplicateSOPInstance,
     "Duplicate SOP Instance"},
    {"CreateSeriesWithoutReferencedImages", false, Before::Nothing,
     [](DcmDataset& d) {
         // The standard series sequence is swapped for one appendSeries item, so the item that
         // removeFromSeries changes is the one built here.
         d.findAndDeleteElement(DCM_PerformedSeriesSequence);
         appendSeries(d, "1.2.3.1", "1.2.3.2");
         removeFromSeries(d, DCM_ReferencedImageSequence);
     },
     uid, DimseStatus::MissingAttribute, "Missing attribute (0008,1140)"},
    {"CreateSeriesWithoutReferencedNonImages", false, Before::Nothing,
     [](DcmDataset& d) {
         d.findAndDeleteElement(DCM_PerformedSeriesSequence);
         appendSeries(d, "1.2.3.1", "1.2.3.2");
         removeFromSeries(d, DCM_ReferencedNonImageCompositeSOPInstanceSequence);
     },
     uid, DimseStatus::MissingAttribute, "Missing attribute (0040,0220)"},
    {"CreateWithoutScheduledStepSequence", false, Before::Nothing,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_ScheduledStepAttributesSequence); }, uid,
     DimseStatus::MissingAttribute, "Sequence does not exist (0040,0270)"},
    {"CreateWithEmptyScheduledStepSequence", false, Before::Nothing,
     [](DcmDataset& d) {
         // The element is put back with no items. The provider reports it as empty
         // (MissingAttributeValue), not as missing.
         d.findAndDeleteElement(DCM_ScheduledStepAttributesSequence);
         d.insertEmptyElement(DCM_ScheduledStepAttributesSequence);
     },
     uid, DimseStatus::MissingAttributeValue, "Sequence is empty (0040,0270)"},
    {"CreateWithoutSeriesSequence", false, Before::Nothing,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedSeriesSequence); }, uid, DimseStatus::MissingAttribute,
     "Missing attribute (0040,0340)"},
    {"CreateWithoutProtocolCodeSequence", false, Before::Nothing,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedProtocolCodeSequence); }, uid,
     DimseStatus::MissingAttribute, "Sequence does not exist (0040,0260)"},
    {"CreateWithoutStepId", false, Before::Nothing,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedProcedureStepID); }, uid, DimseStatus::MissingAttribute,
     "The DICOM tag (0040,0253) has to be present"},
    {"CreateWithEmptyModality", false, Before::Nothing, [](DcmDataset& d) { d.putAndInsertString(DCM_Modality, ""); },
     uid, DimseStatus::MissingAttributeValue, "An empty value for DICOM tag (0008,0060) is forbidden"},
    {"CreateWithAnInvalidStartDate", false, Before::Nothing,
     [](DcmDataset& d) { d.putAndInsertString(DCM_PerformedProcedureStepStartDate, "2026-12-13"); }, uid,
     DimseStatus::InvalidAttributeValue,
     "DICOM tag (0040,0244) violates its value representation: Value Representation violated (Value: 2026-12-13)"},
    {"CreateUidWithLetters", false, Before::Nothing, same, "1.2.abc", DimseStatus::InvalidAttributeValue,
     "SOP Instance UID '1.2.abc' is not a valid UID"},
    {"CreateUidWithEmptyComponent", false, Before::Nothing, same, "1..2", DimseStatus::InvalidAttributeValue,
     "SOP Instance UID '1..2' is not a valid UID"},
    {"CreateUidWithQuote", false, Before::Nothing, same, "1.2'; DROP TABLE patients; --",
     DimseStatus::InvalidAttributeValue, "SOP Instance UID '1.2'; DROP TABLE patients; --' is not a valid UID"},
    {"CreateUidTrailingDot", false, Before::Nothing, same, "1.2.", DimseStatus::InvalidAttributeValue,
     "SOP Instance UID '1.2.' is not a valid UID"},
    {"CreateScheduledStepsNotASequence", false, Before::Nothing,
     [](DcmDataset& d) { replaceByText(d, DCM_ScheduledStepAttributesSequence); }, uid,
     DimseStatus::InvalidAttributeValue, "Attribute (0040,0270) is not a sequence (VR LO)"},
    {"CreateProtocolCodesNotASequence", false, Before::Nothing,
     [](DcmDataset& d) { replaceByText(d, DCM_PerformedProtocolCodeSequence); }, uid,
     DimseStatus::InvalidAttributeValue, "Attribute (0040,0260) is not a sequence (VR LO)"},
    // N-SET
    {"SetAfterCompleted", true, Before::Completed,
     [](DcmDataset& d) {
         // Only a comment is sent, so the refusal comes from the stored COMPLETED step and not
         // from anything in the dataset.
         d.clear();
         d.putAndInsertString(DCM_CommentsOnThePerformedProcedureStep, "late comment");
     },
     uid, DimseStatus::ProcessingFailure, "Performed Procedure Step Object may no longer be updated"},
    {"SetCompletedInLowerCase", true, Before::InProgress,
     [](DcmDataset& d) { d.putAndInsertString(DCM_PerformedProcedureStepStatus, "completed"); }, uid,
     DimseStatus::InvalidAttributeValue, "Performed Procedure Step Status is invalid"},
    {"SetUnknownUid", true, Before::InProgress, same, "1.2.3.4.5", DimseStatus::NoSuchSOPInstance,
     "No such SOP Instance"},
    {"SetEmptyUid", true, Before::InProgress, same, "", DimseStatus::NoSuchSOPInstance, "No such SOP Instance"},
    {"SetUidWithLetters", true, Before::InProgress, same, "1.2.x", DimseStatus::NoSuchSOPInstance,
     "SOP Instance UID '1.2.x' is not a valid UID"},
    {"SetCompletedWithoutEndDate", true, Before::InProgress,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedProcedureStepEndDate); }, uid,
     DimseStatus::MissingAttribute, "The DICOM tag (0040,0250) has to be present"},
    {"SetCompletedWithEmptySeries", true, Before::InProgress,
     [](DcmDataset& d) {
         // An empty series sequence in a COMPLETED N-SET gives MissingAttributeValue. The next
         // case leaves it out and gets MissingAttribute.
         d.findAndDeleteElement(DCM_PerformedSeriesSequence);
         d.insertEmptyElement(DCM_PerformedSeriesSequence);
     },
     uid, DimseStatus::MissingAttributeValue, "Attribute (0040,0340) is empty!"},
    {"SetCompletedWithoutSeries", true, Before::InProgress,
     [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerformedSeriesSequence); }, uid, DimseStatus::MissingAttribute,
     "Missing attribute (0040,0340)"},
    {"SetSeriesWithoutReferencedImages", true, Before::InProgress,
     [](DcmDataset& d) { removeFromSeries(d, DCM_ReferencedImageSequence); }, uid, DimseStatus::MissingAttribute,
     "Missing attribute (0008,1140)"},
    {"SetSeriesNotASequence", true, Before::InProgress,
     [](DcmDataset& d) { replaceByText(d, DCM_PerformedSeriesSequence); }, uid, DimseStatus::InvalidAttributeValue,
     "Attribute (0040,0340) is not a sequence (VR LO)"},
};

class MppsRefusedTest : public MppsProviderTest, public testing::WithParamInterface<RefusedCase> {};

// The same check runs for every case: a bad condition, the expected status in both places, the
// expected ERROR line, and a database that matches its dump from before the request.
TEST_P(MppsRefusedTest, LeavesTheDatabaseAsItWas) {
    const RefusedCase& c = GetParam();
    // InProgress and Completed both need the stored step. Completed also needs the N-SET below.
    if (c.before != Before::Nothing) createStored();
    if (c.before == Before::Completed) {
        // ASSERT stops the case if the setup fails, because the dump comparison would prove
        // nothing without it.
        ASSERT_TRUE(set(nSetCompletedDataset()).condition.good());
    }
    // The dump is taken after setup, so the comparison covers only what the refused request did.
    const auto before = dump();
    // Clearing the log makes sure the ERROR line found later comes from this request and not from
    // setup.
    log_->clear();

    DcmDataset dataset = c.nSet ? nSetCompletedDataset() : nCreateDataset();
    c.change(dataset);
    const Outcome outcome = c.nSet ? set(dataset, c.requestUid) : create(dataset, c.requestUid.c_str());

    EXPECT_TRUE(outcome.condition.bad());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.responseStatus, c.status);
    // When the line is missing, errorLines() shows what was logged instead.
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: " + c.errorLine)) << errorLines();
    EXPECT_EQ(dump(), before);
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomMPPS, MppsRefusedTest, testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sequences of a performed step are required whatever checkRequirementType says.
TEST_F(MppsProviderTest, RequiredSequencesDoNotDependOnTheRequirementCheck) {
    // Both the Step ID and the Scheduled Step sequence are removed, so the log shows which rule
    // fires when the requirement-type check is off.
    DcmDataset dataset = nCreateDataset();
    dataset.findAndDeleteElement(DCM_PerformedProcedureStepID);
    dataset.findAndDeleteElement(DCM_ScheduledStepAttributesSequence);
    // {false, true} turns off the requirement-type check and keeps the value check. The missing
    // sequence is refused anyway, and the missing Step ID is never reported.
    const Outcome outcome = create(dataset, uid, {false, true});
    EXPECT_EQ(outcome.status, DimseStatus::MissingAttribute);
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: Sequence does not exist (0040,0270)"));
    EXPECT_FALSE(log_->contains("(0040,0253)"));
}

TEST_F(MppsProviderTest, ANullDatasetTouchesNothing) {
    T_DIMSE_N_CreateRQ request{};
    T_DIMSE_N_CreateRSP response{};
    // Sentinel values in the response and in the status show that a refused call writes to neither
    // one.
    response.DimseStatus = 0x1234;
    wlDimseStatus status(0x4321);
    EXPECT_EQ(provider()->processNCreate(request, nullptr, response, status), EC_IllegalParameter);
    EXPECT_EQ(response.DimseStatus, 0x1234);
    EXPECT_EQ(status.status, 0x4321);
}

// ---------------------------------------------------------------------------
// What N-CREATE and N-SET write

TEST_F(MppsProviderTest, CreateStoresTheStepItsLinksAndProtocolCode) {
    const Outcome outcome = create(nCreateDataset());
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(outcome.status, DimseStatus::Success);
    EXPECT_EQ(outcome.responseStatus, DimseStatus::Success);
    EXPECT_EQ(outcome.responseUid, uid);
    // Columns the request does not fill come back from rows() as "<NULL>". The step is stored as
    // IN PROGRESS with no end date or time.
    EXPECT_THAT(
        rows("SELECT sop_instance_uid, study_instance_uid, stationaetitle, stationname, start_date, "
             "start_time, procedure_step_id, end_date, end_time, status, description, comments, modality "
             "FROM performed_procedure_steps"),
        ElementsAre(ElementsAre(uid, "1.2.826.0.1.3680043.2.1143.1", "MODALITY1", "<NULL>", "20261213", "101500",
                                "PPS1", "<NULL>", "<NULL>", "IN PROGRESS", "Chest CT", "<NULL>", "CT")));
    // The step is linked to scheduled step 1, which is the step the standard dataset names.
    EXPECT_THAT(rows("SELECT performed_procedure_step_fk, scheduled_procedure_step_fk FROM pps_has_sps"),
                ElementsAre(ElementsAre(uid, "1")));
    // The protocol code gets p_id 1 because the table starts out empty. Its link is checked next.
    EXPECT_THAT(rows("SELECT p_id, code_value, coding_scheme_designator, coding_scheme_version, code_meaning "
                     "FROM protocol_codes"),
                ElementsAre(ElementsAre("1", "CHEST", "99LOCAL", "<NULL>", "Chest routine")));
    EXPECT_THAT(rows("SELECT performed_procedure_step_fk, protocol_code_fk FROM pps_has_protocol_codes"),
                ElementsAre(ElementsAre(uid, "1")));
    // The standard N-CREATE dataset stores no series rows. Tests that need a series rebuild the
    // sequence with appendSeries.
    EXPECT_THAT(rows("SELECT COUNT(*) FROM performed_series"), ElementsAre(ElementsAre("0")));
}

// One N-CREATE whose Scheduled Step sequence holds one item for each pair.
struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // step ID, requested procedure ID
    std::vector<std::string> linked;                         // scheduled_procedure_steps.p_id, in row order
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class MppsLinkTest : public MppsProviderTest, public testing::WithParamInterface<LinkCase> {};

// Checks which scheduled_procedure_steps rows the new step gets linked to, found through step ID
// and requested procedure ID.
TEST_P(MppsLinkTest, LinksTheNamedScheduledSteps) {
    DcmDataset dataset = nCreateDataset();
    // The standard items are removed, so only the pairs of this case decide the links.
    dataset.findAndDeleteElement(DCM_ScheduledStepAttributesSequence);
    for (const auto& [stepId, procedureId] : GetParam().items) {
        DcmItem& item = appendItem(dataset, DCM_ScheduledStepAttributesSequence);
        // Every item carries the same Study Instance UID, so only the two IDs change from one item
        // to the next.
        item.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
        item.putAndInsertString(DCM_ScheduledProcedureStepID, stepId.c_str());
        item.putAndInsertString(DCM_RequestedProcedureID, procedureId.c_str());
    }
    const Outcome outcome = create(dataset);
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    std::vector<std::string> linked;
    // Sorting by the link table's p_id gives the links in the order they were inserted.
    for (const auto& row : rows("SELECT scheduled_procedure_step_fk FROM pps_has_sps ORDER BY p_id")) {
        linked.push_back(row[0]);
    }
    EXPECT_EQ(linked, GetParam().linked);
    // The step is stored exactly once, whether it gets no links, one link or several.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM performed_procedure_steps")[0][0], "1");
}

// With an empty step ID, the requested procedure ID decides the links: RP1 links steps 1 and 2. A
// step named twice gets one link. Names that match nothing, or two empty IDs, still store the
// step, just without links.
const LinkCase linkCases[] = {
    {"ByStepId", {{"SPS2", "RP1"}}, {"2"}},
    {"ByRequestedProcedureWhenTheStepIdIsEmpty", {{"", "RP1"}}, {"1", "2"}},
    {"NoMatchStoresWithoutLink", {{"SPS9", "RP9"}}, {}},
    {"BothEmptyStoresWithoutLink", {{"", ""}}, {}},
    {"TheSameStepTwiceGivesOneLink", {{"SPS1", "RP1"}, {"SPS1", "RP1"}}, {"1"}},
    // In text order of the keys: "10" before "3".
    {"TwoStepsInTextOrderOfTheirKeys", {{"SPS3", "RP2"}, {"SPS10", "RP2"}}, {"10", "3"}},
};

INSTANTIATE_TEST_SUITE_P(wlProviderDicomMPPS, MppsLinkTest, testing::ValuesIn(linkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MppsProviderTest, ACreateWithoutUidGetsAGeneratedOne) {
    // A null UID makes the provider create one. The generated UID is both stored and sent back in
    // the response.
    const Outcome outcome = create(nCreateDataset(), nullptr);
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(outcome.responseUid, generatedUid_);
    EXPECT_EQ(rows("SELECT sop_instance_uid FROM performed_procedure_steps")[0][0], generatedUid_);
    EXPECT_TRUE(
        log_->hasLine("INFO", "SCP-1: Affected SOP Instance UID not provided. Created new UID: " + generatedUid_));
}

// The COMPLETED N-SET fills in the end date and time, keeps the Step ID from the N-CREATE, and
// adds one series with one referenced image.
TEST_F(MppsProviderTest, SetCompletedStoresTheEndAndTheSeries) {
    createStored();
    const Outcome outcome = set(nSetCompletedDataset());
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(outcome.responseStatus, DimseStatus::Success);
    EXPECT_THAT(rows("SELECT status, end_date, end_time, procedure_step_id FROM performed_procedure_steps"),
                ElementsAre(ElementsAre("COMPLETED", "20261213", "103000", "PPS1")));
    EXPECT_THAT(rows("SELECT series_instance_uid, pps_fk, protocol_name FROM performed_series"),
                ElementsAre(ElementsAre("1.2.826.0.1.3680043.2.1143.2", uid, "Chest routine")));
    EXPECT_THAT(
        rows("SELECT ps_fk, sop_class_uid, sop_instance_uid FROM referenced_image"),
        ElementsAre(ElementsAre("1.2.826.0.1.3680043.2.1143.2", UID_CTImageStorage, "1.2.826.0.1.3680043.2.1143.3")));
    // The links of the N-CREATE stay.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pps_has_sps")[0][0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pps_has_protocol_codes")[0][0], "1");
}

TEST_F(MppsProviderTest, ASetWithCommentsOnlyKeepsEverythingElse) {
    DcmDataset dataset = nCreateDataset();
    dataset.findAndDeleteElement(DCM_PerformedSeriesSequence);
    // A series and a dose comment are stored at N-CREATE, so the N-SET below can show that it
    // leaves them alone.
    appendSeries(dataset, "1.2.3.1", "1.2.3.2");
    dataset.putAndInsertString(DCM_CommentsOnRadiationDose, "low dose");
    ASSERT_TRUE(create(dataset).condition.good());

    DcmDataset comments;
    comments.putAndInsertString(DCM_CommentsOnThePerformedProcedureStep, "patient moved");
    // This N-SET carries nothing but a comment, so only that column changes and the status stays
    // IN PROGRESS.
    const Outcome outcome = set(comments);
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    EXPECT_EQ(rows("SELECT comments, status FROM performed_procedure_steps")[0],
              (std::vector<std::string>{"patient moved", "IN PROGRESS"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM performed_series")[0][0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM referenced_image")[0][0], "1");
    EXPECT_EQ(rows("SELECT comments FROM radiation_dose")[0][0], "low dose");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pps_has_protocol_codes")[0][0], "1");
}

TEST_F(MppsProviderTest, ASetWithOnlyANewSeriesReplacesTheSeriesAndKeepsTheStepRow) {
    DcmDataset dataset = nCreateDataset();
    dataset.findAndDeleteElement(DCM_PerformedSeriesSequence);
    appendSeries(dataset, "1.2.3.1", "1.2.3.2");
    ASSERT_TRUE(create(dataset).condition.good());
    // The whole step row is copied now and compared again after the N-SET.
    const auto step = rows("SELECT * FROM performed_procedure_steps");

    DcmDataset series;
    appendSeries(series, "1.2.3.5", "1.2.3.6");
    appendSeries(series, "1.2.3.1", "1.2.3.7");
    const Outcome outcome = set(series);
    ASSERT_TRUE(outcome.condition.good()) << outcome.condition.text();
    // The N-SET has no attribute for the step row itself, so its statement is empty. That gives a
    // warning, not a failure.
    EXPECT_TRUE(log_->hasLine("WARN",
                              "SCP-1: SQL Statement empty: DICOM attributes from the Performed Procedure "
                              "Step Information module are likely absent."));
    EXPECT_EQ(rows("SELECT * FROM performed_procedure_steps"), step);
    EXPECT_THAT(rows("SELECT series_instance_uid FROM performed_series ORDER BY series_instance_uid"),
                ElementsAre(ElementsAre("1.2.3.1"), ElementsAre("1.2.3.5")));
    EXPECT_THAT(rows("SELECT ps_fk, sop_instance_uid FROM referenced_image ORDER BY sop_instance_uid"),
                ElementsAre(ElementsAre("1.2.3.5", "1.2.3.6"), ElementsAre("1.2.3.1", "1.2.3.7")));
}

TEST_F(MppsProviderTest, ASetWithoutStatusKeepsInProgress) {
    createStored();
    DcmDataset dataset;
    // An N-SET without a status keeps the step IN PROGRESS, so a later COMPLETED N-SET is still
    // accepted.
    dataset.putAndInsertString(DCM_PerformedProcedureStepDescription, "Chest CT with contrast");
    ASSERT_TRUE(set(dataset).condition.good());
    EXPECT_EQ(rows("SELECT status, description FROM performed_procedure_steps")[0],
              (std::vector<std::string>{"IN PROGRESS", "Chest CT with contrast"}));
    // A second N-SET is still accepted.
    ASSERT_TRUE(set(nSetCompletedDataset()).condition.good());
}

TEST_F(MppsProviderTest, ASetWithModalityWarnsAndUpdatesIt) {
    createStored();
    DcmDataset dataset;
    // Modality may not appear in an N-SET. The check is skipped with a warning, but the value is
    // still written.
    dataset.putAndInsertString(DCM_Modality, "MR");
    ASSERT_TRUE(set(dataset).condition.good());
    EXPECT_TRUE(log_->hasLine("WARN", "SCP-1: Skipping checks for DICOM tag (0008,0060), because it is not allowed"));
    EXPECT_EQ(rows("SELECT modality FROM performed_procedure_steps")[0][0], "MR");
}

TEST_F(MppsProviderTest, AQuoteInACommentRoundTrips) {
    DcmDataset dataset = nCreateDataset();
    // Quotes in the comment reach the column exactly as they were sent, at N-CREATE and at N-SET
    // alike.
    dataset.putAndInsertString(DCM_CommentsOnThePerformedProcedureStep, "O'Brien's 'first' scan");
    ASSERT_TRUE(create(dataset).condition.good());
    EXPECT_EQ(rows("SELECT comments FROM performed_procedure_steps")[0][0], "O'Brien's 'first' scan");
    DcmDataset comments;
    comments.putAndInsertString(DCM_CommentsOnThePerformedProcedureStep, "it's done'); DELETE FROM patients; --");
    ASSERT_TRUE(set(comments).condition.good());
    EXPECT_EQ(rows("SELECT comments FROM performed_procedure_steps")[0][0], "it's done'); DELETE FROM patients; --");
    // The text in the comment runs no statement: patients still has its one row.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM patients")[0][0], "1");
}

TEST_F(MppsProviderTest, TextIsStoredAsUtf8) {
    DcmDataset dataset = nCreateDataset();
    // The description is given as single bytes. The expected value below has each of them as a
    // two-byte UTF-8 sequence.
    dataset.putAndInsertString(DCM_PerformedProcedureStepDescription,
                               "Thorax \xFC"
                               "berpr\xFC"
                               "fung");
    ASSERT_TRUE(create(dataset).condition.good());
    EXPECT_EQ(rows("SELECT description FROM performed_procedure_steps")[0][0],
              "Thorax \xC3\xBC"
              "berpr\xC3\xBC"
              "fung");
}

// A statement that fails in the middle of the list (a series already stored
// for another instance) leaves no row of the request behind, not even the
// protocol code it named first.
TEST_F(MppsProviderTest, AFailureInTheMiddleOfTheStatementsLeavesNoRow) {
    DcmDataset first = nCreateDataset();
    first.findAndDeleteElement(DCM_PerformedSeriesSequence);
    appendSeries(first, "1.2.3.1", "1.2.3.2");
    ASSERT_TRUE(create(first, "1.2.3.100").condition.good());
    const auto before = dump();

    DcmDataset second = nCreateDataset();
    second.findAndDeleteElement(DCM_PerformedSeriesSequence);
    appendSeries(second, "1.2.3.9", "1.2.3.10");
    appendSeries(second, "1.2.3.1", "1.2.3.11");
    // This new code would be written before the series. The unchanged dump shows that it is undone
    // along with everything else.
    appendCode(second, DCM_PerformedProtocolCodeSequence, "NEW", "99LOCAL", "A code not stored yet");
    const Outcome outcome = create(second, "1.2.3.200");
    EXPECT_TRUE(outcome.condition.bad());
    EXPECT_EQ(outcome.status, DimseStatus::ProcessingFailure);
    EXPECT_TRUE(log_->contains("SCP-1: Query failed (", "ERROR"));
    EXPECT_EQ(dump(), before);
}

// Two stored rows of one protocol code never fail a request: the lowest key is linked.
TEST_F(MppsProviderTest, ADuplicateProtocolCodeRowLinksTheLowestKey) {
    // Two rows hold the same code value and scheme, and the one with the higher key is inserted
    // first.
    db().exec(
        "INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator) VALUES "
        "(7, 'CHEST', '99LOCAL'), (5, 'CHEST', '99LOCAL');");
    DcmDataset dataset = nCreateDataset();
    // The standard dataset already names CHEST, so the request ends up naming it twice. That gives
    // two links, both to key 5, and no new protocol_codes row.
    appendCode(dataset, DCM_PerformedProtocolCodeSequence, "CHEST", "99LOCAL", "Chest routine");
    ASSERT_TRUE(create(dataset).condition.good());
    EXPECT_THAT(rows("SELECT protocol_code_fk FROM pps_has_protocol_codes ORDER BY p_id"),
                ElementsAre(ElementsAre("5"), ElementsAre("5")));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM protocol_codes")[0][0], "2");
}

TEST_F(MppsProviderTest, ChildTablesGetTheirRows) {
    DcmDataset dataset = nCreateDataset();
    // Tag (0040,0301) is given by number and stored as text. The column reads back "12".
    dataset.putAndInsertString(DcmTagKey(0x0040, 0x0301), "12");  // Total Number of Exposures (US)
    dataset.putAndInsertString(DCM_EntranceDoseInmGy, "1.5");
    DcmItem& exposure = appendItem(dataset, DcmTagKey(0x0040, 0x030E));
    exposure.putAndInsertString(DCM_KVP, "120");
    exposure.putAndInsertString(DCM_RadiationMode, "CONTINUOUS");
    // An empty exposure item adds no exposure_dose row, so that table ends up with a single row.
    appendItem(dataset, DcmTagKey(0x0040, 0x030E));  // an empty item stores nothing
    appendCode(dataset, DCM_ReasonForPerformedProcedureCodeSequence, "R1", "99LOCAL", "Reason one");
    appendCode(dataset, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, "D1", "99LOCAL", "Stopped");
    appendCode(dataset, DCM_BillingProcedureStepSequence, "B1", "99LOCAL", "Billing");
    DcmItem& film = appendItem(dataset, DCM_FilmConsumptionSequence);
    film.putAndInsertString(DCM_NumberOfFilms, "2");
    film.putAndInsertString(DCM_FilmSizeID, "14INX17IN");
    // A billing supply item holds a coded item and a quantity sequence with its own coded unit.
    // All of them end up in the one billing_supplies row.
    DcmItem& supply = appendItem(dataset, DCM_BillingSuppliesAndDevicesSequence);
    appendCode(supply, DCM_BillingItemSequence, "S1", "99LOCAL", "Syringe");
    DcmItem& quantity = appendItem(supply, DCM_QuantitySequence);
    quantity.putAndInsertString(DCM_Quantity, "3");
    appendCode(quantity, DCM_MeasuringUnitsSequence, "ml", "UCUM", "millilitre");
    ASSERT_TRUE(create(dataset).condition.good());

    EXPECT_THAT(rows("SELECT pps_fk, number_of_exposures, entrance_dose_mgy, comments FROM radiation_dose"),
                ElementsAre(ElementsAre(uid, "12", "1.5", "<NULL>")));
    EXPECT_THAT(rows("SELECT radiation_mode, kvp FROM exposure_dose"), ElementsAre(ElementsAre("CONTINUOUS", "120")));
    EXPECT_THAT(rows("SELECT code_value, code_meaning FROM pp_reason"), ElementsAre(ElementsAre("R1", "Reason one")));
    EXPECT_THAT(rows("SELECT code_value FROM pp_discontinuation_reason"), ElementsAre(ElementsAre("D1")));
    EXPECT_THAT(rows("SELECT code_value FROM billing_procedure_step"), ElementsAre(ElementsAre("B1")));
    EXPECT_THAT(rows("SELECT number_of_films, medium_type, film_size_id FROM film_consumption"),
                ElementsAre(ElementsAre("2", "<NULL>", "14INX17IN")));
    EXPECT_THAT(rows("SELECT bi_code_value, bi_code_meaning, q_quantity, q_unit_code_value, "
                     "q_unit_coding_scheme_designator FROM billing_supplies"),
                ElementsAre(ElementsAre("S1", "Syringe", "3", "ml", "UCUM")));

    // An N-SET that carries a sequence replaces only that table's rows; two
    // discontinuation reasons store none.
    DcmDataset change;
    // Two discontinuation reasons leave that table empty after the N-SET, even though the N-CREATE
    // had stored one.
    appendCode(change, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, "D2", "99LOCAL", "Two");
    appendCode(change, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, "D3", "99LOCAL", "Three");
    // Sending only the dose comment rewrites the radiation_dose row from what this N-SET carries,
    // so the number of exposures, which is not sent again, reads "<NULL>".
    change.putAndInsertString(DCM_CommentsOnRadiationDose, "checked");
    ASSERT_TRUE(set(change).condition.good());
    EXPECT_TRUE(rows("SELECT * FROM pp_discontinuation_reason").empty());
    EXPECT_THAT(rows("SELECT number_of_exposures, comments FROM radiation_dose"),
                ElementsAre(ElementsAre("<NULL>", "checked")));
    // Tables whose sequences the N-SET leaves out keep their rows.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pp_reason")[0][0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM exposure_dose")[0][0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM billing_supplies")[0][0], "1");
}

// ---------------------------------------------------------------------------
// The providers of all associations write on the one connection of the
// writer they share, each request committed before its call returns.

TEST_F(MppsProviderTest, TheProvidersShareTheWritersConnectionAndCommitEachRequest) {
    // The DEBUG line that is logged when the writer opens worklist.db. Counting it shows how many
    // times the file was opened.
    const std::string opened = "<MPPS>: Database opened at " + path_.string();
    auto first = provider();
    // A second association (2) uses the same writer_, so both providers write on one connection.
    auto second = std::make_unique<wlProviderDicomMPPS>(2, wlProviderChecks{}, nullptr, writer_);

    ASSERT_TRUE(create(*first, nCreateDataset()).condition.good());
    // Committed before the call returns: another connection reads it while
    // the writer still holds its own open.
    EXPECT_THAT(rows("SELECT status FROM performed_procedure_steps"), ElementsAre(ElementsAre("IN PROGRESS")));
    const std::string other = "1.2.826.0.1.3680043.2.1143.11";
    // This request names SPS2 and uses its own UID, so it does not clash with the first step.
    ASSERT_TRUE(create(*second, nCreateDataset("SPS2"), other.c_str()).condition.good());
    ASSERT_TRUE(set(*first, nSetCompletedDataset()).condition.good());
    EXPECT_THAT(rows("SELECT status, end_time FROM performed_procedure_steps ORDER BY sop_instance_uid"),
                ElementsAre(ElementsAre("COMPLETED", "103000"), ElementsAre("IN PROGRESS", "<NULL>")));

    // A refused request undoes only its own statements; the connection stays.
    const Outcome duplicate = create(*second, nCreateDataset());
    EXPECT_EQ(duplicate.status, DimseStatus::DuplicateSOPInstance);
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-2: Duplicate SOP Instance"));
    // Different series and image UIDs keep this N-SET clear of the first step's series.
    ASSERT_TRUE(set(*second, nSetCompletedDataset("1.2.3.4.5", "1.2.3.4.5.6"), other).condition.good());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM performed_procedure_steps WHERE status = 'COMPLETED'")[0][0], "2");
    // One open and no close while both providers are alive.
    EXPECT_EQ(log_->countContaining(opened, "DEBUG"), 1u);
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 0u);

    // The connection ends with the writer, once no provider holds it.
    first.reset();
    second.reset();
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 0u);
    writer_.reset();
    EXPECT_EQ(log_->countContaining("<MPPS>: Database closed", "DEBUG"), 1u);
}

// Without a writer every request fails before it touches anything.
TEST_F(MppsProviderTest, AProviderWithoutWriterFails) {
    // With nullptr as the writer, the request is refused with "No data source" and the dump stays
    // the same.
    wlProviderDicomMPPS orphan(1, wlProviderChecks{}, nullptr, nullptr);
    const auto before = dump();
    const Outcome outcome = create(orphan, nCreateDataset());
    EXPECT_TRUE(outcome.condition.bad());
    EXPECT_EQ(outcome.responseStatus, DimseStatus::ProcessingFailure);
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: No data source"));
    EXPECT_EQ(dump(), before);
}

TEST_F(MppsProviderTest, AProviderFollowsAWorklistDbReplacedBetweenRequests) {
    const auto association = provider();
    ASSERT_TRUE(create(*association, nCreateDataset()).condition.good());

    // A restored backup: another file, without the instance, renamed over
    // worklist.db while the provider holds the old one open.
    const std::filesystem::path restored = dir_ / "restored.db";
    // The restored file gets the current schema and then the same chain of one patient, one
    // request, one requested procedure RP1 and one step SPS1.
    ASSERT_TRUE(Database::wlDatasourceSqlite("restore", restored).updateDatabaseSchema().good());
    RawDatabase(restored).exec(
        "INSERT INTO patients (p_id, patient_id, name_dicom) VALUES (1, 'P1', 'Doe^Jane');"
        "INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');"
        "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id) VALUES (1, 1, 'RP1');"
        "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id) "
        "VALUES (1, 1, 'SPS1');");
    // The fixture's own connection to worklist.db is closed before the file is renamed.
    raw_.reset();
    std::filesystem::rename(restored, path_);

    // On the old file this would be a duplicate; the new one takes it.
    const Outcome created = create(*association, nCreateDataset());
    ASSERT_TRUE(created.condition.good()) << created.condition.text();
    EXPECT_TRUE(log_->contains("was replaced; opening it again", "WARN"));
    EXPECT_THAT(rows("SELECT sop_instance_uid, status FROM performed_procedure_steps"),
                ElementsAre(ElementsAre(uid, "IN PROGRESS")));
    EXPECT_THAT(rows("SELECT scheduled_procedure_step_fk FROM pps_has_sps"), ElementsAre(ElementsAre("1")));
    ASSERT_TRUE(set(*association, nSetCompletedDataset()).condition.good());
    EXPECT_THAT(rows("SELECT status FROM performed_procedure_steps"), ElementsAre(ElementsAre("COMPLETED")));
}

TEST(wlProviderDicomMPPSUid, Validity) {
    // A valid UID is made of digit components joined by single dots. "0.0" is valid. An empty
    // component, a leading or trailing dot, a letter, a space or a quote makes it invalid.
    for (const char* valid : {"1", "1.2", "1.2.840.10008.3.1.2.3.3", "0.0"}) {
        EXPECT_TRUE(wlProviderDicomMPPS::isValidUid(valid)) << valid;
    }
    for (const char* invalid : {"", ".", "1.", ".1", "1..2", "1.2a", "1 .2", "1.2'"}) {
        EXPECT_FALSE(wlProviderDicomMPPS::isValidUid(invalid)) << invalid;
    }
    // 64 characters is the longest UID that is accepted; 65 is refused.
    EXPECT_TRUE(wlProviderDicomMPPS::isValidUid(std::string(64, '1')));
    EXPECT_FALSE(wlProviderDicomMPPS::isValidUid(std::string(65, '1')));
}

}  // namespace
