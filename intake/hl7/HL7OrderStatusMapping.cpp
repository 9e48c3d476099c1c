// The order status data of HL7ResponseBuilder: the order rows of a performed
// procedure step read from worklist.db, and the Data rules of the response
// type's Mapping that write them into the response.

#include "intake/hl7/HL7ResponseBuilder.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderSupport.h"
#include "intake/mapping/MappingConfiguration.h"
#include "stdext/Logging/Log.h"
#include "stdext/SplitPart.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// The sequence given to top-level Data rules. Nested rules get their parent rule's tag instead.
const DcmTagKey noSequence(0xFFFF, 0xFFFF);

// A group or element attribute: hexadecimal, leading zeros optional, taken
// to 16 bits.
Uint16 hexNumber(const char* text) {
    // Base 16, so "10" gives 0x0010 and a "0x" prefix is accepted. Parsing stops at the first
    // non-hex character, text with no digits gives 0, and a value above 16 bits keeps only its low
    // 16 bits.
    return static_cast<Uint16>(std::strtoul(text, nullptr, 16));
}

bool isTag(const DcmTagKey& tag, Uint16 group, Uint16 element) {
    return tag.getGroup() == group && tag.getElement() == element;
}

}  // namespace

// Reads the rows of the performed step whose SOP instance UID is ppsInstanceUid_. The rows are
// joined to the scheduled steps that pps_has_sps lists for the same quoted value, and to each
// step's requested procedure, request, visit and patient. Because the joins are outer joins, the
// performed step still gives a row when nothing is linked.
bool HL7ResponseBuilder::loadOrderRows() {
    // Quoted once and used in both places in the statement.
    const std::string uid = sqlQuote(ppsInstanceUid_);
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
    // Cleared first, so a failed read never leaves an earlier performed step's rows for
    // findRowValue.
    rows_.clear();
    // One statement reads a consistent picture; it needs no write lock.
    const std::unique_ptr<Database::wlDatasource> source = Database::createDatasource(serviceRequestId_);
    bool read = source->open(true).good() && source->query(statement, rows_).good();
    // A query that fails part way may have filled some rows. They are dropped, so lookups find
    // nothing instead of partial data.
    if (!read) rows_.clear();
    // Runs on every path, including when open failed.
    source->close();
    return read;
}

void HL7ResponseBuilder::mapOrderData(HL7Message* response) {
    // The Mapping entry is chosen by the response's own message type. With no entry or no Data
    // element, nothing is mapped and nothing is logged.
    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping(response->getMessageType().c_str());
    if (mapping == nullptr) return;
    const tinyxml2::XMLElement* data = mapping->FirstChildElement("Data");
    if (data == nullptr) return;
    // A Data element with no DCMTag child also counts as an error, since mapDcmTags is false then.
    if (!mapDcmTags(response, data, noSequence)) {
        stdext::getLog().error(
            fmt::format("<{}> OUTGOING MESSAGE ({}): error with mapping.xml file", controlId_, responseType_));
    }
}

bool HL7ResponseBuilder::mapDcmTags(HL7Message* response, const tinyxml2::XMLElement* parent,
                                    const DcmTagKey& sequence) {
    const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag");
    // A sequence rule with no DCMTag children makes its parent level false as well.
    if (rule == nullptr) return false;
    bool result = true;
    for (; rule != nullptr; rule = rule->NextSiblingElement("DCMTag")) {
        const char* group = rule->Attribute("group");
        const char* element = rule->Attribute("element");
        // A rule without group or element is skipped and leaves the result as it is.
        if (group == nullptr || element == nullptr) continue;
        const DcmTagKey tag(hexNumber(group), hexNumber(element));

        // The level reports what its last sequence reported.
        if (const char* isSequence = rule->Attribute("sequence");
            isSequence != nullptr && std::strcmp(isSequence, "true") == 0) {
            // Nested rules get this rule's tag as their sequence, so findAttribute looks them up
            // inside it. A sequence rule that has text is still written to its own references
            // below.
            result = mapDcmTags(response, rule, tag);
        }
        const char* references = rule->GetText();
        if (references == nullptr) continue;

        // Written to every reference, not only the first that works. The
        // value is looked up once, when a reference names a segment this
        // builder writes (a further builder of a chain skips PID, PV1, ...).
        std::optional<std::string> value;
        for (std::string rest = references; !rest.empty();) {
            HL7Segment* segment = nullptr;
            unsigned field = 0;
            unsigned component = 0;
            unsigned subcomponent = 0;
            // Takes one reference off the front of rest and returns the remainder. segment stays
            // null when the reference names no segment of the response, and that reference is
            // skipped.
            rest = resolveFieldReference(rest, response, segment, field, component, subcomponent);
            if (segment == nullptr || !writesInto(segment)) continue;
            // Computed on the first reference that can be written. A rule whose references all
            // name segments this builder skips never reads rows_ or a dictionary.
            if (!value) value = ruleValue(*response, rule, tag, sequence);
            placeValue(*value, segment, field, component, subcomponent);
        }
    }
    return result;
}

