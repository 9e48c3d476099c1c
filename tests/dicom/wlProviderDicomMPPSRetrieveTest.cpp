// The MPPS N-GET provider on a real worklist.db in a temporary folder: what
// an N-CREATE and N-SET stored comes back item by item, the attribute list
// and the complete set, the statuses of a request that cannot be answered.

#include "dicom/wlProviderDicomMPPSRetrieve.h"

#include "MppsDatasets.h"

#include "dicom/DimseStatus.h"
#include "dicom/MppsAttributes.h"
#include "dicom/wlProviderDicomMPPS.h"

#include "database/RawDatabase.h"
#include "database/wlDatasourceSqlite.h"
#include "dcmtools/DcmObjectToString.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using dicom_test::appendCode;
using dicom_test::appendItem;
using dicom_test::appendSeries;
using dicom_test::itemsOf;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// The instance UID that every N-CREATE and N-SET here addresses and that most N-GETs request, so
// the stored instance and the retrieved one are the same row.
constexpr const char* uid = "1.2.826.0.1.3680043.2.1143.40";
constexpr const char* studyUid = "1.2.826.0.1.3680043.2.1143.1";

using MppsAttributes::ExposureDoseSequence;
using MppsAttributes::TotalNumberOfExposures;

// What one N-GET leaves behind: the returned condition, both status codes, the data set type
// written into the response, and the data set the provider hands over (null when it builds none).
struct Answer {
    OFCondition condition;
    std::uint16_t status = 0;          // left in the wlDimseStatus
    std::uint16_t responseStatus = 0;  // written into the response
    T_DIMSE_DataSetType dataSetType = DIMSE_DATASET_NULL;
    std::unique_ptr<DcmDataset> dataset;
};

// The value of tag in item as UTF-8; "<absent>" when there is no element,
// "<items>" for a sequence with items ("" without).
std::string valueOf(DcmItem& item, const DcmTagKey& tag) {
    DcmElement* element = nullptr;
    // A missing element gives "<absent>", so a test can tell an attribute left out from one sent
    // with an empty value, which gives "".
    if (item.findAndGetElement(tag, element).bad() || element == nullptr) return "<absent>";
    // Sequences are not read as text: an empty one gives "" and one with items gives "<items>";
    // callers use itemsOf to look inside.
    if (element->ident() == EVR_SQ) return element->isEmpty() ? "" : "<items>";
    std::string value;
    EXPECT_TRUE(wlProviderDicom::findAndGetString(item, DcmTag(tag), value, false).good());
    return value;
}

// The tags item holds, as text.
std::vector<std::string> tagsOf(DcmItem& item) {
    std::vector<std::string> tags;
    // Collects the tag of each top-level element in the item's own order, so ElementsAre and plain
    // vector comparisons check order as well as membership.
    for (unsigned long i = 0; i < item.card(); ++i) tags.push_back(item.getElement(i)->getTag().toString().c_str());
    return tags;
}

// Turns expected keys into the same text form tagsOf produces, so the two can be compared with the
// container matchers.
std::vector<std::string> tagTexts(const std::vector<DcmTagKey>& keys) {
    std::vector<std::string> texts;
    for (const DcmTagKey& key : keys) texts.push_back(key.toString().c_str());
    return texts;
}

// The printout of the sequence tag of item.
std::string printed(DcmItem& item, const DcmTagKey& tag) {
    DcmElement* element = nullptr;
    // The whole printout of the element, nested items included, so comparing two printouts
    // compares two answers item by item.
    if (item.findAndGetElement(tag, element).bad()) return "<absent>";
    return dcmObjectToString(*element);
}

// The five attributes the complete set adds beyond supportedAttributes(); the first test shows
// each is present and empty.
const std::vector<DcmTagKey> completeSetExtras = {DCM_ReferencedPatientSequence, DCM_ProcedureCodeSequence, DCM_StudyID,
                                                  DCM_PerformedLocation, DCM_PerformedProcedureTypeDescription};

