// The key tables of the Modality Worklist C-FIND: which attributes
// are matched, which are returned and in which sequence, and what fills an
// empty sequence (PS3.4 K.6.1.2.2, Table K.6-1).

#include "dicom/WorklistFindKeys.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

namespace {

// Stands for "no enclosing sequence" in the return-key table.
const DcmTagKey topLevel(0xFFFF, 0xFFFF);

// A null sequence maps to the (FFFF,FFFF) sentinel, so isReturnKey compares one key for top-level
// and nested attributes alike.
const DcmTagKey& contextOf(const DcmTagKey* enclosingSequence) {
    return enclosingSequence == nullptr ? topLevel : *enclosingSequence;
}

}  // namespace

// Built once on first use as a function-local static, which the language initialises once even
// with several threads. The first six keys sit in the Scheduled Procedure Step Sequence and the
// other eleven are top level. For those eleven, topLevel only fills sequenceTag, because
// isMatchingKey reads that field only when inSequence is true.
const std::vector<WorklistFindKeys::MatchingKey>& WorklistFindKeys::matchingKeys() {
    static const std::vector<MatchingKey> keys = {
        {DCM_ScheduledStationAETitle, true, DCM_ScheduledProcedureStepSequence},
        {DCM_ScheduledStationName, true, DCM_ScheduledProcedureStepSequence},
        {DCM_Modality, true, DCM_ScheduledProcedureStepSequence},
        {DCM_ScheduledPerformingPhysicianName, true, DCM_ScheduledProcedureStepSequence},
        {DCM_ScheduledProcedureStepStartDate, true, DCM_ScheduledProcedureStepSequence},
        {DCM_ScheduledProcedureStepStartTime, true, DCM_ScheduledProcedureStepSequence},
        {DCM_AdmissionID, false, topLevel},
        {DCM_InstitutionName, false, topLevel},
        {DCM_AccessionNumber, false, topLevel},
        {DCM_RequestedProcedureID, false, topLevel},
        {DCM_RequestedProcedurePriority, false, topLevel},
        {DCM_ReferringPhysicianName, false, topLevel},
        {DCM_RequestingPhysician, false, topLevel},
        {DCM_PatientID, false, topLevel},
        {DCM_PatientName, false, topLevel},
        {DCM_PatientSex, false, topLevel},
        {DCM_PatientBirthDate, false, topLevel},
    };
    return keys;
}

// Assembled once by a lambda run at the first call. The 83 entries are 55 top-level keys, 16 in
// the Scheduled Procedure Step Sequence, 2 in each of the two reference sequences and 4 in each of
// the two code sequences: 55 + 16 + 4 + 8 = 83.
const std::vector<WorklistFindKeys::ReturnKey>& WorklistFindKeys::returnKeys() {
    static const std::vector<ReturnKey> keys = [] {
        std::vector<ReturnKey> table;
        auto add = [&table](const DcmTagKey& context, std::initializer_list<DcmTagKey> tags) {
            for (const DcmTagKey& tag : tags) table.push_back({context, tag});
        };
        add(topLevel, {DCM_AccessionNumber,
                       DCM_InstitutionName,
                       DCM_InstitutionAddress,
                       DCM_ReferringPhysicianName,
                       DCM_AdmittingDiagnosesDescription,
                       DCM_ReferencedStudySequence,
                       DCM_ReferencedPatientSequence,
                       DCM_PatientName,
                       DCM_PatientID,
                       DCM_PatientBirthDate,
                       DCM_PatientSex,
                       DCM_RETIRED_OtherPatientIDs,
                       DCM_OtherPatientNames,
                       DCM_PatientSize,
                       DCM_PatientWeight,
                       DCM_PatientAddress,
                       DCM_MilitaryRank,
                       DCM_MedicalAlerts,
                       DCM_Allergies,
                       DCM_EthnicGroup,
                       DCM_SmokingStatus,
                       DCM_AdditionalPatientHistory,
                       DCM_PregnancyStatus,
                       DCM_LastMenstrualDate,
                       DCM_PatientComments,
                       DCM_StudyInstanceUID,
                       DCM_RequestingPhysician,
                       DCM_RequestingService,
                       DCM_RequestedProcedureDescription,
                       DCM_RequestedProcedureCodeSequence,
                       DCM_AdmissionID,
                       DCM_RETIRED_IssuerOfAdmissionID,
                       DCM_SpecialNeeds,
                       DCM_CurrentPatientLocation,
                       DCM_PatientState,
                       DCM_ScheduledProcedureStepSequence,
                       DCM_RequestedProcedureID,
                       DCM_ReasonForTheRequestedProcedure,
                       DCM_RequestedProcedurePriority,
                       DCM_PatientTransportArrangements,
                       DCM_RequestedProcedureLocation,
                       DCM_ConfidentialityCode,
                       DCM_ReportingPriority,
                       DCM_NamesOfIntendedRecipientsOfResults,
                       DCM_RequestedProcedureComments,
                       DCM_RETIRED_ReasonForTheImagingServiceRequest,
                       DCM_IssueDateOfImagingServiceRequest,
                       DCM_IssueTimeOfImagingServiceRequest,
                       DCM_OrderEnteredBy,
                       DCM_OrderEntererLocation,
                       DCM_OrderCallbackPhoneNumber,
                       DCM_PlacerOrderNumberImagingServiceRequest,
                       DCM_FillerOrderNumberImagingServiceRequest,
                       DCM_ImagingServiceRequestComments,
                       DCM_ConfidentialityConstraintOnPatientDataDescription});
        // The nested Scheduled Protocol Code Sequence is a return key here, in the step's item.
        // Its own code attributes are added below with that sequence as their context, because a
        // context is only the immediately enclosing sequence.
        add(DCM_ScheduledProcedureStepSequence,
            {DCM_ScheduledStationAETitle, DCM_ScheduledProcedureStepStartDate, DCM_ScheduledProcedureStepStartTime,
             DCM_ScheduledProcedureStepEndDate, DCM_ScheduledProcedureStepEndTime, DCM_ScheduledPerformingPhysicianName,
             DCM_ScheduledProcedureStepDescription, DCM_ScheduledProtocolCodeSequence, DCM_ScheduledProcedureStepID,
             DCM_ScheduledStationName, DCM_ScheduledProcedureStepLocation, DCM_PreMedication,
             DCM_ScheduledProcedureStepStatus, DCM_CommentsOnTheScheduledProcedureStep, DCM_Modality,
             DCM_RequestedContrastAgent});
        // Each UID is added once per reference sequence, so a lookup must name the sequence that
        // actually holds it.
        for (const DcmTagKey& reference : {DCM_ReferencedStudySequence, DCM_ReferencedPatientSequence}) {
            add(reference, {DCM_ReferencedSOPClassUID, DCM_ReferencedSOPInstanceUID});
        }
        for (const DcmTagKey& codes : {DCM_ScheduledProtocolCodeSequence, DCM_RequestedProcedureCodeSequence}) {
            add(codes, {DCM_CodeValue, DCM_CodingSchemeDesignator, DCM_CodingSchemeVersion, DCM_CodeMeaning});
        }
        return table;
    }();
    return keys;
}

