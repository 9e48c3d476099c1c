// The worklist statement of a C-FIND search mask: the attributes of the mask
// with a column become the columns, its matching keys the conditions.

#include "dicom/WorklistStatement.h"

#include "dicom/WorklistFindKeys.h"
#include "dicom/wlProviderDicom.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "stdext/Condition.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace {

using Database::NoSequence;

using Parts = WorklistStatement::Parts;

// A step that a performed procedure step references is done: never offered
// again, whatever the performed step's status.
constexpr const char* unreferencedStep =
    " 0 = (SELECT COUNT(p_id) FROM pps_has_sps WHERE pps_has_sps.scheduled_procedure_step_fk = "
    "scheduled_procedure_steps.p_id)";

constexpr const char* visitJoin = " LEFT OUTER JOIN visits ON requested_procedures.visit_fk=visits.p_id";

// The attributes with a column the worklist query can select, and where: the
// patient, request and procedure attributes in any context; the codes of the
// requested procedure only in (0032,1064), the study reference only in
// (0008,1110), the step's attributes only in (0040,0100). The visit's
// attributes (any context, and the patient reference in (0008,1120)) bring
// the visits table in.
bool selectableAnywhere(const DcmTagKey& tag) {
    static const std::set<DcmTagKey> tags = {
        DCM_PatientName, DCM_PatientID, DCM_RETIRED_OtherPatientIDs, DCM_PatientBirthDate, DCM_PatientSex,
        DCM_PatientWeight, DCM_ConfidentialityConstraintOnPatientDataDescription, DCM_EthnicGroup, DCM_PatientComments,
        DCM_PatientState, DCM_PregnancyStatus, DCM_MedicalAlerts, DCM_AdditionalPatientHistory, DCM_Allergies,
        DCM_SpecialNeeds,
        // the imaging service request
        DCM_ImagingServiceRequestComments, DCM_AccessionNumber, DCM_RequestingPhysician, DCM_RequestingService,
        DCM_ReferringPhysicianName,
        // the requested procedure
        DCM_RequestedProcedureComments, DCM_RequestedProcedureDescription, DCM_RequestedProcedureID,
        DCM_NamesOfIntendedRecipientsOfResults, DCM_StudyInstanceUID, DCM_RequestedProcedurePriority,
        DCM_PatientTransportArrangements};
    return tags.count(tag) != 0;
}

bool selectableIn(const DcmTagKey& sequence, const DcmTagKey& tag) {
    static const std::map<DcmTagKey, std::set<DcmTagKey>> tags = {
        {DCM_RequestedProcedureCodeSequence,
         {DCM_CodeValue, DCM_CodingSchemeVersion, DCM_CodingSchemeDesignator, DCM_CodeMeaning}},
        {DCM_ReferencedStudySequence, {DCM_ReferencedSOPClassUID, DCM_ReferencedSOPInstanceUID}},
        {DCM_ScheduledProcedureStepSequence,
         {DCM_ScheduledStationAETitle, DCM_ScheduledProcedureStepStartDate, DCM_ScheduledProcedureStepStartTime,
          DCM_Modality, DCM_ScheduledPerformingPhysicianName, DCM_ScheduledProcedureStepDescription,
          DCM_ScheduledStationName, DCM_ScheduledProcedureStepLocation, DCM_ScheduledProcedureStepID}},
    };
    const auto found = tags.find(sequence);
    return found != tags.end() && found->second.count(tag) != 0;
}

bool isVisitAttribute(const DcmTagKey& tag, const DcmTagKey& sequence) {
    if (tag == DCM_AdmissionID || tag == DCM_InstitutionName || tag == DCM_CurrentPatientLocation) return true;
    return sequence == DCM_ReferencedPatientSequence &&
           (tag == DCM_ReferencedSOPClassUID || tag == DCM_ReferencedSOPInstanceUID);
}