class MppsRetrieveTest : public testing::Test {
protected:
    MppsRetrieveTest() {
        // The schema is created through the data source before any raw SQL, so the inserts below
        // find their tables.
        EXPECT_TRUE(Database::wlDatasourceSqlite("setup", path_).updateDatabaseSchema().good());
        // Requested procedure RP1 with its code and study, steps SPS1 and
        // SPS2, each with a protocol code of its own.
        db().exec(
            "INSERT INTO patients (p_id, patient_id, name_dicom, birthdate, sex) "
            "VALUES (1, 'P1', 'Doe^Jane', '19700101', 'F');"
            "INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');"
            "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id, description, "
            "rpc_code_value, rpc_coding_scheme_designator, rpc_code_meaning, rs_sop_class_uid, rs_sop_instance_uid) "
            "VALUES (1, 1, 'RP1', 'CT Thorax', 'RPC1', '99LOCAL', 'Thorax', '1.2.840.10008.3.1.2.3.1', '1.2.3.9');"
            "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id, description) "
            "VALUES (1, 1, 'SPS1', 'Thorax plain'), (2, 1, 'SPS2', 'Thorax contrast');"
            "INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator, code_meaning) "
            "VALUES (1, 'PLAIN', '99LOCAL', 'Plain'), (2, 'CONTRAST', '99LOCAL', 'Contrast');"
            "INSERT INTO sps_has_protocol_codes (scheduled_procedure_step_fk, protocol_code_fk) VALUES (1, 1), (2, "
            "2);");
        // Setup may log; clearing here means each test sees only what its own calls log.
        log_->clear();
    }

    // Opens the raw connection only when a test first writes SQL directly, and keeps it open for
    // the rest of the test.
    database_test::RawDatabase& db() {
        if (!raw_) raw_ = std::make_unique<database_test::RawDatabase>(path_);
        return *raw_;
    }

    // A new data source for each provider, all on the same worklist.db file, so what one provider
    // writes is read back by the next.
    std::unique_ptr<Database::wlDatasource> source() {
        return std::make_unique<Database::wlDatasourceSqlite>("1", path_);
    }

    // The instance as the MPPS provider stores it from an N-CREATE.
    void create(DcmDataset dataset) {
        T_DIMSE_N_CreateRQ request{};
        std::strcpy(request.AffectedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass);
        std::strcpy(request.AffectedSOPInstanceUID, uid);
        // Declares that the request carries the Affected SOP Instance UID set just above.
        request.opts = O_NCREATE_AFFECTEDSOPINSTANCEUID;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        T_DIMSE_N_CreateRSP response{};
        wlDimseStatus status(DimseStatus::Success);
        // The provider writes through an MppsGroupWriter over its own data source; nothing is kept
        // between calls except the file.
        wlProviderDicomMPPS provider(1, {}, nullptr, std::make_shared<MppsGroupWriter>(source()));
        const OFCondition created = provider.processNCreate(request, &dataset, response, status);
        // A fatal assertion inside a void helper only returns from the helper, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(created.good()) << created.text();
    }

    // An instance linked to both scheduled steps, SPS1 and SPS2.
    void createLinkedToBothSteps() {
        DcmDataset created = dicom_test::nCreateDataset("SPS1", "RP1");
        // A second Scheduled Step Attributes item in the same study, linking the instance to SPS2
        // of RP1 besides the SPS1 item built by nCreateDataset.
        DcmItem& second = appendItem(created, DCM_ScheduledStepAttributesSequence);
        second.putAndInsertString(DCM_StudyInstanceUID, studyUid);
        second.putAndInsertString(DCM_ScheduledProcedureStepID, "SPS2");
        second.putAndInsertString(DCM_RequestedProcedureID, "RP1");
        ASSERT_NO_FATAL_FAILURE(create(created));
    }

    void set(DcmDataset dataset) {
        T_DIMSE_N_SetRQ request{};
        std::strcpy(request.RequestedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass);
        // The same UID as create, so the N-SET updates the instance stored there; create must run
        // first.
        std::strcpy(request.RequestedSOPInstanceUID, uid);
        request.DataSetType = DIMSE_DATASET_PRESENT;
        T_DIMSE_N_SetRSP response{};
        wlDimseStatus status(DimseStatus::Success);
        wlProviderDicomMPPS provider(1, {}, nullptr, std::make_shared<MppsGroupWriter>(source()));
        const OFCondition updated = provider.processNSet(request, &dataset, response, status);
        ASSERT_TRUE(updated.good()) << updated.text();
    }

    // One N-GET; words: the Attribute Identifier List as sent (none: no
    // list).
    Answer get(const std::string& requestUid, std::vector<DIC_US> words = {}, wlProviderChecks checks = {}) {
        T_DIMSE_N_GetRQ request{};
        std::strcpy(request.RequestedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass);
        // The request is zeroed first, so a UID of up to 64 characters keeps its terminator; an
        // empty string leaves the field empty.
        std::strncpy(request.RequestedSOPInstanceUID, requestUid.c_str(), 64);
        // ListCount counts 16-bit words, two per tag, not tags; an odd count is sent as it stands
        // so the provider's handling of it can be tested.
        request.ListCount = static_cast<int>(words.size());
        // An empty vector sends no list at all, which asks for the complete set.
        request.AttributeIdentifierList = words.empty() ? nullptr : words.data();
        T_DIMSE_N_GetRSP response{};
        // Preset to a failure status so a Success in the answer proves the provider wrote it.
        response.DimseStatus = DimseStatus::ProcessingFailure;
        // A value no step writes: shows where the provider leaves it alone.
        response.DataSetType = DIMSE_DATASET_PRESENT;
        wlDimseStatus status(DimseStatus::Success);
        Answer answer;
        // Provider number 1 is the one that appears as "SCP-1" in the log lines the tests check.
        wlProviderDicomMPPSRetrieve provider(1, checks, source());
        answer.condition = provider.processNGet(request, response, answer.dataset, status);
        answer.status = status.status;
        answer.responseStatus = response.DimseStatus;
        answer.dataSetType = response.DataSetType;
        return answer;
    }