std::string HL7ResponseBuilder::ruleValue(const HL7Message& response, const tinyxml2::XMLElement* rule,
                                          const DcmTagKey& tag, const DcmTagKey& sequence) const {
    const char* dictionary = rule->Attribute("dictionary");
    std::string value =
        convertValue(tag, findRowValue(response, tag, sequence), dictionary != nullptr ? dictionary : "");
    // The default is used only when the converted value is empty, so it is neither converted nor
    // translated.
    if (const char* fallback = rule->Attribute("default"); value.empty() && fallback != nullptr) value = fallback;
    return value;
}

std::string HL7ResponseBuilder::findRowValue(const HL7Message& response, const DcmTagKey& tag,
                                             const DcmTagKey& sequence) const {
    std::string relation;
    std::string attribute;
    // relation and attribute decide which column matches below. They stay empty when the
    // dictionary holds no entry for the tag, and then no column matches.
    Database::AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute,
                                                            Database::AttributeDictionary::Worklist);
    // The Nth ORC segment counted in the response reads row N-1. For example, a second ORC reads
    // rows_[1], and with only one row loaded it gets "".
    const auto group = static_cast<std::size_t>(countNamedSegments("ORC", response));
    if (group == 0 || rows_.size() < group) return "";
    for (const Database::ResultColumn& column : rows_[group - 1]) {
        // The search stops with "" at the first column lacking a table or column name, even if a
        // later column would match.
        if (column.table.empty() || column.column.empty()) return "";
        if (column.table == relation && column.column == attribute) return column.value;
    }
    return "";
}

std::string HL7ResponseBuilder::convertValue(const DcmTagKey& tag, const std::string& value,
                                             const std::string& dictionary) const {
    if (isTag(tag, 0x0010, 0x0010)) return personNameToHL7(value);
    // Physicians are XCN: an empty identifier component in front of the name.
    if (isTag(tag, 0x0032, 0x1032) || isTag(tag, 0x0008, 0x0090) || isTag(tag, 0x0040, 0x1010) ||
        isTag(tag, 0x0040, 0x0006)) {
        return "^" + personNameToHL7(value);
    }
    // Without a dictionary attribute, the value is passed on unchanged.
    if (dictionary.empty()) return value;
    std::string translated = value;
    context_.mapping->getDictionaries().translate(dictionary, value, translated);
    return translated;
}

std::string HL7ResponseBuilder::personNameToHL7(std::string value) {
    // '&' is used as the delimiter as soon as the value contains one; otherwise '^' is used.
    const char delimiter = value.find('&') != std::string::npos ? '&' : '^';
    // Exactly five delimiters means six parts, so the part before the first delimiter is dropped.
    // For example, "X^Doe^John^M^Dr^Jr" becomes "Doe^John^M^Dr^Jr".
    if (std::count(value.begin(), value.end(), delimiter) == 5) value.erase(0, value.find(delimiter) + 1);
    // The first three parts keep their order, then the fifth and the fourth follow, always joined
    // with '^'. So "Doe&John&M&Dr&Jr" becomes "Doe^John^M^Jr^Dr".
    return splitPart(value, 1, delimiter) + '^' + splitPart(value, 2, delimiter) + '^' +
           splitPart(value, 3, delimiter) + '^' + splitPart(value, 5, delimiter) + '^' + splitPart(value, 4, delimiter);
}
