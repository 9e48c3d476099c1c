/*
 * Reads the order rows of one performed procedure step and turns a Data rule's tag into the text
 * written to an outgoing message. It follows the same steps as HL7ResponseBuilder's order status
 * code, but the caller passes in the service request ID, the response and the
 * MappingConfiguration. load must succeed before ruleValue can find a row. After a failed load,
 * rows_ is empty, so every rule gives its default or an empty text.
 */
#include "intake/hl7/HL7OrderStatusRows.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/mapping/MappingConfiguration.h"
#include "stdext/SplitPart.h"
#include "stdext/SqlQuote.h"

#include <tinyxml2.h>

#include <algorithm>
#include <memory>

namespace {

bool isTag(const DcmTagKey& tag, Uint16 group, Uint16 element) {
    return tag.getGroup() == group && tag.getElement() == element;
}

}  // namespace

bool HL7OrderStatusRows::load(const std::string& ppsInstanceUid, const std::string& serviceRequestId) {
    // Quoted once and used both in the pps_has_sps subquery and in the outer WHERE.
    const std::string uid = sqlQuote(ppsInstanceUid);
    const std::string statement =
        "SELECT * FROM performed_procedure_steps"
        " LEFT OUTER JOIN scheduled_procedure_steps ON scheduled_procedure_steps.p_id IN"
        " (SELECT scheduled_procedure_step_fk FROM pps_has_sps WHERE performed_procedure_step_fk = " +
        uid +
        ")"
        " LEFT OUTER JOIN requested_procedures ON requested_procedures.p_id ="
        " scheduled_procedure_steps.requested_procedure_fk"
        " LEFT OUTER JOIN imaging_service_requests ON imaging_service_requests.p_id ="
        " requested_procedures.imaging_service_request_fk"
        " LEFT OUTER JOIN visits ON visits.p_id = requested_procedures.visit_fk"
        " LEFT OUTER JOIN patients ON patients.p_id = imaging_service_requests.patient_fk"
        " WHERE performed_procedure_steps.sop_instance_uid = " +
        uid;
    // Cleared first, so a failed load cannot leave an earlier step's rows behind.
    rows_.clear();
    // One statement reads a consistent picture; it needs no write lock.
    const std::unique_ptr<Database::wlDatasource> source = Database::createDatasource(serviceRequestId);
    bool read = source->open(true).good() && source->query(statement, rows_).good();
    // Rows from a query that failed part way are dropped rather than kept as partial data.
    if (!read) rows_.clear();
    source->close();
    return read;
}

std::string HL7OrderStatusRows::ruleValue(const HL7Message& response, const tinyxml2::XMLElement* rule,
                                          const DcmTagKey& tag, const DcmTagKey& sequence,
                                          const MappingConfiguration& mapping) const {
    const char* dictionary = rule->Attribute("dictionary");
    std::string value =
        convertValue(tag, findRowValue(response, tag, sequence), dictionary != nullptr ? dictionary : "", mapping);
    // The default applies only to an empty converted value, so it is never translated.
    if (const char* fallback = rule->Attribute("default"); value.empty() && fallback != nullptr) value = fallback;
    return value;
}

std::string HL7OrderStatusRows::findRowValue(const HL7Message& response, const DcmTagKey& tag,
                                             const DcmTagKey& sequence) const {
    std::string relation;
    std::string attribute;
    Database::AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute,
                                                            Database::AttributeDictionary::Worklist);
    // The count of ORC segments in the response picks the row: with three ORCs, rows_[2] is read,
    // and with fewer than three rows the value is "".
    const auto group = static_cast<std::size_t>(response.countSegments("ORC"));
    if (group == 0 || rows_.size() < group) return "";
    for (const Database::ResultColumn& column : rows_[group - 1]) {
        // The first column without a table or column name ends the search with "".
        if (column.table.empty() || column.column.empty()) return "";
        if (column.table == relation && column.column == attribute) return column.value;
    }
    return "";
}

std::string HL7OrderStatusRows::convertValue(const DcmTagKey& tag, const std::string& value,
                                             const std::string& dictionary, const MappingConfiguration& mapping) {
    if (isTag(tag, 0x0010, 0x0010)) return personNameToHL7(value);
    // Physicians are XCN: an empty identifier component in front of the name.
    if (isTag(tag, 0x0032, 0x1032) || isTag(tag, 0x0008, 0x0090) || isTag(tag, 0x0040, 0x1010) ||
        isTag(tag, 0x0040, 0x0006)) {
        // The leading '^' leaves the identifier component empty, so the name starts in the second
        // component.
        std::string xcn = "^";
        xcn += personNameToHL7(value);
        return xcn;
    }
    // No dictionary attribute: the value is returned as read.
    if (dictionary.empty()) return value;
    std::string translated = value;
    mapping.getDictionaries().translate(dictionary, value, translated);
    return translated;
}

std::string HL7OrderStatusRows::personNameToHL7(std::string value) {
    const char delimiter = value.find('&') != std::string::npos ? '&' : '^';
    // With exactly five delimiters the first part is dropped; then parts one to three, the fifth
    // and the fourth are joined with '^'. For example, "Doe^John^M^Dr^Jr" becomes
    // "Doe^John^M^Jr^Dr".
    if (std::count(value.begin(), value.end(), delimiter) == 5) value.erase(0, value.find(delimiter) + 1);
    return splitPart(value, 1, delimiter) + '^' + splitPart(value, 2, delimiter) + '^' +
           splitPart(value, 3, delimiter) + '^' + splitPart(value, 5, delimiter) + '^' + splitPart(value, 4, delimiter);
}