    // Each tag becomes two words, group then element; {DCM_PatientName} becomes {0x0010, 0x0010},
    // addressed to the stored uid.
    Answer get(const std::vector<DcmTagKey>& tags) {
        std::vector<DIC_US> words;
        for (const DcmTagKey& tag : tags) {
            words.push_back(tag.getGroup());
            words.push_back(tag.getElement());
        }
        return get(uid, words);
    }

    // An N-CREATE and an N-SET with a value in every table: two series with
    // one image each, two film consumption rows (the first without Number of
    // Films), two billing supplies (the first with quantity and units, the
    // second without quantity), exposure dose, reasons, billing code and
    // radiation dose.
    void storeFullInstance() {
        // The N-CREATE part: SPS1 of RP1 with reason, billing code, exposure count, dose comment
        // and one exposure dose item.
        DcmDataset created = dicom_test::nCreateDataset("SPS1", "RP1");
        appendCode(created, DCM_ReasonForPerformedProcedureCodeSequence, "R1", "99LOCAL", "Routine");
        appendCode(created, DCM_BillingProcedureStepSequence, "B1", "99LOCAL", "Billing");
        created.putAndInsertString(TotalNumberOfExposures, "5");
        created.putAndInsertString(DCM_CommentsOnRadiationDose, "low");
        DcmItem& dose = appendItem(created, ExposureDoseSequence);
        dose.putAndInsertString(DCM_KVP, "120");
        dose.putAndInsertString(DCM_RadiationMode, "CONTINUOUS");
        ASSERT_NO_FATAL_FAILURE(create(created));

        // nSetCompletedDataset supplies the first series with its one image; appendSeries adds the
        // second, giving two series of one image each.
        DcmDataset completed =
            dicom_test::nSetCompletedDataset("1.2.826.0.1.3680043.2.1143.2", "1.2.826.0.1.3680043.2.1143.3");
        appendSeries(completed, "1.2.826.0.1.3680043.2.1143.4", "1.2.826.0.1.3680043.2.1143.5");
        // The first film item has no Number of Films, the second no Film Size ID, so each absent
        // value can be checked on retrieval.
        DcmItem& paper = appendItem(completed, DCM_FilmConsumptionSequence);
        paper.putAndInsertString(DCM_MediumType, "PAPER");
        paper.putAndInsertString(DCM_FilmSizeID, "8INX10IN");
        DcmItem& film = appendItem(completed, DCM_FilmConsumptionSequence);
        film.putAndInsertString(DCM_NumberOfFilms, "2");
        film.putAndInsertString(DCM_MediumType, "BLUE FILM");
        DcmItem& supply = appendItem(completed, DCM_BillingSuppliesAndDevicesSequence);
        appendCode(supply, DCM_BillingItemSequence, "CATH", "99LOCAL", "Catheter");
        DcmItem& quantity = appendItem(supply, DCM_QuantitySequence);
        quantity.putAndInsertString(DCM_Quantity, "3");
        appendCode(quantity, DCM_MeasuringUnitsSequence, "{pcs}", "UCUM", "pieces");
        // The second supply has only a billing item and no Quantity Sequence, to show that nothing
        // is added for the missing quantity.
        DcmItem& noQuantity = appendItem(completed, DCM_BillingSuppliesAndDevicesSequence);
        appendCode(noQuantity, DCM_BillingItemSequence, "GLOVE", "99LOCAL", "Gloves");
        ASSERT_NO_FATAL_FAILURE(set(completed));
    }

    testing_support::TempDir dir_;
    testing_support::ScopedMemoryLog log_;
    const std::filesystem::path path_ = dir_ / "worklist.db";
    std::unique_ptr<database_test::RawDatabase> raw_;
};

