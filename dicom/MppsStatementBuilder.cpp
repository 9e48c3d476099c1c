/*
 * Turns the data set of one MPPS N-CREATE or N-SET into SQL statements for the
 * performed-procedure-step tables. Each attribute is checked against a requirement type through
 * checker_, then its value goes into a Relation row. The column name comes from the attribute
 * dictionary, looked up by the tag and its enclosing sequence. Rows are collected in a RowList in
 * a fixed order, and the connection turns them into INSERT statements only after every writer has
 * succeeded. An N-SET first updates the step row, then deletes and re-inserts only the child
 * tables whose sequences it carries. A failure writes a DIMSE status into the caller's statusWord
 * and returns a bad condition that stops the build.
 */
#include "dicom/MppsStatementBuilder.h"

#include "dicom/DimseStatus.h"
#include "dicom/MppsAttributes.h"

#include "database/AttributeDictionary.h"
#include "database/DicomValueCheck.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace {

using Database::Attribute;
using Database::Relation;

using Database::NoSequence;

using MppsAttributes::ExposureDoseSequence;

// The requirement types, as the numbers CheckAttribute takes.
constexpr std::uint16_t NotAllowed = wlProviderDicom::NotAllowed;
constexpr std::uint16_t Required = wlProviderDicom::Required;
constexpr std::uint16_t MayBeEmpty = wlProviderDicom::RequiredMayBeEmpty;
constexpr std::uint16_t Optional = wlProviderDicom::Optional;

// The same list drives addRadiationDose and the N-SET test of whether dose is carried, so the two
// always agree on which attributes count.
const auto& radiationDoseTags = MppsAttributes::RadiationDose;

// The DIMSE status of a failed attribute check, by the check's code; 0 for
// a code that leaves the status as it is.
std::uint16_t statusOfCheck(const OFCondition& check) {
    // Callers write statusWord_ only when the result is nonzero. Example: codeEmpty gives
    // MissingAttributeValue, and an unlisted code keeps the earlier status.
    switch (check.code()) {
        case wlProviderDicom::codeMissing:
            return DimseStatus::MissingAttribute;
        case wlProviderDicom::codeEmpty:
            return DimseStatus::MissingAttributeValue;
        case Database::DicomValueError::ViolationCode:
            return DimseStatus::InvalidAttributeValue;
        case wlProviderDicom::codeElementMissing:
            return DimseStatus::ProcessingFailure;
        default:
            return 0;
    }
}

// A statement-record column.
Attribute column(const std::string& name, const std::string& value) {
    return Attribute(name, "", "", value);
}

std::string tagText(const DcmTagKey& tag) {
    // Converts DCMTK's OFString form of the tag, such as "(0040,0340)", into a std::string for the
    // log and error texts.
    return tag.toString().c_str();
}

}  // namespace

// Every reference is held, not copied: the checker, data set, connection and statusWord must
// outlive the builder. statusWord is written only on failure.
MppsStatementBuilder::MppsStatementBuilder(wlProviderDicom& checker, int associationId, RequestKind kind,
                                           const std::string& sopInstanceUid, DcmItem& dataset,
                                           Database::wlDatasource& connection, std::uint16_t& statusWord)
    : checker_(checker),
      associationId_(associationId),
      requestKind_(kind),
      sopInstanceUid_(sopInstanceUid),
      dataset_(dataset),
      connection_(connection),
      statusWord_(statusWord) {}

// Sets the status, logs it under the association's id, and returns a condition with the same text,
// so the response status and the log agree.
OFCondition MppsStatementBuilder::failRequest(std::uint16_t& statusWord, std::uint16_t dimseStatus, int associationId,
                                              const std::string& text) {
    statusWord = dimseStatus;
    stdext::getLog().error(fmt::format("SCP-{}: {}", associationId, text));
    return stdext::makeCondition(text);
}

OFCondition MppsStatementBuilder::fail(std::uint16_t dimseStatus, const std::string& text) {
    return failRequest(statusWord_, dimseStatus, associationId_, text);
}

