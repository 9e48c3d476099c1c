/*
 * Answers an MPPS N-GET by reading the stored instance back into a new dataset. processNGet checks
 * the requested UID, confirms that the instance exists and keeps its UID for the statement
 * builders. It then takes the requested tags, or all supported ones when there is no identifier
 * list. retrieveAttributes runs one query per sequence and one joined SELECT for the plain
 * attributes. fillFromQuery turns rows into elements and items, and fillNested recurses through
 * the key column of each row. completeRequestedAttributes then adds empty elements for whatever
 * the database did not give. statusWord_ must point at the caller's status, as processNGet sets it
 * first, before any helper writes it.
 */
#include "dicom/wlProviderDicomMPPSRetrieve.h"

#include "dicom/DimseStatus.h"
#include "dicom/MppsAttributes.h"

#include "database/AttributeDictionary.h"
#include "database/DicomValueCheck.h"
#include "dcmtools/DcmUnicodeDataset.h"
#include "dcmtools/DcmUnicodeItem.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace {

using Database::AttributeDictionary;

using Database::NoSequence;

using MppsAttributes::ExposureDoseSequence;

// The tag in DCMTK's text form, used only in log lines.
std::string tagText(const DcmTagKey& tag) {
    return tag.toString().c_str();
}

// The statement of each sequence, to which the UID or parent value is
// appended as a literal (and closed with ")" when it stands in a
// sub-select), and the column whose value is the parent value of the row's
// nested statements ("" for none).
struct SequenceStatement {
    DcmTagKey sequence;
    const char* text;
    const char* keyColumn;
    bool inSubSelect = false;
};