// Each list is a function-local static, so the returned reference stays valid for the life of the
// process. A sequence not tested below gets the empty list, which callers read as not expanded.
const std::vector<WorklistFindKeys::ExpansionKey>& WorklistFindKeys::sequenceExpansion(const DcmTagKey& sequence) {
    static const std::vector<ExpansionKey> none;
    // Only the protocol code sequence is flagged as a sequence. Expanding an empty step sequence
    // therefore nests one code item, whose keys come from a second call with that sequence's tag.
    static const std::vector<ExpansionKey> scheduledStep = {
        {DCM_ScheduledStationAETitle, false},
        {DCM_ScheduledProcedureStepStartDate, false},
        {DCM_ScheduledProcedureStepStartTime, false},
        {DCM_Modality, false},
        {DCM_ScheduledPerformingPhysicianName, false},
        {DCM_ScheduledProcedureStepDescription, false},
        {DCM_ScheduledStationName, false},
        {DCM_ScheduledProcedureStepLocation, false},
        {DCM_PreMedication, false},
        {DCM_ScheduledProcedureStepID, false},
        {DCM_RequestedContrastAgent, false},
        {DCM_CommentsOnTheScheduledProcedureStep, false},
        {DCM_ScheduledProcedureStepStatus, false},
        {DCM_ScheduledProcedureStepEndDate, false},
        {DCM_ScheduledProcedureStepEndTime, false},
        {DCM_ScheduledProtocolCodeSequence, true},
    };
    static const std::vector<ExpansionKey> code = {
        {DCM_CodeValue, false},
        {DCM_CodingSchemeVersion, false},
        {DCM_CodingSchemeDesignator, false},
        {DCM_CodeMeaning, false},
    };
    static const std::vector<ExpansionKey> reference = {
        {DCM_ReferencedSOPClassUID, false},
        {DCM_ReferencedSOPInstanceUID, false},
    };
    if (sequence == DCM_ScheduledProcedureStepSequence) return scheduledStep;
    if (sequence == DCM_ScheduledProtocolCodeSequence || sequence == DCM_RequestedProcedureCodeSequence) return code;
    if (sequence == DCM_ReferencedStudySequence || sequence == DCM_ReferencedPatientSequence) return reference;
    return none;
}

// A key matches only at its own depth. With enclosingSequence null, a sequence key fails because
// inSequence differs; with a sequence given, a top-level key fails the same way. For example,
// DCM_Modality inside the step sequence matches, but DCM_Modality at the top level does not.
// enclosingSequence is dereferenced only when key.inSequence is true, and the preceding comparison
// has already tied that to a non-null pointer.
bool WorklistFindKeys::isMatchingKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence) {
    const auto& keys = matchingKeys();
    return std::any_of(keys.begin(), keys.end(), [&](const MatchingKey& key) {
        return key.tag == tag && key.inSequence == (enclosingSequence != nullptr) &&
               (!key.inSequence || key.sequenceTag == *enclosingSequence);
    });
}

// Scans all 83 entries linearly. A tag held in a sequence that is not its listed context is no
// return key: for example, DCM_CodeValue directly in the step sequence's item.
bool WorklistFindKeys::isReturnKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence) {
    const DcmTagKey& context = contextOf(enclosingSequence);
    const auto& keys = returnKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const ReturnKey& key) { return key.tag == tag && key.context == context; });
}