OFCondition MppsStatementBuilder::addAttributeValue(Relation& row, DcmItem* item, std::uint16_t requirementType,
                                                    const DcmTagKey& tag, const DcmTagKey& sequence) {
    // The check runs before any read. Its own failure is returned as it stands and is not logged
    // here.
    const OFCondition check = checker_.CheckAttribute(tag, requirementType, item);
    if (check.bad()) {
        if (const std::uint16_t status = statusOfCheck(check)) statusWord_ = status;
        return check;
    }
    // An absent or valueless attribute that passed its check (for example Optional) adds no
    // column. hasAttributes later tells whether a row got anything.
    if (item == nullptr || !item->tagExistsWithValue(tag)) return EC_Normal;

    std::string value;
    const OFCondition read = wlProviderDicom::findAndGetString(*item, DcmTag(tag), value, false);
    // An unreadable value fails the request but leaves statusWord_ as it was.
    if (read.bad()) {
        const std::string text = fmt::format("Problem getting DICOM tag value ({})", read.text());
        stdext::getLog().error(fmt::format("SCP-{}: {}", associationId_, text));
        return stdext::makeCondition(text);
    }
    std::string relation;
    std::string attribute;
    // The enclosing sequence picks the column, so the same tag, such as CodeValue, maps to
    // different columns under different sequences.
    Database::AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute,
                                                            Database::AttributeDictionary::PerformedProcedureStep);
    if (attribute.empty()) {
        // Every attribute the writers name has its column; the dictionary
        // has logged the miss.
        return fail(DimseStatus::ProcessingFailure, fmt::format("No column for DICOM tag {}", tagText(tag)));
    }
    row.addAttribute(column(attribute, value));
    return EC_Normal;
}

OFCondition MppsStatementBuilder::addAttributeValues(Relation& row, DcmItem* item,
                                                     std::initializer_list<Column> columns, const DcmTagKey& sequence) {
    // Stops at the first failing column. Columns already added stay in row, but every caller drops
    // the row on failure.
    for (const Column& column : columns) {
        const OFCondition result = addAttributeValue(row, item, column.requirement, column.tag, sequence);
        if (result.bad()) return result;
    }
    return EC_Normal;
}

// Returns an empty string when the status is absent, empty or unreadable, so isFinal is then
// false.
std::string MppsStatementBuilder::getRequestedStatus() {
    OFString status;
    if (!dataset_.tagExistsWithValue(DCM_PerformedProcedureStepStatus) ||
        dataset_.findAndGetOFString(DCM_PerformedProcedureStepStatus, status).bad() || status.empty()) {
        stdext::getLog().debug(fmt::format("SCP-{}: Performed Procedure Step Status empty or absent", associationId_));
        return {};
    }
    return status.c_str();
}

bool MppsStatementBuilder::isFinal() {
    const std::string status = getRequestedStatus();
    // Only these two exact, case-sensitive values count as final. They make the end date, end time
    // and series required on an N-SET.
    return status == "COMPLETED" || status == "DISCONTINUED";
}

// An absent tag is not an error here: sequence stays null and the result is good, so each caller
// decides whether absence is allowed. Only a present element whose VR is not SQ fails.
OFCondition MppsStatementBuilder::findSequence(DcmItem& item, const DcmTagKey& tag, DcmSequenceOfItems*& sequence) {
    sequence = nullptr;
    DcmElement* element = nullptr;
    if (item.findAndGetElement(tag, element, OFFalse).bad() || element == nullptr) return EC_Normal;
    // A peer writing explicit VR may send any VR under any tag: only a real
    // sequence is read as one.
    if (element->ident() != EVR_SQ) {
        return fail(DimseStatus::InvalidAttributeValue, fmt::format("Attribute {} is not a sequence (VR {})",
                                                                    tagText(tag), DcmVR(element->ident()).getVRName()));
    }
    sequence = static_cast<DcmSequenceOfItems*>(element);
    return EC_Normal;
}

OFCondition MppsStatementBuilder::getItem(DcmSequenceOfItems& sequence, unsigned long index, const char* itemText,
                                          DcmItem*& item) {
    // A null item is logged and fails, but statusWord_ is left as it was.
    item = sequence.getItem(index);
    if (item != nullptr) return EC_Normal;
    stdext::getLog().error(fmt::format("SCP-{}: {}", associationId_, itemText));
    return stdext::makeCondition(itemText);
}