// The first nine rows are keyed by the instance's UID and the rest by a parent row's key value.
// The scheduled-step query starts from performed_procedure_steps with outer joins, so an existing
// instance without linked steps still gives one row. Quantity reads p_id and keys on p_id, so its
// Measuring Units come from the same billing_supplies row as the Quantity itself.
const SequenceStatement sequenceStatements[] = {
    {DCM_ScheduledStepAttributesSequence,
     "SELECT sps.procedure_step_id, sps.description, pps.study_instance_uid, rp.procedure_id, rp.description, "
     "isr.accession_number FROM performed_procedure_steps AS pps  LEFT OUTER JOIN pps_has_sps AS phs ON "
     "(phs.performed_procedure_step_fk = pps.sop_instance_uid) LEFT OUTER JOIN scheduled_procedure_steps AS sps ON "
     "(phs.scheduled_procedure_step_fk = sps.p_id) LEFT OUTER JOIN requested_procedures AS rp ON "
     "(sps.requested_procedure_fk = rp.p_id) LEFT OUTER JOIN imaging_service_requests AS isr ON "
     "(rp.imaging_service_request_fk = isr.p_id) WHERE pps.sop_instance_uid = ",
     "procedure_step_id"},
    {DCM_PerformedSeriesSequence,
     "SELECT protocol_name, operators_name, physician_name, series_instance_uid, series_description FROM "
     "performed_series WHERE pps_fk = ",
     "series_instance_uid"},
    {DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence,
     "SELECT code_value, coding_scheme_version, coding_scheme_designator, code_meaning FROM "
     "pp_discontinuation_reason WHERE pps_fk = ",
     ""},
    {DCM_PerformedProtocolCodeSequence,
     "SELECT code_value, coding_scheme_version, coding_scheme_designator, code_meaning FROM protocol_codes AS a  "
     "JOIN pps_has_protocol_codes AS b ON (b.protocol_code_fk = a.p_id) WHERE b.performed_procedure_step_fk = ",
     ""},
    {DCM_ReasonForPerformedProcedureCodeSequence,
     "SELECT code_value, coding_scheme_version, coding_scheme_designator, code_meaning FROM pp_reason WHERE "
     "pps_fk = ",
     ""},
    {ExposureDoseSequence,
     "SELECT radiation_mode, kvp, tube_current, exposure_time, filter_type, filter_material, comments FROM "
     "exposure_dose WHERE pps_fk = ",
     ""},
    {DCM_BillingProcedureStepSequence,
     "SELECT code_value, coding_scheme_version, coding_scheme_designator, code_meaning FROM billing_procedure_step "
     "WHERE pps_fk = ",
     ""},
    {DCM_FilmConsumptionSequence,
     "SELECT number_of_films, medium_type, film_size_id FROM film_consumption WHERE pps_fk = ", ""},
    {DCM_BillingSuppliesAndDevicesSequence, "SELECT p_id FROM billing_supplies WHERE pps_fk = ", "p_id"},
    // The nested sequences: parent value instead of the UID.
    {DCM_ScheduledProtocolCodeSequence,
     "SELECT code_value, coding_scheme_version, coding_scheme_designator, code_meaning FROM protocol_codes AS a  "
     "JOIN sps_has_protocol_codes AS b ON (b.protocol_code_fk = a.p_id) WHERE b.scheduled_procedure_step_fk = "
     "(SELECT p_id FROM scheduled_procedure_steps AS c WHERE c.procedure_step_id = ",
     "", true},
    {DCM_RequestedProcedureCodeSequence,
     "SELECT rpc_code_value, rpc_coding_scheme_version, rpc_coding_scheme_designator, rpc_code_meaning FROM "
     "requested_procedures WHERE p_id = (SELECT requested_procedure_fk FROM scheduled_procedure_steps WHERE "
     "procedure_step_id = ",
     "", true},
    {DCM_ReferencedStudySequence,
     "SELECT rs_sop_class_uid, rs_sop_instance_uid FROM requested_procedures WHERE p_id = (SELECT "
     "requested_procedure_fk FROM scheduled_procedure_steps WHERE procedure_step_id = ",
     "", true},
    {DCM_ReferencedNonImageCompositeSOPInstanceSequence,
     "SELECT sop_class_uid, sop_instance_uid FROM referenced_nonimage WHERE ps_fk = ", ""},
    {DCM_ReferencedImageSequence, "SELECT sop_class_uid, sop_instance_uid FROM referenced_image WHERE ps_fk = ", ""},
    {DCM_BillingItemSequence,
     "SELECT bi_code_value, bi_coding_scheme_version, bi_coding_scheme_designator, bi_code_meaning FROM "
     "billing_supplies WHERE p_id = ",
     ""},
    {DCM_QuantitySequence, "SELECT p_id, q_quantity FROM billing_supplies WHERE p_id = ", "p_id"},
    {DCM_MeasuringUnitsSequence,
     "SELECT q_unit_code_value, q_unit_coding_scheme_version, q_unit_coding_scheme_designator, "
     "q_unit_code_meaning FROM billing_supplies WHERE p_id = ",
     ""},
};

// Linear search of sequenceStatements; returns the first row for the tag, or nullptr when the tag
// has none, which both callers treat as "no statement".
const SequenceStatement* findSequenceStatement(const DcmTagKey& sequence) {
    const auto found = std::find_if(std::begin(sequenceStatements), std::end(sequenceStatements),
                                    [&](const SequenceStatement& s) { return s.sequence == sequence; });
    return found == std::end(sequenceStatements) ? nullptr : found;
}

// The nested sequences of a row of each sequence, filled in this order.
struct NestedSequences {
    DcmTagKey sequence;
    std::vector<DcmTagKey> nested;
};

// Only these four sequences have a non-empty keyColumn, and only they reach fillNested. The
// deepest chain is Billing Supplies, then Quantity, then Measuring Units.
const NestedSequences nestedSequences[] = {
    {DCM_ScheduledStepAttributesSequence,
     {DCM_ScheduledProtocolCodeSequence, DCM_RequestedProcedureCodeSequence, DCM_ReferencedStudySequence}},
    {DCM_PerformedSeriesSequence, {DCM_ReferencedNonImageCompositeSOPInstanceSequence, DCM_ReferencedImageSequence}},
    {DCM_BillingSuppliesAndDevicesSequence, {DCM_BillingItemSequence, DCM_QuantitySequence}},
    {DCM_QuantitySequence, {DCM_MeasuringUnitsSequence}},
};