void addSelectColumn(Parts& statement, const DcmTagKey& tag, const DcmTagKey& sequence) {
    if (tag == DCM_SpecificCharacterSet) return;
    const bool visit = isVisitAttribute(tag, sequence);
    // Only the selectable attributes are looked up: a return key without a
    // column (Patient's Size) is no miss worth a warning.
    if (!visit && !selectableAnywhere(tag) && !selectableIn(sequence, tag)) return;
    std::string relation;
    std::string attribute;
    Database::AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute,
                                                            Database::AttributeDictionary::Worklist);
    if (relation.empty() || attribute.empty()) return;
    statement.columns.insert(relation + "." + attribute);
    if (visit) statement.joins.emplace("requested_procedures", visitJoin);
}

void addSequenceSelectColumns(Parts& statement, DcmSequenceOfItems& sequence) {
    // The protocol codes come from a query of their own per row, keyed by the
    // step, which is always selected.
    if (sequence.getTag() == DCM_ScheduledProtocolCodeSequence) return;
    if (sequence.card() != 1) return;
    DcmItem& item = *sequence.getItem(0);
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (element->ident() == EVR_SQ) {
            addSequenceSelectColumns(statement, static_cast<DcmSequenceOfItems&>(*element));
        } else {
            addSelectColumn(statement, element->getTag(), sequence.getTag());
        }
    }
}

void addWorklistJoins(Parts& statement) {
    for (const char* table :
         {"patients", "imaging_service_requests", "requested_procedures", "scheduled_procedure_steps"}) {
        statement.tables.insert(table);
    }
    statement.conditions.insert("imaging_service_requests.patient_fk = patients.p_id");
    statement.conditions.insert("requested_procedures.imaging_service_request_fk = imaging_service_requests.p_id");
    statement.conditions.insert("scheduled_procedure_steps.requested_procedure_fk = requested_procedures.p_id");
}

bool isStartDateOrTime(const DcmTagKey& tag) {
    return tag == DCM_ScheduledProcedureStepStartDate || tag == DCM_ScheduledProcedureStepStartTime;
}

// A bound of a start date or time: the time without its fraction and padded
// to six digits, so "0800" compares as "080000".
std::string dateTimeBound(const DcmTagKey& tag, std::string bound) {
    if (tag == DCM_ScheduledProcedureStepStartTime) wlProviderDicom::stripTimeFraction(bound);
    wlProviderDicom::padTimeValue(tag, bound);
    return bound;
}

bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The smallest text above every text that starts with bound: its last digit
// raised by one ("20240131" gives "20240132", "0959" gives "095:").
std::string afterEveryExtension(std::string bound) {
    ++bound.back();
    return bound;
}

// A range whose bounds are digits only, as plain comparisons an index on the
// column can narrow: "starts with L or above L" is ">= L", "starts with U or
// below U" is "< U with its last digit raised". The comparisons ignore ASCII
// case, as the indexes on the start date do; for bounds of digits that is the
// same order as the stored bytes'.
std::string digitRangeCondition(const std::string& column, const std::string& lower, const std::string& upper) {
    constexpr const char* nocase = " COLLATE NOCASE";
    std::string text;
    if (!lower.empty()) text = " >= " + sqlQuote(lower) + nocase;
    if (!lower.empty() && !upper.empty()) text += " AND " + column;
    if (!upper.empty()) text += " < " + sqlQuote(afterEveryExtension(upper)) + nocase;
    return text;
}

// The middle part of a start date or time condition: a value or a bound
// matches itself and every value that starts with it (a stored time may carry
// seconds and a fraction); a range adds what lies between its bounds.
std::string dateTimeCondition(const std::string& column, const DcmTagKey& tag, const std::string& value) {
    if (value.find('-') == std::string::npos) {
        return " LIKE " + sqlQuote(dateTimeBound(tag, value) + "%");
    }
    const wlProviderDicom::Range range = wlProviderDicom::splitRange(value);
    const std::string lower = dateTimeBound(tag, range.lower);
    const std::string upper = dateTimeBound(tag, range.upper);
    if ((range.lower.empty() || isDigits(lower)) && (range.upper.empty() || isDigits(upper))) {
        return digitRangeCondition(column, range.lower.empty() ? std::string() : lower,
                                   range.upper.empty() ? std::string() : upper);
    }
    std::string text;
    if (!range.lower.empty()) text = " > " + sqlQuote(lower) + " OR " + column + " LIKE " + sqlQuote(lower + "%");
    if (!range.lower.empty() && !range.upper.empty()) text += ") AND (" + column;
    if (!range.upper.empty()) text += " < " + sqlQuote(upper) + " OR " + column + " LIKE " + sqlQuote(upper + "%");
    return text;
}