void MppsStatementBuilder::finishChildRow(Relation& row, const char* table) {
    // Child rows are built without a name. This adds the link to the step through pps_fk and names
    // the table last.
    row.addAttribute(column("pps_fk", sopInstanceUid_));
    row.name = table;
}

OFCondition MppsStatementBuilder::addPerformedProcedureStep(RowList& rows) {
    const bool create = requestKind_ == RequestKind::NCreate;
    // N-CREATE allows an empty end date and time. An N-SET requires them when the requested status
    // is final and makes them optional otherwise. Example: an N-SET with status COMPLETED but no
    // end time fails the check.
    const std::uint16_t endRequirement = create ? ::MayBeEmpty : (isFinal() ? ::Required : ::Optional);
    const struct {
        DcmTagKey tag;
        std::uint16_t create;
        std::uint16_t set;
    } columns[] = {
        {DCM_PerformedProcedureStepID, ::Required, ::NotAllowed},
        {DCM_PerformedStationAETitle, ::Required, ::NotAllowed},
        {DCM_PerformedProcedureStepStartDate, ::Required, ::NotAllowed},
        {DCM_PerformedProcedureStepStartTime, ::Required, ::NotAllowed},
        {DCM_PerformedProcedureStepStatus, ::Required, ::Optional},
        {DCM_Modality, ::Required, ::NotAllowed},
        {DCM_PerformedStationName, ::MayBeEmpty, ::NotAllowed},
        {DCM_PerformedProcedureStepDescription, ::MayBeEmpty, ::Optional},
        {DCM_PerformedProcedureStepEndDate, endRequirement, endRequirement},
        {DCM_PerformedProcedureStepEndTime, endRequirement, endRequirement},
        {DCM_CommentsOnThePerformedProcedureStep, ::Optional, ::Optional},
    };

    Relation row("performed_procedure_steps");
    for (const auto& c : columns) {
        const OFCondition result = addAttributeValue(row, &dataset_, create ? c.create : c.set, c.tag, NoSequence);
        if (result.bad()) return result;
    }
    // On create the row also gets its own UID and the Study Instance UID of the first scheduled
    // item only. An absent or empty sequence is skipped here, and addScheduledStepLinks refuses it
    // later in the create chain.
    if (create) {
        row.addAttribute(column("sop_instance_uid", sopInstanceUid_));
        DcmSequenceOfItems* scheduled = nullptr;
        OFCondition result = findSequence(dataset_, DCM_ScheduledStepAttributesSequence, scheduled);
        if (result.good() && scheduled != nullptr && scheduled->card() > 0) {
            DcmItem* item = nullptr;
            result = getItem(*scheduled, 0, "Error getting item from sequence", item);
            if (result.good()) {
                result =
                    addAttributeValue(row, item, ::Required, DCM_StudyInstanceUID, DCM_ScheduledStepAttributesSequence);
            }
        }
        if (result.bad()) return result;
    }
    rows.push_back(std::move(row));
    return EC_Normal;
}