// The sub-attributes every item of these sequences is completed with.
const std::vector<DcmTagKey> scheduledStepItemAttributes = {
    DCM_AccessionNumber,
    DCM_ReferencedStudySequence,
    DCM_StudyInstanceUID,
    DCM_RequestedProcedureDescription,
    DCM_ScheduledProcedureStepDescription,
    DCM_ScheduledProtocolCodeSequence,
    DCM_ScheduledProcedureStepID,
    DCM_RequestedProcedureID,
};
// completeRequestedAttributes applies this list to every item of the Performed Series Sequence.
// The two nested sequences in it are therefore added as empty sequences to any item that has no
// images or non-image references.
const std::vector<DcmTagKey> performedSeriesItemAttributes = {
    DCM_RetrieveAETitle,         DCM_PerformingPhysicianName,
    DCM_OperatorsName,           DCM_SeriesDescription,
    DCM_ReferencedImageSequence, DCM_ProtocolName,
    DCM_SeriesInstanceUID,       DCM_ReferencedNonImageCompositeSOPInstanceSequence,
};

// The attributes of the complete set that are never stored: a complete
// answer holds them empty.
const std::vector<DcmTagKey> completeSetExtras = {
    DCM_ReferencedPatientSequence,         DCM_ProcedureCodeSequence, DCM_StudyID, DCM_PerformedLocation,
    DCM_PerformedProcedureTypeDescription,
};

// The tables whose columns the SELECT of the plain attributes reads.
bool isPlainAttributeTable(std::string_view relation) {
    // buildSelectStatement drops columns of any other table with a warning. This applies even to
    // tables its SELECT joins, such as scheduled_procedure_steps.
    return relation == "performed_procedure_steps" || relation == "radiation_dose" || relation == "patients";
}

}  // namespace

// Built once on first use; a function-local static is initialized once even across threads. The
// order matters: processNGet treats a request list equal to this vector as the complete set. An
// identifier list naming exactly these tags in this order therefore also gets the complete-set
// extras.
const std::vector<DcmTagKey>& wlProviderDicomMPPSRetrieve::supportedAttributes() {
    static const std::vector<DcmTagKey> attributes = [] {
        std::vector<DcmTagKey> tags = {
            DCM_ScheduledStepAttributesSequence,
            DCM_PerformedSeriesSequence,
            DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence,
            DCM_PerformedProtocolCodeSequence,
            DCM_ReasonForPerformedProcedureCodeSequence,
            ExposureDoseSequence,
            DCM_BillingProcedureStepSequence,
            DCM_FilmConsumptionSequence,
            DCM_BillingSuppliesAndDevicesSequence,
            DCM_PerformedStationAETitle,
            DCM_PerformedStationName,
            DCM_PerformedProcedureStepStartDate,
            DCM_PerformedProcedureStepStartTime,
            DCM_PerformedProcedureStepID,
            DCM_PerformedProcedureStepStatus,
            DCM_PerformedProcedureStepEndDate,
            DCM_PerformedProcedureStepEndTime,
            DCM_PerformedProcedureStepDescription,
            DCM_CommentsOnThePerformedProcedureStep,
            DCM_Modality,
        };
        // The radiation dose attributes are plain attributes; their columns come from the
        // radiation_dose join.
        tags.insert(tags.end(), MppsAttributes::RadiationDose.begin(), MppsAttributes::RadiationDose.end());
        // The patient attributes are reached through the first linked scheduled step, its
        // requested procedure and its imaging service request. An instance without links has no
        // patient columns to fill.
        tags.insert(tags.end(), {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex});
        return tags;
    }();
    return attributes;
}