// One condition per matching key with a value. A key is read where the mask
// analysis left it: at the top level or in the first item of its sequence.
OFCondition buildMatchingConditions(DcmItem& mask, Parts& statement) {
    for (const WorklistFindKeys::MatchingKey& key : WorklistFindKeys::matchingKeys()) {
        DcmItem* holder = &mask;
        if (key.inSequence) {
            holder = nullptr;
            if (mask.findAndGetSequenceItem(key.sequenceTag, holder, 0).bad() || holder == nullptr) continue;
        }
        if (!holder->tagExists(key.tag)) continue;
        std::string value;
        const OFCondition read = wlProviderDicom::findAndGetString(*holder, DcmTag(key.tag), value, false);
        if (read.bad()) {
            return stdext::makeCondition(
                fmt::format("Matching key {} cannot be read: {}", key.tag.toString().c_str(), read.text()));
        }
        if (value.empty()) continue;

        std::string relation;
        std::string attribute;
        Database::AttributeDictionary::instance().findAttribute(key.tag, key.inSequence ? key.sequenceTag : NoSequence,
                                                                relation, attribute,
                                                                Database::AttributeDictionary::Worklist);
        if (relation.empty() || attribute.empty()) continue;
        const std::string column = relation + "." + attribute;

        // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about a
        // literal put before a string here.
        std::string condition = "(";
        condition += column;
        if (isStartDateOrTime(key.tag)) {
            condition += dateTimeCondition(column, key.tag, value);
        } else if (value.find_first_of("*?") != std::string::npos) {
            condition += " LIKE ";
            condition += Database::wildcardToLikePattern(value);
            condition += Database::likeEscapeClause;
        } else {
            condition += "=";
            condition += sqlQuote(value);
        }
        condition += ")";
        statement.conditions.insert(std::move(condition));
    }
    return EC_Normal;
}

template <typename Container, typename Write>
void joinInto(std::string& text, const Container& parts, std::string_view separator, Write write) {
    bool first = true;
    for (const auto& part : parts) {
        if (!first) text += separator;
        first = false;
        write(part);
    }
}

}  // namespace

OFCondition WorklistStatement::build(DcmItem& mask) {
    parts_ = {};
    Parts& statement = parts_;
    const OFCondition conditions = buildMatchingConditions(mask, statement);
    if (conditions.bad()) return conditions;
    statement.conditions.insert(unreferencedStep);
    addWorklistJoins(statement);
    // The step's key, to read the step again and for the protocol codes, and
    // so that a mask without any column of the worklist still selects
    // something.
    statement.columns.insert("scheduled_procedure_steps.p_id");
    for (unsigned long i = 0; i < mask.card(); ++i) {
        DcmElement* element = mask.getElement(i);
        if (element->ident() == EVR_SQ) {
            addSequenceSelectColumns(statement, static_cast<DcmSequenceOfItems&>(*element));
        } else {
            addSelectColumn(statement, element->getTag(), NoSequence);
        }
    }
    return EC_Normal;
}

std::string WorklistStatement::text() const {
    const Parts& statement = parts_;
    std::string sql = "SELECT ";
    joinInto(sql, statement.columns, ", ", [&](const std::string& column) { sql += column; });
    sql += " FROM ";
    joinInto(sql, statement.tables, ", ", [&](const std::string& table) {
        sql += table;
        const auto join = statement.joins.find(table);
        if (join != statement.joins.end()) sql += join->second;
    });
    sql += " WHERE ";
    joinInto(sql, statement.conditions, " AND ", [&](const std::string& condition) { sql += condition; });
    return sql;
}

std::string WorklistStatement::readByKeyText() const {
    Parts byKey = parts_;
    byKey.conditions.clear();
    addWorklistJoins(byKey);
    WorklistStatement statement;
    statement.parts_ = std::move(byKey);
    return statement.text() + " AND scheduled_procedure_steps.p_id IN (";
}