TEST_F(MppsRetrieveTest, TheCompleteSetGivesBackWhatWasStored) {
    storeFullInstance();
    // No list: the complete set.
    const Answer answer = get(uid);
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    EXPECT_EQ(answer.status, DimseStatus::Success);
    EXPECT_EQ(answer.responseStatus, DimseStatus::Success);
    EXPECT_EQ(answer.dataSetType, DIMSE_DATASET_PRESENT);
    ASSERT_TRUE(answer.dataset);
    DcmDataset& d = *answer.dataset;

    std::vector<DcmTagKey> expected = wlProviderDicomMPPSRetrieve::supportedAttributes();
    // Expected tags are every supported attribute plus the five extras, and nothing else.
    expected.insert(expected.end(), completeSetExtras.begin(), completeSetExtras.end());
    EXPECT_THAT(tagsOf(d), UnorderedElementsAreArray(tagTexts(expected)));
    for (const DcmTagKey& extra : completeSetExtras) EXPECT_EQ(valueOf(d, extra), "") << extra.toString();

    EXPECT_EQ(valueOf(d, DCM_PerformedProcedureStepStatus), "COMPLETED");
    EXPECT_EQ(valueOf(d, DCM_PerformedProcedureStepEndTime), "103000");
    EXPECT_EQ(valueOf(d, DCM_Modality), "CT");
    // Not stored by the fixture, yet present with an empty value.
    EXPECT_EQ(valueOf(d, DCM_PerformedStationName), "");
    EXPECT_EQ(valueOf(d, TotalNumberOfExposures), "5");
    EXPECT_EQ(valueOf(d, DCM_CommentsOnRadiationDose), "low");
    EXPECT_EQ(valueOf(d, DCM_PatientName), "Doe^Jane");
    EXPECT_EQ(valueOf(d, DCM_PatientBirthDate), "19700101");

    // The scheduled step with what the worklist holds for it.
    const auto steps = itemsOf(d, DCM_ScheduledStepAttributesSequence);
    // Only SPS1 is linked by storeFullInstance, so one item; SPS2 shows up only in the two-step
    // test.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(valueOf(*steps[0], DCM_ScheduledProcedureStepID), "SPS1");
    EXPECT_EQ(valueOf(*steps[0], DCM_ScheduledProcedureStepDescription), "Thorax plain");
    // Study, requested procedure, accession, codes and referenced study are filled from the
    // worklist rows inserted in the constructor, not only from what the N-CREATE sent.
    EXPECT_EQ(valueOf(*steps[0], DCM_StudyInstanceUID), studyUid);
    EXPECT_EQ(valueOf(*steps[0], DCM_RequestedProcedureID), "RP1");
    EXPECT_EQ(valueOf(*steps[0], DCM_RequestedProcedureDescription), "CT Thorax");
    EXPECT_EQ(valueOf(*steps[0], DCM_AccessionNumber), "A1");
    const auto protocol = itemsOf(*steps[0], DCM_ScheduledProtocolCodeSequence);
    ASSERT_EQ(protocol.size(), 1u);
    EXPECT_EQ(valueOf(*protocol[0], DCM_CodeValue), "PLAIN");
    const auto procedureCode = itemsOf(*steps[0], DCM_RequestedProcedureCodeSequence);
    ASSERT_EQ(procedureCode.size(), 1u);
    EXPECT_EQ(valueOf(*procedureCode[0], DCM_CodeValue), "RPC1");
    const auto study = itemsOf(*steps[0], DCM_ReferencedStudySequence);
    ASSERT_EQ(study.size(), 1u);
    EXPECT_EQ(valueOf(*study[0], DCM_ReferencedSOPInstanceUID), "1.2.3.9");

    // Two series with one image each; what is not stored is there, empty.
    const auto series = itemsOf(d, DCM_PerformedSeriesSequence);
    ASSERT_EQ(series.size(), 2u);
    // The image UIDs in series order: the first from nSetCompletedDataset, the second from
    // appendSeries.
    const char* images[] = {"1.2.826.0.1.3680043.2.1143.3", "1.2.826.0.1.3680043.2.1143.5"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(valueOf(*series[i], DCM_ProtocolName), "Chest routine");
        EXPECT_EQ(valueOf(*series[i], DCM_RetrieveAETitle), "");
        EXPECT_EQ(valueOf(*series[i], DCM_OperatorsName), "");
        EXPECT_THAT(itemsOf(*series[i], DCM_ReferencedNonImageCompositeSOPInstanceSequence), IsEmpty());
        // IsEmpty alone would also pass for a missing sequence; tagExists shows it is present with
        // zero items.
        EXPECT_TRUE(series[i]->tagExists(DCM_ReferencedNonImageCompositeSOPInstanceSequence));
        const auto image = itemsOf(*series[i], DCM_ReferencedImageSequence);
        ASSERT_EQ(image.size(), 1u);
        EXPECT_EQ(valueOf(*image[0], DCM_ReferencedSOPInstanceUID), images[i]);
        EXPECT_EQ(valueOf(*image[0], DCM_ReferencedSOPClassUID), UID_CTImageStorage);
    }

    // Each film row its own item, the first without Number of Films.
    const auto films = itemsOf(d, DCM_FilmConsumptionSequence);
    ASSERT_EQ(films.size(), 2u);
    // A column with no value leaves the element out of the film item rather than sending it empty,
    // unlike the top-level attributes.
    EXPECT_EQ(valueOf(*films[0], DCM_NumberOfFilms), "<absent>");
    EXPECT_EQ(valueOf(*films[0], DCM_MediumType), "PAPER");
    EXPECT_EQ(valueOf(*films[0], DCM_FilmSizeID), "8INX10IN");
    EXPECT_EQ(valueOf(*films[1], DCM_NumberOfFilms), "2");
    EXPECT_EQ(valueOf(*films[1], DCM_MediumType), "BLUE FILM");
    EXPECT_EQ(valueOf(*films[1], DCM_FilmSizeID), "<absent>");

    // Billing supplies: item, quantity and units; the second has no quantity.
    const auto supplies = itemsOf(d, DCM_BillingSuppliesAndDevicesSequence);
    ASSERT_EQ(supplies.size(), 2u);
    const auto billingItem = itemsOf(*supplies[0], DCM_BillingItemSequence);
    ASSERT_EQ(billingItem.size(), 1u);
    EXPECT_EQ(valueOf(*billingItem[0], DCM_CodeValue), "CATH");
    const auto quantity = itemsOf(*supplies[0], DCM_QuantitySequence);
    ASSERT_EQ(quantity.size(), 1u);
    EXPECT_EQ(valueOf(*quantity[0], DCM_Quantity), "3");
    const auto units = itemsOf(*quantity[0], DCM_MeasuringUnitsSequence);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(valueOf(*units[0], DCM_CodeValue), "{pcs}");
    EXPECT_EQ(valueOf(*units[0], DCM_CodingSchemeDesignator), "UCUM");
    // The item holds exactly one tag, so no empty Quantity Sequence is added for the missing
    // quantity.
    EXPECT_EQ(tagsOf(*supplies[1]), std::vector<std::string>{DCM_BillingItemSequence.toString().c_str()});
    EXPECT_EQ(valueOf(*itemsOf(*supplies[1], DCM_BillingItemSequence).at(0), DCM_CodeValue), "GLOVE");

    const auto dose = itemsOf(d, ExposureDoseSequence);
    ASSERT_EQ(dose.size(), 1u);
    EXPECT_EQ(valueOf(*dose[0], DCM_KVP), "120");
    EXPECT_EQ(valueOf(*dose[0], DCM_RadiationMode), "CONTINUOUS");
    ASSERT_EQ(itemsOf(d, DCM_PerformedProtocolCodeSequence).size(), 1u);
    EXPECT_EQ(valueOf(*itemsOf(d, DCM_PerformedProtocolCodeSequence)[0], DCM_CodeValue), "CHEST");
    ASSERT_EQ(itemsOf(d, DCM_ReasonForPerformedProcedureCodeSequence).size(), 1u);
    ASSERT_EQ(itemsOf(d, DCM_BillingProcedureStepSequence).size(), 1u);
    // Nothing was stored for it, so the sequence comes back with no items.
    EXPECT_THAT(itemsOf(d, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence), IsEmpty());
    // The debug line marks that the request took the no-list path.
    EXPECT_TRUE(log_->contains("No Attribute Identifiers provided", "DEBUG"));
}