// The provider keeps its own copy of the supported list and answers with a single response for
// each request.
wlProviderDicomMPPSRetrieve::wlProviderDicomMPPSRetrieve(int associationId, wlProviderChecks checks,
                                                         std::unique_ptr<Database::wlDatasource> datasource)
    : wlProviderDicom(associationId, checks, std::move(datasource)),
      supported_(supportedAttributes()),
      values_(associationId, ResponseValueWriter::Answer::SingleResponse) {}

wlProviderDicomMPPSRetrieve::~wlProviderDicomMPPSRetrieve() = default;

// Logs and makes the failure condition but leaves the status word alone; callers set the status
// first when it must differ from its current value.
OFCondition wlProviderDicomMPPSRetrieve::failure(const std::string& text) {
    stdext::getLog().error(fmt::format("SCP-{}: {}", associationId(), text));
    return stdext::makeCondition(text);
}

OFCondition wlProviderDicomMPPSRetrieve::processNGet(const T_DIMSE_N_GetRQ& request, T_DIMSE_N_GetRSP& response,
                                                     std::unique_ptr<DcmDataset>& result, wlDimseStatus& status) {
    // Every helper writes the status through this pointer, so it must be set before the UID check.
    // It keeps pointing at the caller's status after the call returns.
    statusWord_ = &status.status;
    *statusWord_ = DimseStatus::ProcessingFailure;
    // The condition returned when the UID check refuses; the check itself has then set the status
    // to InvalidObjectInstance.
    OFCondition condition = stdext::makeCondition("Processing Failure");
    // Readies the value writer for this request before any value is put.
    values_.startRequest();

    const std::string uid = request.RequestedSOPInstanceUID;
    if (!checkRequestedInstanceUid(uid)) {
        response.DimseStatus = *statusWord_;
        return condition;
    }
    if (datasource() == nullptr) {
        response.DimseStatus = *statusWord_;
        return failure("No data source");
    }
    // The instance must exist before its UID is kept; otherwise every query would only answer with
    // empty elements.
    if (!datasource()->performedProcedureStepExists(uid)) {
        *statusWord_ = DimseStatus::NoSuchSOPInstance;
        response.DimseStatus = *statusWord_;
        return failure("No such SOP instance");
    }
    // Used as the literal in every top-level statement built from here on.
    sopInstanceUid_ = uid;

    try {
        std::vector<DcmTagKey> requested;
        // A null list counts as none, whatever ListCount says. With ListCount 5, words 0–1 and 2–3
        // give two tags and word 4 is dropped. With ListCount 1 no tag results, and
        // completeRequestedAttributes refuses the empty list, so the request ends with Processing
        // Failure.
        const int count = request.AttributeIdentifierList != nullptr ? request.ListCount : 0;
        if (count < 1) {
            stdext::getLog().debug(
                fmt::format("SCP-{}: No Attribute Identifiers provided. Preparing result for "
                            "complete set of the MPPS instance",
                            associationId()));
            requested = supported_;
        } else {
            stdext::getLog().debug(
                fmt::format("SCP-{}: Attribute Identifier List provided. Preparing result for "
                            "requested subset of the MPPS instance",
                            associationId()));
            // Group and element words in pairs; a last word without its pair
            // is no tag.
            for (int i = 0; i + 1 < count; i += 2) {
                requested.emplace_back(request.AttributeIdentifierList[i], request.AttributeIdentifierList[i + 1]);
            }
        }

        auto working = std::make_unique<DcmUnicodeDataset>();
        // Each step runs only while the previous one succeeded. The first failing condition is
        // what the caller gets, with the status left at Processing Failure.
        condition = retrieveAttributes(requested, *working);
        if (condition.good()) condition = completeRequestedAttributes(requested, working.get());
        if (condition.good() && requested == supported_) {
            condition = completeRequestedAttributes(completeSetExtras, working.get());
        }

        // A failed request never hands out a partial dataset. A successful one whose dataset ends
        // up empty answers with no dataset but still reports Success.
        result.reset();
        response.DataSetType = DIMSE_DATASET_NULL;
        if (condition.good()) {
            if (working->card() > 0) {
                result = std::move(working);
                response.DataSetType = DIMSE_DATASET_PRESENT;
            }
            *statusWord_ = DimseStatus::Success;
        }
    } catch (const std::bad_alloc& e) {
        stdext::getLog().error(fmt::format("SCP-{}: Exception occurred: {}", associationId(), e.what()));
        result.reset();
        response.DataSetType = DIMSE_DATASET_NULL;
        *statusWord_ = DimseStatus::ProcessingFailure;
        condition = EC_MemoryExhausted;
    }
    // On every path from here the response status equals the status word.
    response.DimseStatus = *statusWord_;
    return condition;
}