// Used only for N-CREATE. The sequence must exist with at least one item, and each item's two IDs
// are checked as MayBeEmpty before they are read. The connection maps each pair to scheduled-step
// keys.
OFCondition MppsStatementBuilder::addScheduledStepLinks(RowList& rows) {
    DcmSequenceOfItems* scheduled = nullptr;
    OFCondition result = findSequence(dataset_, DCM_ScheduledStepAttributesSequence, scheduled);
    if (result.bad()) return result;
    if (scheduled == nullptr) return fail(DimseStatus::MissingAttribute, "Sequence does not exist (0040,0270)");
    if (scheduled->card() == 0) return fail(DimseStatus::MissingAttributeValue, "Sequence is empty (0040,0270)");

    std::vector<std::string> ids;
    for (unsigned long i = 0; i < scheduled->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*scheduled, i, "Error getting item from Scheduled Step Attributes Sequence", item);
        if (result.bad()) return result;
        for (const DcmTagKey& tag : {DCM_ScheduledProcedureStepID, DCM_RequestedProcedureID}) {
            result = checker_.CheckAttribute(tag, ::MayBeEmpty, item);
            if (result.bad()) {
                if (const std::uint16_t status = statusOfCheck(result)) statusWord_ = status;
                return result;
            }
        }
        std::string stepId;
        std::string procedureId;
        result = wlProviderDicom::findAndGetString(*item, DcmTag(DCM_ScheduledProcedureStepID), stepId, false);
        if (result.good())
            result = wlProviderDicom::findAndGetString(*item, DcmTag(DCM_RequestedProcedureID), procedureId, false);
        if (result.bad()) {
            return fail(
                DimseStatus::ProcessingFailure,
                fmt::format("Cannot read the scheduled step of item {} of (0040,0270): {}", i + 1, result.text()));
        }
        for (std::string& id : connection().getScheduledProcedureStepIds(stepId, procedureId)) {
            ids.push_back(std::move(id));
        }
    }

    // Sorting and then dropping duplicates gives one link per step. Example: items giving {b, a}
    // and {a} produce links for a and b only.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::string& id : ids) {
        Relation link("pps_has_sps");
        link.addAttribute(column("performed_procedure_step_fk", sopInstanceUid_));
        link.addAttribute(column("scheduled_procedure_step_fk", id));
        rows.push_back(std::move(link));
    }
    return EC_Normal;
}

OFCondition MppsStatementBuilder::addPerformedSeries(RowList& rows) {
    // N-CREATE uses MayBeEmpty; an N-SET uses Required when final and Optional otherwise.
    const std::uint16_t requirement =
        requestKind_ == RequestKind::NCreate ? ::MayBeEmpty : (isFinal() ? ::Required : ::Optional);
    DcmSequenceOfItems* series = nullptr;
    OFCondition result = findSequence(dataset_, DCM_PerformedSeriesSequence, series);
    if (result.bad()) return result;
    // Only Optional tolerates an absent sequence. Example: a create or a final set without
    // (0040,0340) fails, while a non-final set passes.
    if (series == nullptr) {
        if (requirement == ::Optional) return EC_Normal;
        return fail(DimseStatus::MissingAttribute, "Missing attribute (0040,0340)");
    }
    // An empty sequence fails only when Required, that is only on a final N-SET.
    if (series->card() == 0) {
        if (requirement != ::Required) return EC_Normal;
        return fail(DimseStatus::MissingAttributeValue, "Attribute (0040,0340) is empty!");
    }

    for (unsigned long i = 0; i < series->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*series, i, "Error getting item from sequence (0040,0340)", item);
        if (result.bad()) return result;
        Relation row;
        result = addAttributeValues(row, item,
                                    {{DCM_PerformingPhysicianName, ::MayBeEmpty},
                                     {DCM_ProtocolName, ::Required},
                                     {DCM_OperatorsName, ::MayBeEmpty},
                                     {DCM_SeriesInstanceUID, ::Required},
                                     {DCM_SeriesDescription, ::MayBeEmpty}},
                                    DCM_PerformedSeriesSequence);
        if (result.bad()) return result;
        // The series row is pushed before its references, so its INSERT comes before those of rows
        // that name it in ps_fk.
        finishChildRow(row, "performed_series");
        rows.push_back(std::move(row));
        result = addReferencedInstances(rows, *item, DCM_ReferencedImageSequence, "referenced_image");
        if (result.good()) {
            result = addReferencedInstances(rows, *item, DCM_ReferencedNonImageCompositeSOPInstanceSequence,
                                            "referenced_nonimage");
        }
        if (result.bad()) return result;
    }
    return EC_Normal;
}