// A list naming one sequence gives back the same items as the complete set.
TEST_F(MppsRetrieveTest, AListGivesTheSameItemsPerSequence) {
    storeFullInstance();
    const Answer all = get(uid);
    ASSERT_TRUE(all.dataset);
    const std::vector<DcmTagKey>& supported = wlProviderDicomMPPSRetrieve::supportedAttributes();
    // The first nine supported attributes; each asked alone must print exactly as it does inside
    // the complete set.
    for (std::size_t i = 0; i < 9; ++i) {
        const Answer one = get({supported[i]});
        ASSERT_TRUE(one.condition.good()) << supported[i].toString() << one.condition.text();
        ASSERT_TRUE(one.dataset);
        // A list naming one attribute gives only that one, without the five extras.
        EXPECT_THAT(tagsOf(*one.dataset), ElementsAre(supported[i].toString().c_str()));
        EXPECT_EQ(printed(*one.dataset, supported[i]), printed(*all.dataset, supported[i])) << supported[i].toString();
    }
    // The other debug line, for the list path.
    EXPECT_TRUE(log_->contains("Attribute Identifier List provided", "DEBUG"));
}

TEST_F(MppsRetrieveTest, AListWithPatientsNameGivesOnlyThat) {
    storeFullInstance();
    // A single pair of words for (0010,0010).
    const Answer answer = get({DCM_PatientName});
    ASSERT_TRUE(answer.dataset);
    EXPECT_THAT(tagsOf(*answer.dataset), ElementsAre(DCM_PatientName.toString().c_str()));
    EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientName), "Doe^Jane");
}