// Returns false with the status set to InvalidObjectInstance. When checkValueRepresentation is
// off, any non-empty text passes.
bool wlProviderDicomMPPSRetrieve::checkRequestedInstanceUid(const std::string& uid) {
    if (uid.empty()) {
        *statusWord_ = DimseStatus::InvalidObjectInstance;
        stdext::getLog().error(fmt::format("SCP-{}: Requested SOP Instance UID empty", associationId()));
        return false;
    }
    if (checks().checkValueRepresentation) {
        // A temporary UI element, so that the DICOM value check used elsewhere applies to the
        // requested UID as well.
        DcmUniqueIdentifier element(DCM_RequestedSOPInstanceUID);
        if (element.putString(uid.c_str()).bad() || Database::checkDicomElementValue(&element).bad()) {
            *statusWord_ = DimseStatus::InvalidObjectInstance;
            stdext::getLog().error(
                fmt::format("SCP-{}: Requested SOP Instance UID violates construction rules", associationId()));
            return false;
        }
    }
    return true;
}

// Each supported sequence is queried at once, in the order of tags. Plain attributes are collected
// and read in one joined SELECT after all sequences, and only if nothing failed. Unsupported tags
// and tags unknown to DCMTK's dictionary are skipped with a warning.
OFCondition wlProviderDicomMPPSRetrieve::retrieveAttributes(const std::vector<DcmTagKey>& tags, DcmItem& result) {
    OFCondition condition = EC_Normal;
    std::vector<DcmTagKey> plain;
    for (const DcmTagKey& tag : tags) {
        if (condition.bad()) break;
        // DcmTag looks the tag's VR up in DCMTK's data dictionary, which decides between the
        // sequence path and the plain path.
        const DcmTag known(tag);
        if (std::find(supported_.begin(), supported_.end(), tag) == supported_.end()) {
            stdext::getLog().warning(
                fmt::format("SCP-{}: The DICOM tag {} is not supported", associationId(), tagText(tag)));
        } else if (known.getEVR() == EVR_SQ) {
            const std::string statement = buildSequenceStatement(tag, sopInstanceUid_);
            // An empty statement is skipped here; buildSequenceStatement has already logged why.
            if (!statement.empty()) condition = fillFromQuery(tag, statement, &result);
        } else if (known.getEVR() == EVR_UNKNOWN) {
            stdext::getLog().warning(fmt::format("SCP-{}: DICOM tag is unknown {}", associationId(), tagText(tag)));
        } else {
            plain.push_back(tag);
        }
    }
    if (!plain.empty() && condition.good()) {
        const std::string statement = buildSelectStatement(plain);
        if (!statement.empty()) condition = fillFromQuery(NoSequence, statement, &result);
    }
    return condition;
}