// The reference sequence must be present even when empty, so a series item lacking either
// reference sequence fails the request. Each item needs both UIDs and gets the series UID of its
// series item as ps_fk.
OFCondition MppsStatementBuilder::addReferencedInstances(RowList& rows, DcmItem& seriesItem,
                                                         const DcmTagKey& sequenceTag, const char* table) {
    DcmSequenceOfItems* references = nullptr;
    OFCondition result = findSequence(seriesItem, sequenceTag, references);
    if (result.bad()) return result;
    if (references == nullptr) {
        return fail(DimseStatus::MissingAttribute, fmt::format("Missing attribute {}", tagText(sequenceTag)));
    }
    const std::string itemText = fmt::format("Error getting item from sequence {}", tagText(sequenceTag));
    for (unsigned long i = 0; i < references->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*references, i, itemText.c_str(), item);
        if (result.good()) {
            Relation row(table);
            result = addAttributeValues(
                row, item, {{DCM_ReferencedSOPClassUID, ::Required}, {DCM_ReferencedSOPInstanceUID, ::Required}},
                sequenceTag);
            OFString seriesUid;
            if (result.good()) {
                result = seriesItem.findAndGetOFString(DCM_SeriesInstanceUID, seriesUid);
                if (result.bad()) {
                    stdext::getLog().error(
                        fmt::format("SCP-{}: Problem getting series uid ({})", associationId_, result.text()));
                }
            }
            if (result.good()) {
                row.addAttribute(column("ps_fk", seriesUid.c_str()));
                rows.push_back(std::move(row));
            }
        }
        if (result.bad()) return result;
    }
    return EC_Normal;
}

OFCondition MppsStatementBuilder::addProtocolCodes(RowList& rows) {
    DcmSequenceOfItems* codes = nullptr;
    OFCondition result = findSequence(dataset_, DCM_PerformedProtocolCodeSequence, codes);
    if (result.bad()) return result;
    // An N-SET may omit the protocol codes, but an N-CREATE must carry them. A present but empty
    // sequence links nothing and passes.
    if (codes == nullptr) {
        if (requestKind_ == RequestKind::NSet) return EC_Normal;
        return fail(DimseStatus::MissingAttribute, "Sequence does not exist (0040,0260)");
    }
    std::vector<std::string> ids;
    for (unsigned long i = 0; i < codes->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*codes, i, "Error getting item from sequence (0040,0260)", item);
        if (result.bad()) return result;
        Relation code("protocol_codes");
        result = addAttributeValues(code, item,
                                    {{DCM_CodeValue, ::Required},
                                     {DCM_CodingSchemeDesignator, ::Required},
                                     {DCM_CodingSchemeVersion, ::Optional},
                                     {DCM_CodeMeaning, ::Optional}},
                                    DCM_PerformedProtocolCodeSequence);
        if (result.bad()) return result;
        // The code row is not inserted itself. The connection returns the key of the matching
        // protocol code, and an empty key fails the request.
        std::string id = connection().getProtocolCodeId(code);
        if (id.empty()) return fail(DimseStatus::ProcessingFailure, "No Protocol Code primary key returned");
        ids.push_back(std::move(id));
    }
    // Links are added only after every item has succeeded, so a failing item leaves no link rows
    // behind.
    for (const std::string& id : ids) {
        Relation link("pps_has_protocol_codes");
        link.addAttribute(column("performed_procedure_step_fk", sopInstanceUid_));
        link.addAttribute(column("protocol_code_fk", id));
        rows.push_back(std::move(link));
    }
    return EC_Normal;
}

OFCondition MppsStatementBuilder::addRadiationDose(RowList& rows) {
    // All dose attributes are Optional and at the top level of the data set. The single row is
    // kept only when at least one of them has a value.
    Relation row;
    for (const DcmTagKey& tag : radiationDoseTags) {
        const OFCondition result = addAttributeValue(row, &dataset_, ::Optional, tag, NoSequence);
        if (result.bad()) return result;
    }
    if (row.hasAttributes()) {
        finishChildRow(row, "radiation_dose");
        rows.push_back(std::move(row));
    }
    return EC_Normal;
}