TEST_F(MppsRetrieveTest, AnUnsupportedTagComesBackEmptyWithAWarning) {
    storeFullInstance();
    // Study Date is not a supported attribute; Patient ID is still answered from the patient row.
    const Answer answer = get({DCM_StudyDate, DCM_PatientID});
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    ASSERT_TRUE(answer.dataset);
    EXPECT_THAT(tagsOf(*answer.dataset), UnorderedElementsAreArray(tagTexts({DCM_StudyDate, DCM_PatientID})));
    // The unsupported tag is still put into the answer, with an empty value, and the request stays
    // a success.
    EXPECT_EQ(valueOf(*answer.dataset, DCM_StudyDate), "");
    EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientID), "P1");
    // Only the unsupported tag is warned about; the line carries its tag in parentheses.
    EXPECT_TRUE(log_->hasLine("WARN", "SCP-1: The DICOM tag (0008,0020) is not supported"));
}

// The five extras come only with the supported attributes in their order.
TEST_F(MppsRetrieveTest, TheExtrasComeOnlyWithTheCompleteSetInItsOrder) {
    storeFullInstance();
    // Listing exactly the supported attributes in their own order brings the five extras as if no
    // list had been sent.
    std::vector<DcmTagKey> inOrder = wlProviderDicomMPPSRetrieve::supportedAttributes();
    const Answer listed = get(inOrder);
    ASSERT_TRUE(listed.dataset);
    EXPECT_TRUE(listed.dataset->tagExists(DCM_StudyID));
    // 38 is the supported attributes plus the five extras; the 32 below is one fewer than the
    // supported count, so fewer than all of them gives no extras.
    EXPECT_EQ(tagsOf(*listed.dataset).size(), 38u);

    std::vector<DcmTagKey> reversed(inOrder.rbegin(), inOrder.rend());
    // The same tags in reverse order give only those tags, without the extras: the order matters,
    // not just the set.
    const Answer other = get(reversed);
    ASSERT_TRUE(other.dataset);
    EXPECT_THAT(tagsOf(*other.dataset), UnorderedElementsAreArray(tagTexts(inOrder)));

    // Dropping the last supported attribute gives its 32 remaining tags and no extras.
    inOrder.pop_back();
    const Answer fewer = get(inOrder);
    ASSERT_TRUE(fewer.dataset);
    EXPECT_EQ(tagsOf(*fewer.dataset).size(), 32u);
}

// Two linked scheduled steps: an item each, with its own protocol code; the
// patient comes from the first link.
TEST_F(MppsRetrieveTest, TwoLinkedStepsGiveTwoItems) {
    ASSERT_NO_FATAL_FAILURE(createLinkedToBothSteps());
    const Answer answer = get(uid);
    ASSERT_TRUE(answer.dataset);
    const auto steps = itemsOf(*answer.dataset, DCM_ScheduledStepAttributesSequence);
    // Each linked scheduled step gives its own item, in the order SPS1 then SPS2.
    ASSERT_EQ(steps.size(), 2u);
    const char* codes[] = {"PLAIN", "CONTRAST"};
    const char* ids[] = {"SPS1", "SPS2"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(valueOf(*steps[i], DCM_ScheduledProcedureStepID), ids[i]);
        const auto protocol = itemsOf(*steps[i], DCM_ScheduledProtocolCodeSequence);
        ASSERT_EQ(protocol.size(), 1u);
        // Each item carries the protocol code joined to its own step, not the codes of both steps.
        EXPECT_EQ(valueOf(*protocol[0], DCM_CodeValue), codes[i]);
    }
    EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientName), "Doe^Jane");
}