// Each tag is mapped to relation.attribute through the attribute dictionary in the
// performed-procedure-step context. For example, two tags mapped to performed_procedure_steps and
// patients give "SELECT performed_procedure_steps.<col>, patients.<col> FROM ...". The LIMIT 1
// sub-select joins at most one linked scheduled step.
std::string wlProviderDicomMPPSRetrieve::buildSelectStatement(const std::vector<DcmTagKey>& attributes) {
    std::string columns;
    for (const DcmTagKey& tag : attributes) {
        std::string relation;
        std::string attribute;
        AttributeDictionary::instance().findAttribute(tag, NoSequence, relation, attribute,
                                                      AttributeDictionary::PerformedProcedureStep);
        if (relation.empty() || attribute.empty()) {
            stdext::getLog().warning(fmt::format("SCP-{}: Problem getting database information from DICOM tag {}",
                                                 associationId(), tagText(tag)));
            continue;
        }
        if (!isPlainAttributeTable(relation)) {
            stdext::getLog().warning(
                fmt::format("SCP-{}: Unknown table ({} DICOM tag: {})", associationId(), relation, tagText(tag)));
            continue;
        }
        if (!columns.empty()) columns += ", ";
        columns += relation + "." + attribute;
    }
    // The caller then skips the query, and the request still succeeds, with the tags completed
    // empty.
    if (columns.empty()) {
        stdext::getLog().warning(fmt::format("SCP-{}: No Attribute Identifier provided", associationId()));
        return {};
    }
    // Quoted once and used in both places the UID is needed.
    const std::string uid = sqlQuote(sopInstanceUid_);
    return "SELECT " + columns +
           " FROM performed_procedure_steps"
           " LEFT OUTER JOIN radiation_dose ON radiation_dose.pps_fk = performed_procedure_steps.sop_instance_uid"
           " LEFT OUTER JOIN scheduled_procedure_steps ON scheduled_procedure_steps.p_id IN (SELECT "
           "scheduled_procedure_step_fk FROM pps_has_sps WHERE performed_procedure_step_fk = " +
           uid +
           " LIMIT 1)"
           " LEFT OUTER JOIN requested_procedures ON requested_procedures.p_id = "
           "scheduled_procedure_steps.requested_procedure_fk"
           " LEFT OUTER JOIN imaging_service_requests ON imaging_service_requests.p_id = "
           "requested_procedures.imaging_service_request_fk"
           " LEFT OUTER JOIN patients ON patients.p_id = imaging_service_requests.patient_fk"
           " WHERE performed_procedure_steps.sop_instance_uid = " +
           uid;
}

// For the Performed Series Sequence and UID U, the statement is the row's text followed by the
// quoted U. For the Referenced Study Sequence and step ID S, it is the text, the quoted S and a
// closing ")". A tag without a row gives an empty statement.
std::string wlProviderDicomMPPSRetrieve::buildSequenceStatement(const DcmTagKey& sequence,
                                                                const std::string& parentValue) {
    const SequenceStatement* statement = findSequenceStatement(sequence);
    if (statement == nullptr) {
        stdext::getLog().warning(fmt::format("SCP-{}: Tag not supported {}", associationId(), tagText(sequence)));
        return {};
    }
    std::string text = statement->text + sqlQuote(parentValue);
    if (statement->inSubSelect) text += ")";
    return text;
}