// An absent sequence adds nothing and passes. With onlyWhenFilled, an item that yields no column
// is skipped. Example: a film item with none of its three attributes writes no row.
OFCondition MppsStatementBuilder::addItemRows(RowList& rows, const DcmTagKey& sequenceTag, const char* table,
                                              std::initializer_list<Column> columns, bool onlyWhenFilled) {
    DcmSequenceOfItems* sequence = nullptr;
    OFCondition result = findSequence(dataset_, sequenceTag, sequence);
    if (result.bad() || sequence == nullptr) return result;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*sequence, i, "Error getting item from sequence", item);
        if (result.bad()) return result;
        Relation row;
        for (const Column& column : columns) {
            result = addAttributeValue(row, item, column.requirement, column.tag, sequenceTag);
            if (result.bad()) return result;
        }
        if (onlyWhenFilled && !row.hasAttributes()) continue;
        finishChildRow(row, table);
        rows.push_back(std::move(row));
    }
    return EC_Normal;
}

// Every reason item must carry the code value, scheme designator and meaning. Any item missing one
// fails the whole request.
OFCondition MppsStatementBuilder::addPerformedReasons(RowList& rows) {
    return addItemRows(rows, DCM_ReasonForPerformedProcedureCodeSequence, "pp_reason",
                       {{DCM_CodeValue, ::Required},
                        {DCM_CodingSchemeDesignator, ::Required},
                        {DCM_CodingSchemeVersion, ::Optional},
                        {DCM_CodeMeaning, ::Required}},
                       false);
}

OFCondition MppsStatementBuilder::addDiscontinuationReason(RowList& rows) {
    DcmSequenceOfItems* sequence = nullptr;
    const OFCondition result =
        findSequence(dataset_, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, sequence);
    // One reason or none: several items say nothing the table can hold.
    if (result.bad() || sequence == nullptr || sequence->card() != 1) return result;
    return addItemRows(rows, DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, "pp_discontinuation_reason",
                       {{DCM_CodeValue, ::Required},
                        {DCM_CodingSchemeDesignator, ::Required},
                        {DCM_CodingSchemeVersion, ::Optional},
                        {DCM_CodeMeaning, ::Optional}},
                       false);
}

OFCondition MppsStatementBuilder::addBillingProcedureSteps(RowList& rows) {
    // All columns are Optional and empty items are skipped; the same holds for exposure doses and
    // film consumption below.
    return addItemRows(rows, DCM_BillingProcedureStepSequence, "billing_procedure_step",
                       {{DCM_CodeValue, ::Optional},
                        {DCM_CodingSchemeDesignator, ::Optional},
                        {DCM_CodingSchemeVersion, ::Optional},
                        {DCM_CodeMeaning, ::Optional}},
                       true);
}

OFCondition MppsStatementBuilder::addExposureDoses(RowList& rows) {
    return addItemRows(rows, ExposureDoseSequence, "exposure_dose",
                       {{DCM_RadiationMode, ::Optional},
                        {DCM_KVP, ::Optional},
                        {DCM_XRayTubeCurrentInuA, ::Optional},
                        {DCM_ExposureTime, ::Optional},
                        {DCM_FilterType, ::Optional},
                        {DCM_FilterMaterial, ::Optional},
                        {DCM_CommentsOnRadiationDose, ::Optional}},
                       true);
}

OFCondition MppsStatementBuilder::addFilmConsumption(RowList& rows) {
    return addItemRows(rows, DCM_FilmConsumptionSequence, "film_consumption",
                       {{DCM_NumberOfFilms, ::Optional}, {DCM_MediumType, ::Optional}, {DCM_FilmSizeID, ::Optional}},
                       true);
}