// Steps whose stored descriptions hold an ESC: each item of the answer holds
// its description without it, and the request warns once for the attribute.
TEST_F(MppsRetrieveTest, StoredEscapesAreLeftOutWithOneWarningPerAttribute) {
    db().exec(
        "UPDATE scheduled_procedure_steps SET description = 'Thorax' || char(27) || ' plain' WHERE p_id = 1;"
        "UPDATE scheduled_procedure_steps SET description = 'Thorax' || char(27) || ' contrast' WHERE p_id = 2;");
    ASSERT_NO_FATAL_FAILURE(createLinkedToBothSteps());
    // The N-CREATE may log too; clearing here counts only what the N-GET logs.
    log_->clear();

    const Answer answer = get(uid);
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    ASSERT_TRUE(answer.dataset);
    const auto steps = itemsOf(*answer.dataset, DCM_ScheduledStepAttributesSequence);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(valueOf(*steps[0], DCM_ScheduledProcedureStepDescription), "Thorax plain");
    EXPECT_EQ(valueOf(*steps[1], DCM_ScheduledProcedureStepDescription), "Thorax contrast");
    // Two items hold the character but there is one warning, as the warning is per attribute and
    // per request.
    EXPECT_EQ(log_->countContaining("holds the control character ESC", "WARN"), 1u);
    EXPECT_TRUE(log_->hasLine("WARN",
                              "SCP-1: A stored value of ScheduledProcedureStepDescription (0040,0007) holds the "
                              "control character ESC, which is left out of this response"));
}

// An instance linked to no scheduled step still has its (0040,0270) item,
// holding what the instance stored (perhaps nothing), the rest empty.
TEST_F(MppsRetrieveTest, AnUnlinkedInstanceKeepsItsScheduledStepItem) {
    // Two passes: a stored Study Instance UID, then a NULL column, written into the row directly
    // with no link to a scheduled step.
    for (const char* stored : {studyUid, ""}) {
        SCOPED_TRACE(stored);
        // Each pass starts without earlier rows so the insert below does not collide with the last
        // pass.
        db().exec("DELETE FROM performed_procedure_steps;");
        db().exec(std::string("INSERT INTO performed_procedure_steps (sop_instance_uid, study_instance_uid, status) "
                              "VALUES ('") +
                  uid + "', " + (*stored != '\0' ? std::string("'") + stored + "'" : std::string("NULL")) +
                  ", 'IN PROGRESS');");
        const Answer answer = get(uid);
        ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
        ASSERT_TRUE(answer.dataset);
        const auto steps = itemsOf(*answer.dataset, DCM_ScheduledStepAttributesSequence);
        ASSERT_EQ(steps.size(), 1u);
        // The item still has its eight attributes, most of them empty, even without a linked step.
        EXPECT_EQ(tagsOf(*steps[0]).size(), 8u);
        // A NULL column comes back as an empty element, which valueOf reads as "", the value of
        // stored on that pass.
        EXPECT_EQ(valueOf(*steps[0], DCM_StudyInstanceUID), stored);
        EXPECT_EQ(valueOf(*steps[0], DCM_ScheduledProcedureStepID), "");
        EXPECT_THAT(itemsOf(*steps[0], DCM_ScheduledProtocolCodeSequence), IsEmpty());
        // With no link there is no patient, so the name is present and empty.
        EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientName), "");
        EXPECT_EQ(valueOf(*answer.dataset, DCM_PerformedProcedureStepStatus), "IN PROGRESS");
    }
}

// The UID reaches SQL quoted everywhere, the patient's sub-select too; a
// name outside ASCII comes back in a character set that holds it.
TEST_F(MppsRetrieveTest, ValuesAreQuotedAndTextIsDecoded) {
    // The apostrophe must reach SQL as data; the inserts below write it doubled, the way an SQL
    // literal escapes it.
    const std::string quoted = "1.2.3'4";
    db().exec(
        "UPDATE patients SET name_dicom = 'Müller^Jürgen';"
        "INSERT INTO performed_procedure_steps (sop_instance_uid, status) VALUES ('1.2.3''4', 'IN PROGRESS');"
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) "
        "VALUES ('1.2.3''4', 1);");
    wlProviderChecks lenient;
    // The UID check is off because a UID holding an apostrophe would be refused before any lookup,
    // as the NoUid case shows.
    lenient.checkValueRepresentation = false;
    // Patient's Name and (0040,0270), so both the patient sub-select and the scheduled step lookup
    // must handle the quoted UID.
    const Answer answer = get(quoted, {0x0010, 0x0010, 0x0040, 0x0270}, lenient);
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    ASSERT_TRUE(answer.dataset);
    EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientName), "Müller^Jürgen");
    // A character set that holds it (the library's choice).
    EXPECT_NE(valueOf(*answer.dataset, DCM_SpecificCharacterSet), "<absent>");
    EXPECT_EQ(
        valueOf(*itemsOf(*answer.dataset, DCM_ScheduledStepAttributesSequence).at(0), DCM_ScheduledProcedureStepID),
        "SPS1");
}