// All rows are read and the data source closed before the loop. This lets the nested queries that
// fillNested issues from inside the loop open it again. A query error is reported in preference to
// a close error.
OFCondition wlProviderDicomMPPSRetrieve::fillFromQuery(const DcmTagKey& sequence, const std::string& statement,
                                                       DcmItem* target) {
    // Logs the statement size, the target pointer and the tag, so that an empty statement or a
    // missing target can be traced.
    if (statement.empty() || target == nullptr) {
        const OFCondition illegal = EC_IllegalParameter;
        stdext::getLog().error(fmt::format("SCP-{}: {} ({}, {} - {})", associationId(), illegal.text(),
                                           statement.size(), fmt::ptr(target), tagText(sequence)));
        return illegal;
    }
    Database::wlDatasource* source = datasource();
    OFCondition condition = source->open(false);
    if (condition.bad()) return condition;
    // An open that succeeds without opening fills nothing and counts as success.
    if (!source->isOpen()) return EC_Normal;
    std::vector<Database::ResultRow> rows;
    condition = source->query(statement, rows);
    const OFCondition closed = source->close();
    if (condition.bad()) return condition;
    if (closed.bad()) return closed;

    const SequenceStatement* ownStatement = findSequenceStatement(sequence);
    const std::string keyColumn = ownStatement != nullptr ? ownStatement->keyColumn : "";
    // The worklist names the codes of a scheduled step in its own context.
    const int context = sequence == DCM_ScheduledProtocolCodeSequence ? AttributeDictionary::Worklist
                                                                      : AttributeDictionary::PerformedProcedureStep;
    // A sequence query makes one item per row. The plain query (NoSequence) writes straight into
    // target.
    const bool itemPerRow = sequence != NoSequence;
    std::string parentValue;
    for (const Database::ResultRow& row : rows) {
        if (condition.bad()) break;
        // Each row is an item of its own, whatever values it has.
        std::unique_ptr<DcmItem> item;
        if (itemPerRow) item = std::make_unique<DcmUnicodeItem>();
        for (const Database::ResultColumn& column : row) {
            // The key is read before the billing_supplies p_id is skipped below. That way p_id
            // feeds the nested queries without ever becoming an attribute.
            if (!keyColumn.empty() && column.column == keyColumn) parentValue = column.value;
            // A billing supply's key only names the row.
            if (column.table == "billing_supplies" && column.column == "p_id") continue;
            DcmTagKey tag;
            DcmTagKey tagSequence;
            // No match is signalled by tag staying equal to NoSequence, which the next check
            // tests.
            AttributeDictionary::instance().findTag(column.table, column.column, tag, tagSequence, context);
            if (tag == NoSequence) {
                stdext::getLog().warning(fmt::format("SCP-{}: Database attribute not found in dictionary ({}.{})",
                                                     associationId(), column.table, column.column));
                continue;
            }
            // Empty values are left out here; completeRequestedAttributes adds them empty later
            // where they were requested.
            if (column.value.empty()) continue;
            // A value outside any sequence goes on the target. A value of this query's own
            // sequence goes in the row's item. A value of another sequence goes into the last item
            // of that sequence on the target.
            if (tagSequence == NoSequence) {
                condition = putValue(tag, column.value, target);
            } else if (itemPerRow && tagSequence == sequence) {
                condition = putValue(tag, column.value, item.get());
            } else {
                condition = putSequenceValue(tagSequence, tag, column.value, target);
            }
        }
        if (!itemPerRow) continue;
        // Nested sequences go into the row's item before it is appended, so an item holding only
        // nested sequences still counts as non-empty.
        if (!keyColumn.empty()) condition = fillNested(sequence, parentValue, *item);
        // An empty item says nothing; but DICOM wants a scheduled step item.
        if (item->card() > 0 || sequence == DCM_ScheduledStepAttributesSequence) {
            // appendItem owns the item from here and frees it if the insert fails.
            const OFCondition appended = appendItem(sequence, std::move(item), *target);
            if (appended.bad()) condition = appended;
        }
    }
    return condition;
}

// Without an entry in nestedSequences, nothing is done and the result is success. Otherwise each
// nested sequence is queried in table order with the same parent value, stopping at the first
// failure.
OFCondition wlProviderDicomMPPSRetrieve::fillNested(const DcmTagKey& sequence, const std::string& parentValue,
                                                    DcmItem& item) {
    const auto found = std::find_if(std::begin(nestedSequences), std::end(nestedSequences),
                                    [&](const NestedSequences& n) { return n.sequence == sequence; });
    if (found == std::end(nestedSequences)) return EC_Normal;
    OFCondition condition = EC_Normal;
    for (const DcmTagKey& nested : found->nested) {
        if (condition.bad()) break;
        condition = fillFromQuery(nested, buildSequenceStatement(nested, parentValue), &item);
    }
    return condition;
}