// Writes one row per supplies item, merging its billing item code, quantity and measuring units. A
// nested sequence that has no item or several items contributes nothing, and a row is written only
// when something was found.
OFCondition MppsStatementBuilder::addBillingSupplies(RowList& rows) {
    DcmSequenceOfItems* supplies = nullptr;
    OFCondition result = findSequence(dataset_, DCM_BillingSuppliesAndDevicesSequence, supplies);
    if (result.bad() || supplies == nullptr) return result;

    // The single item of the nested sequence tag of item, when there is
    // exactly one; null otherwise.
    const auto singleItem = [this](DcmItem& item, const DcmTagKey& tag, const char* itemText,
                                   DcmItem*& single) -> OFCondition {
        single = nullptr;
        DcmSequenceOfItems* nested = nullptr;
        OFCondition found = findSequence(item, tag, nested);
        if (found.bad() || nested == nullptr || nested->card() != 1) return found;
        return getItem(*nested, 0, itemText, single);
    };

    const std::initializer_list<Column> optionalCode = {{DCM_CodeValue, ::Optional},
                                                        {DCM_CodingSchemeDesignator, ::Optional},
                                                        {DCM_CodingSchemeVersion, ::Optional},
                                                        {DCM_CodeMeaning, ::Optional}};
    for (unsigned long i = 0; i < supplies->card(); ++i) {
        DcmItem* item = nullptr;
        result = getItem(*supplies, i, "Error getting item from Billing Supplies Sequence", item);
        if (result.bad()) return result;
        Relation row;
        DcmItem* billingItem = nullptr;
        result =
            singleItem(*item, DCM_BillingItemSequence, "Error getting item from Billing Items Sequence", billingItem);
        if (result.good() && billingItem != nullptr) {
            result = addAttributeValues(row, billingItem, optionalCode, DCM_BillingItemSequence);
        }
        DcmItem* quantity = nullptr;
        if (result.good()) {
            result = singleItem(*item, DCM_QuantitySequence, "Error getting item from Quantity Sequence", quantity);
        }
        if (result.good() && quantity != nullptr) {
            result = addAttributeValue(row, quantity, ::Optional, DCM_Quantity, DCM_QuantitySequence);
            DcmItem* units = nullptr;
            if (result.good()) {
                result = singleItem(*quantity, DCM_MeasuringUnitsSequence,
                                    "Error getting item from Measuring Units Sequence", units);
            }
            if (result.good() && units != nullptr) {
                // The units' columns are kept under the Quantity Sequence.
                result = addAttributeValues(row, units, optionalCode, DCM_QuantitySequence);
            }
        }
        if (result.bad()) return result;
        if (row.hasAttributes()) {
            finishChildRow(row, "billing_supplies");
            rows.push_back(std::move(row));
        }
    }
    return EC_Normal;
}

// Rows are turned into statements in list order. A refused row stops the build with a failure
// status, but statements made for earlier rows stay in the vector.
OFCondition MppsStatementBuilder::produceInserts(const RowList& rows, std::vector<std::string>& statements) {
    for (const Relation& row : rows) {
        std::string statement = connection().produceInsertStatement(row, {});
        // A refused record (the producer has logged why) would fail in the
        // write anyway; stop before anything is written.
        if (statement.empty()) {
            return fail(DimseStatus::ProcessingFailure,
                        fmt::format("Cannot produce the INSERT statement of {}", row.name));
        }
        statements.push_back(std::move(statement));
    }
    return EC_Normal;
}

OFCondition MppsStatementBuilder::buildCreateStatements(std::vector<std::string>& statements) {
    using Builder = OFCondition (MppsStatementBuilder::*)(RowList&);
    // The order here is the order of the INSERTs. The step row comes first, since every child row
    // names it through pps_fk.
    static constexpr Builder builders[] = {
        &MppsStatementBuilder::addPerformedProcedureStep, &MppsStatementBuilder::addPerformedReasons,
        &MppsStatementBuilder::addDiscontinuationReason,  &MppsStatementBuilder::addPerformedSeries,
        &MppsStatementBuilder::addRadiationDose,          &MppsStatementBuilder::addExposureDoses,
        &MppsStatementBuilder::addBillingProcedureSteps,  &MppsStatementBuilder::addFilmConsumption,
        &MppsStatementBuilder::addBillingSupplies,        &MppsStatementBuilder::addScheduledStepLinks,
        &MppsStatementBuilder::addProtocolCodes,
    };
    RowList rows;
    // The first failing writer stops the build before any statement is produced.
    for (const Builder builder : builders) {
        const OFCondition result = (this->*builder)(rows);
        if (result.bad()) return result;
    }
    return produceInserts(rows, statements);
}

