#pragma once

// MPPS datasets as a modality sends them, for the provider's tests, the
// end-to-end test and the benchmark.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <string>
#include <vector>

namespace dicom_test {

// Appends an item to the sequence tag of parent (creating the sequence) and
// returns it.
inline DcmItem& appendItem(DcmItem& parent, const DcmTagKey& tag) {
    DcmItem* item = nullptr;
    parent.findOrCreateSequenceItem(tag, item, -2);
    return *item;
}

// The items of the sequence tag in parent (none when it is absent).
inline std::vector<DcmItem*> itemsOf(DcmItem& parent, const DcmTagKey& tag) {
    std::vector<DcmItem*> items;
    DcmSequenceOfItems* sequence = nullptr;
    if (parent.findAndGetSequence(tag, sequence).good() && sequence != nullptr) {
        for (unsigned long i = 0; i < sequence->card(); ++i) items.push_back(sequence->getItem(i));
    }
    return items;
}

// A code item (value, designator, meaning) in the sequence tag of parent.
inline DcmItem& appendCode(DcmItem& parent, const DcmTagKey& tag, const char* value, const char* designator,
                           const char* meaning) {
    DcmItem& item = appendItem(parent, tag);
    item.putAndInsertString(DCM_CodeValue, value);
    item.putAndInsertString(DCM_CodingSchemeDesignator, designator);
    item.putAndInsertString(DCM_CodeMeaning, meaning);
    return item;
}

// An N-CREATE dataset "IN PROGRESS" for the scheduled step stepId of the
// requested procedure procedureId: every attribute of type 1 and 2, an empty
// Performed Series Sequence and one performed protocol code.
inline DcmDataset nCreateDataset(const std::string& stepId = "SPS1", const std::string& procedureId = "RP1") {
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset.putAndInsertString(DCM_PerformedProcedureStepStatus, "IN PROGRESS");
    dataset.putAndInsertString(DCM_PerformedProcedureStepID, "PPS1");
    dataset.putAndInsertString(DCM_PerformedStationAETitle, "MODALITY1");
    dataset.putAndInsertString(DCM_PerformedProcedureStepStartDate, "20261213");
    dataset.putAndInsertString(DCM_PerformedProcedureStepStartTime, "101500");
    dataset.putAndInsertString(DCM_Modality, "CT");
    dataset.insertEmptyElement(DCM_PerformedStationName);
    dataset.putAndInsertString(DCM_PerformedProcedureStepDescription, "Chest CT");
    dataset.insertEmptyElement(DCM_PerformedProcedureStepEndDate);
    dataset.insertEmptyElement(DCM_PerformedProcedureStepEndTime);
    dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
    dataset.putAndInsertString(DCM_PatientID, "P1");
    DcmItem& scheduled = appendItem(dataset, DCM_ScheduledStepAttributesSequence);
    scheduled.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
    scheduled.putAndInsertString(DCM_AccessionNumber, "A1");
    scheduled.putAndInsertString(DCM_ScheduledProcedureStepID, stepId.c_str());
    scheduled.putAndInsertString(DCM_RequestedProcedureID, procedureId.c_str());
    dataset.insertEmptyElement(DCM_PerformedSeriesSequence);
    appendCode(dataset, DCM_PerformedProtocolCodeSequence, "CHEST", "99LOCAL", "Chest routine");
    return dataset;
}

// A series item with one referenced image and no non-image reference.
inline DcmItem& appendSeries(DcmItem& parent, const std::string& seriesUid, const std::string& imageUid) {
    DcmItem& series = appendItem(parent, DCM_PerformedSeriesSequence);
    series.insertEmptyElement(DCM_PerformingPhysicianName);
    series.putAndInsertString(DCM_ProtocolName, "Chest routine");
    series.insertEmptyElement(DCM_OperatorsName);
    series.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
    series.insertEmptyElement(DCM_SeriesDescription);
    DcmItem& image = appendItem(series, DCM_ReferencedImageSequence);
    image.putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
    image.putAndInsertString(DCM_ReferencedSOPInstanceUID, imageUid.c_str());
    series.insertEmptyElement(DCM_ReferencedNonImageCompositeSOPInstanceSequence);
    return series;
}

// An N-SET dataset "COMPLETED" with end date and time and one series.
inline DcmDataset nSetCompletedDataset(const std::string& seriesUid = "1.2.826.0.1.3680043.2.1143.2",
                                       const std::string& imageUid = "1.2.826.0.1.3680043.2.1143.3") {
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PerformedProcedureStepStatus, "COMPLETED");
    dataset.putAndInsertString(DCM_PerformedProcedureStepEndDate, "20261213");
    dataset.putAndInsertString(DCM_PerformedProcedureStepEndTime, "103000");
    appendSeries(dataset, seriesUid, imageUid);
    return dataset;
}

}  // namespace dicom_test