// Without a value, an empty element replaces any existing one, since OFTrue asks for replacement.
// Values go through the response value writer.
OFCondition wlProviderDicomMPPSRetrieve::putValue(const DcmTagKey& tag, const std::string& value, DcmItem* target) {
    if (target == nullptr) {
        const OFCondition illegal = EC_IllegalParameter;
        stdext::getLog().error(fmt::format("SCP-{}: {}", associationId(), illegal.text()));
        return illegal;
    }
    if (value.empty()) return target->insertEmptyElement(DcmTag(tag), OFTrue);
    return values_.put(*target, DcmTag(tag), value);
}

OFCondition wlProviderDicomMPPSRetrieve::putSequenceValue(const DcmTagKey& sequence, const DcmTagKey& tag,
                                                          const std::string& value, DcmItem* target) {
    // A null target is passed on so that putValue logs and returns its parameter error.
    if (target == nullptr) return putValue(tag, value, target);
    DcmItem* last = nullptr;
    DcmSequenceOfItems* items = nullptr;
    if (target->findAndGetSequence(sequence, items).good() && items != nullptr && items->card() > 0) {
        last = items->getItem(items->card() - 1);
        if (last == nullptr) return failure("No sequence item returned");
    }
    // Consecutive values of different tags share the last item. A tag already in that item starts
    // a new one. For example, code value A, then meaning A, then code value B give two items.
    if (last == nullptr || last->tagExists(tag)) {
        auto item = std::make_unique<DcmUnicodeItem>();
        last = item.get();
        const OFCondition appended = appendItem(sequence, std::move(item), *target);
        if (appended.bad()) return appended;
    }
    return putValue(tag, value, last);
}

OFCondition wlProviderDicomMPPSRetrieve::appendItem(const DcmTagKey& sequence, std::unique_ptr<DcmItem> item,
                                                    DcmItem& target) {
    DcmItem* inserted = item.release();
    // Position -2 asks DCMTK to append the item at the end of the sequence.
    const OFCondition condition = target.insertSequenceItem(DcmTag(sequence), inserted, -2);
    // The item was not taken over by the dataset, so it is freed here.
    if (condition.bad()) delete inserted;
    return condition;
}

// Every requested tag missing from target is added empty. For the Scheduled Step Attributes and
// Performed Series sequences, every item is completed in turn with its sub-attribute list, so an
// item without an accession number gets an empty one. An empty tag list is refused.
OFCondition wlProviderDicomMPPSRetrieve::completeRequestedAttributes(const std::vector<DcmTagKey>& tags,
                                                                     DcmItem* target) {
    if (target == nullptr || tags.empty()) {
        const OFCondition illegal = EC_IllegalParameter;
        stdext::getLog().error(fmt::format("SCP-{}: {}", associationId(), illegal.text()));
        return illegal;
    }
    OFCondition condition = EC_Normal;
    for (const DcmTagKey& tag : tags) {
        if (condition.bad()) break;
        if (!target->tagExists(tag)) condition = putValue(tag, "", target);
        const std::vector<DcmTagKey>* itemAttributes = nullptr;
        if (tag == DCM_ScheduledStepAttributesSequence) itemAttributes = &scheduledStepItemAttributes;
        if (tag == DCM_PerformedSeriesSequence) itemAttributes = &performedSeriesItemAttributes;
        if (condition.bad() || itemAttributes == nullptr) continue;
        DcmSequenceOfItems* items = nullptr;
        // This happens when the element under a sequence tag is not a sequence. No status is set
        // here, so the request keeps Processing Failure.
        if (target->findAndGetSequence(tag, items).bad() || items == nullptr) {
            return failure("Problem getting the sequence element from the dataset");
        }
        for (unsigned long i = 0; i < items->card() && condition.good(); ++i) {
            condition = completeRequestedAttributes(*itemAttributes, items->getItem(i));
        }
    }
    return condition;
}