OFCondition MppsStatementBuilder::buildSetStatements(std::vector<std::string>& statements) {
    using Builder = OFCondition (MppsStatementBuilder::*)(RowList&);
    // Each child table with what the N-SET must carry for its rows to be
    // replaced, the column that names the instance, and its writer. A table
    // whose sequence (for the dose: any of its attributes) the N-SET does not
    // carry keeps its rows: an N-SET changes only what it says.
    const bool carriesDose = std::any_of(std::begin(radiationDoseTags), std::end(radiationDoseTags),
                                         [this](const DcmTagKey& tag) { return dataset_.tagExists(tag); });
    const struct {
        const char* table;
        const char* keyColumn;
        bool carried;
        Builder builder;
    } children[] = {
        {"radiation_dose", "pps_fk", carriesDose, &MppsStatementBuilder::addRadiationDose},
        {"pp_reason", "pps_fk", dataset_.tagExists(DCM_ReasonForPerformedProcedureCodeSequence),
         &MppsStatementBuilder::addPerformedReasons},
        {"pp_discontinuation_reason", "pps_fk",
         dataset_.tagExists(DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence),
         &MppsStatementBuilder::addDiscontinuationReason},
        {"exposure_dose", "pps_fk", dataset_.tagExists(ExposureDoseSequence), &MppsStatementBuilder::addExposureDoses},
        {"billing_procedure_step", "pps_fk", dataset_.tagExists(DCM_BillingProcedureStepSequence),
         &MppsStatementBuilder::addBillingProcedureSteps},
        {"film_consumption", "pps_fk", dataset_.tagExists(DCM_FilmConsumptionSequence),
         &MppsStatementBuilder::addFilmConsumption},
        {"billing_supplies", "pps_fk", dataset_.tagExists(DCM_BillingSuppliesAndDevicesSequence),
         &MppsStatementBuilder::addBillingSupplies},
        // Its referenced images and non-images go with it (ON DELETE CASCADE).
        {"performed_series", "pps_fk", dataset_.tagExists(DCM_PerformedSeriesSequence),
         &MppsStatementBuilder::addPerformedSeries},
        {"pps_has_protocol_codes", "performed_procedure_step_fk", dataset_.tagExists(DCM_PerformedProtocolCodeSequence),
         &MppsStatementBuilder::addProtocolCodes},
    };

    // The instance UID is quoted once and reused in the UPDATE's condition and in every DELETE's
    // condition.
    const std::string key = sqlQuote(sopInstanceUid_);
    // Logs the condition a second time under a generic text and passes it back unchanged.
    const auto failed = [this](const OFCondition& result) {
        stdext::getLog().error(fmt::format("SCP-{}: Error occurred ({})", associationId_, result.text()));
        return result;
    };

    RowList stepRows;
    OFCondition result = addPerformedProcedureStep(stepRows);
    if (result.bad()) return failed(result);
    // A successful addPerformedProcedureStep pushes exactly one row, so front() names the step
    // row.
    const Relation& step = stepRows.front();
    // A step row with no values gets no UPDATE, only a warning. The child tables below are still
    // handled.
    if (step.hasAttributes()) {
        std::string update = connection().produceUpdateStatement(step, "sop_instance_uid = " + key);
        if (update.empty()) {
            return failed(fail(DimseStatus::ProcessingFailure, "Cannot produce the UPDATE statement"));
        }
        statements.push_back(std::move(update));
    } else {
        stdext::getLog().warning(
            fmt::format("SCP-{}: SQL Statement empty: DICOM attributes from the Performed "
                        "Procedure Step Information module are likely absent.",
                        associationId_));
    }

    // All DELETEs come before any INSERT in the statement list, so rows read from this request are
    // never removed by a later delete of the same request.
    for (const auto& child : children) {
        if (!child.carried) continue;
        statements.push_back(
            connection().produceDeleteStatement(child.table, std::string(child.keyColumn) + " = " + key));
    }
    RowList rows;
    for (const auto& child : children) {
        // A writer whose sequence is absent adds nothing, but may refuse the
        // absence (the series of a final N-SET).
        result = (this->*child.builder)(rows);
        if (result.bad()) return failed(result);
    }
    result = produceInserts(rows, statements);
    return result.bad() ? failed(result) : result;
}