// A stored value that is not UTF-8 (a file written by other software) is read
// with U+FFFD for what cannot be decoded; the request is still answered.
TEST_F(MppsRetrieveTest, AStoredValueThatIsNotUtf8IsReadLeniently) {
    db().exec(
        "UPDATE patients SET name_dicom = CAST(X'4DFC6C6C6572' AS TEXT);"
        "INSERT INTO performed_procedure_steps (sop_instance_uid, status) VALUES ('1.2.3.4', 'IN PROGRESS');"
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) VALUES ('1.2.3.4', 1);");
    wlProviderChecks lenient;
    lenient.checkValueRepresentation = false;
    // The UID check is off here as well, and only Patient's Name is asked for.
    const Answer answer = get("1.2.3.4", {0x0010, 0x0010}, lenient);
    ASSERT_TRUE(answer.condition.good()) << answer.condition.text();
    ASSERT_TRUE(answer.dataset);
    // The bytes that cannot be decoded come back as U+FFFD written in UTF-8; the rest of the name
    // stays as stored.
    EXPECT_EQ(valueOf(*answer.dataset, DCM_PatientName), "M\xEF\xBF\xBDller");
}

// The requests that cannot be answered, and the lists that are malformed.
struct StatusCase {
    const char* name;
    std::string uid;
    std::vector<DIC_US> words;
    bool checkValueRepresentation;
    std::uint16_t status;
    const char* conditionText;
    const char* errorLine;  // "" for none
    T_DIMSE_DataSetType dataSetType;
    std::vector<std::string> tags;  // of the answer
};

// Gives gtest the case name instead of a byte dump of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class MppsRetrieveStatusTest : public MppsRetrieveTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(MppsRetrieveStatusTest, AnswersWithItsStatus) {
    const StatusCase& c = GetParam();
    storeFullInstance();
    // storeFullInstance logs; only what the N-GET logs is checked.
    log_->clear();
    wlProviderChecks checks;
    checks.checkValueRepresentation = c.checkValueRepresentation;
    const Answer answer = get(c.uid, c.words, checks);
    EXPECT_EQ(answer.status, c.status);
    // The status must be both left in wlDimseStatus and written into the response.
    EXPECT_EQ(answer.responseStatus, c.status);
    EXPECT_STREQ(answer.condition.text(), c.conditionText);
    // The preset DIMSE_DATASET_PRESENT stays for every case but the one-word list, which the
    // provider sets to DIMSE_DATASET_NULL.
    EXPECT_EQ(answer.dataSetType, c.dataSetType);
    // An empty errorLine means no error line is checked for that case.
    if (*c.errorLine != '\0') {
        EXPECT_TRUE(log_->hasLine("ERROR", c.errorLine)) << c.errorLine;
    }
    // No expected tags means the provider must build no data set at all.
    if (c.tags.empty()) {
        EXPECT_FALSE(answer.dataset);
    } else {
        ASSERT_TRUE(answer.dataset);
        EXPECT_EQ(tagsOf(*answer.dataset), c.tags);
    }
}

// An unknown UID is found missing; an empty or malformed UID fails the check before any lookup
// unless the check is off, in which case the lookup finds nothing; three words read as one pair
// with the third word dropped; a single word is an illegal parameter.
const StatusCase statusCases[] = {
    {"UnknownUid",
     "1.2.3.4",
     {},
     true,
     DimseStatus::NoSuchSOPInstance,
     "No such SOP instance",
     "SCP-1: No such SOP instance",
     DIMSE_DATASET_PRESENT,
     {}},
    {"EmptyUid",
     "",
     {},
     true,
     DimseStatus::InvalidObjectInstance,
     "Processing Failure",
     "SCP-1: Requested SOP Instance UID empty",
     DIMSE_DATASET_PRESENT,
     {}},
    {"NoUid",
     "1.2.abc",
     {},
     true,
     DimseStatus::InvalidObjectInstance,
     "Processing Failure",
     "SCP-1: Requested SOP Instance UID violates construction rules",
     DIMSE_DATASET_PRESENT,
     {}},
    {"NoUidUnchecked",
     "1.2.abc",
     {},
     false,
     DimseStatus::NoSuchSOPInstance,
     "No such SOP instance",
     "SCP-1: No such SOP instance",
     DIMSE_DATASET_PRESENT,
     {}},
    {"OddListCount",
     uid,
     {0x0010, 0x0010, 0x0010},
     true,
     DimseStatus::Success,
     "Normal",
     "",
     DIMSE_DATASET_PRESENT,
     {"(0010,0010)"}},
    {"ListOfOneWord",
     uid,
     {0x0010},
     true,
     DimseStatus::ProcessingFailure,
     "Illegal parameter",
     "SCP-1: Illegal parameter",
     DIMSE_DATASET_NULL,
     {}},
};

// Each instance is named after its case, so a failure shows which request it was.
INSTANTIATE_TEST_SUITE_P(wlProviderDicomMPPSRetrieve, MppsRetrieveStatusTest, testing::ValuesIn(statusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
