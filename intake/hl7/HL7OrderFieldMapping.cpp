/*
 * Turns the DCMTag rules of a Mapping into a worklist job for one order and keeps the accession
 * number that order got. buildJob clears the previous order's number, creates job_ and marks the
 * ORC being mapped. mapDcmTags then walks the rules, recursing into sequence rules; for each rule
 * it tries the alternatives, converts the value through convertValue, applies the default and
 * inserts the value. convertValue keeps the accession number together with its ORC and draws a new
 * one, checked against worklist.db, when none was mapped; takeAccessionNumber hands it out once.
 * getTriggerValue and getMergePatientId read references without building a job.
 */
#include "intake/hl7/HL7OrderFieldMapping.h"

#include "hl7tk/HL7Message.h"
#include "stdext/Logging/Log.h"
#include "stdext/SplitPart.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const DcmTagKey noSequence(0xFFFF, 0xFFFF);

// The pieces of a rule text between '|' characters.
std::vector<std::string_view> alternativesOf(std::string_view text) {
    // Text without '|' gives one piece, the whole text. "A|B|" gives "A", "B" and an empty last
    // piece, which mapDcmTags takes as the end of the search.
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t bar = text.find('|');
        pieces.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) return pieces;
        text.remove_prefix(bar + 1);
    }
}

// A group or element attribute: hexadecimal, truncated to 16 bits.
Uint16 hexNumber(const char* text) {
    // Non-hexadecimal text gives 0, and "10010" is cut to 0x0010.
    return static_cast<Uint16>(std::strtoul(text, nullptr, 16));
}

bool isPhysicianName(const DcmTagKey& tag) {
    return tag == DCM_RequestingPhysician || tag == DCM_ReferringPhysicianName ||
           tag == DCM_NamesOfIntendedRecipientsOfResults || tag == DCM_ScheduledPerformingPhysicianName;
}

// XPN parts 1 to 5 in DICOM PN order: family^given^middle^prefix^suffix.
std::string personNameFromParts(const std::string& value, char separator) {
    // Parts 4 and 5 change places, so "Doe^John^A^Jr^Dr" becomes "Doe^John^A^Dr^Jr".
    return splitPart(value, 1, separator) + '^' + splitPart(value, 2, separator) + '^' +
           splitPart(value, 3, separator) + '^' + splitPart(value, 5, separator) + '^' + splitPart(value, 4, separator);
}

char nameSeparator(const std::string& value) {
    // A single '&' anywhere makes '&' the separator for the whole value: "Doe&John" splits at '&'
    // and "Doe^John" at '^'.
    return value.find('&') != std::string::npos ? '&' : '^';
}

}  // namespace

HL7OrderFieldMapping::HL7OrderFieldMapping(HL7OrderContext& context) : context_(context) {}

std::optional<Database::WorklistJob> HL7OrderFieldMapping::buildJob(const HL7Message& message,
                                                                    std::size_t orcPosition) {
    const tinyxml2::XMLElement* mapping = context_.findMessageMapping();
    // These exits return before the accession state is cleared. The previous order's number
    // therefore stays takeable for its own ORC.
    if (mapping == nullptr) return std::nullopt;
    const tinyxml2::XMLElement* data = mapping->FirstChildElement("Data");
    if (data == nullptr) return std::nullopt;
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    if (order.orc == nullptr) return std::nullopt;

    // What an earlier order of the message left must never be taken for
    // this order's.
    accessionNumber_.clear();
    accessionNumberOrc_ = nullptr;

    // job_ is a member so that the recursive mapDcmTags and convertValue reach the same job.
    // mappedOrc_ tells convertValue which ORC an accession number belongs to.
    job_ = std::make_unique<Database::WorklistJob>(context_.controlId(), context_.settings());
    mappedOrc_ = order.orc;
    stdext::getLog().debug(
        fmt::format("<{}> Start parsing '{}' message", context_.controlId(), context_.messageType()));
    mapDcmTags(data, noSequence, message, order);
    Database::WorklistJob job = std::move(*job_);
    // With job_ reset, a mapDcmTags call outside buildJob does nothing, because of the check at
    // its top.
    job_.reset();
    mappedOrc_ = nullptr;
    return job;
}

void HL7OrderFieldMapping::mapDcmTags(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence,
                                      const HL7Message& message, const HL7OrderSegments& order) {
    if (parent == nullptr || !job_) return;
    auto& log = stdext::getLog();
    for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        const std::string label = dcmTagLabel(rule);
        const char* group = rule->Attribute("group");
        const char* element = rule->Attribute("element");
        const char* text = rule->GetText();

        const char* isSequence = rule->Attribute("sequence");
        // Only the exact text "true" marks a sequence.
        if (isSequence != nullptr && std::strcmp(isSequence, "true") == 0) {
            if (group == nullptr || element == nullptr) {
                // Without its tag the sequence gives its rules no context.
                log.warning(fmt::format(
                    "<{}> INCOMING MESSAGE ({})(job): Cannot match {}, because group or element number is missing",
                    context_.controlId(), context_.messageType(), label));
                // The return ends only this level of rules. Inside a sequence, the outer level
                // goes on with its next rule.
                return;
            }
            log.debug(fmt::format("<{}> Handle sequence {}", context_.controlId(), label));
            // After the recursion the sequence rule still passes through the plain-rule steps
            // below. When its first child is an element, GetText is null, so it stops at the
            // no-mapping check.
            mapDcmTags(rule, DcmTagKey(hexNumber(group), hexNumber(element)), message, order);
            log.debug(fmt::format("<{}> Finished sequence {}", context_.controlId(), label));
        }

        log.debug(fmt::format("<{}> {} Searching '{}' message for a value", context_.controlId(), label,
                              context_.messageType()));
        if (text == nullptr) {
            log.debug(fmt::format("<{}> {} No mapping specified.", context_.controlId(), label));
            continue;
        }
        log.debug(fmt::format("<{}> {} Using mapping configuration: {}", context_.controlId(), label, text));

        std::string value;
        const std::string_view ruleText(text);
        // With "OBR-2.1|ORC-2.1", an empty OBR-2.1 moves on to ORC-2.1. Two things end the search
        // and keep what was found so far, which is empty: a piece shorter than two characters
        // (such as the empty tail of "OBR-2.1|") and a reference that fails.
        const bool severalAlternatives = ruleText.find('|') != std::string_view::npos;
        for (const std::string_view alternative : alternativesOf(ruleText)) {
            if (severalAlternatives && alternative.size() < 2) break;
            log.debug(fmt::format("<{}> {} Searching for value in {}", context_.controlId(), label, alternative));
            std::optional<std::string> found =
                readFieldReference(alternative, message, &order, HL7ReferenceValue::ByNumbers);
            if (!found) break;
            if (!found->empty()) {
                value = std::move(*found);
                break;
            }
        }

        // This is checked only after the look-up. A rule with text but no tag ends the whole
        // level, so later sibling rules are never mapped.
        if (group == nullptr || element == nullptr) {
            log.warning(fmt::format(
                "<{}> INCOMING MESSAGE ({})(job): Cannot match {}, because group or element number is missing",
                context_.controlId(), context_.messageType(), text));
            return;
        }
        const DcmTagKey tag(hexNumber(group), hexNumber(element));

        const char* dictionary = rule->Attribute("dictionary");
        // A missing dictionary attribute becomes an empty name, which convertValue treats as no
        // translation.
        std::string converted = convertValue(tag, value, dictionary != nullptr ? dictionary : "");
        if (converted != value) {
            log.debug(fmt::format("<{}> {} Translated '{}' to '{}'", context_.controlId(), label, value, converted));
        }
        value = std::move(converted);

        const char* defaultValue = rule->Attribute("default");
        // The default is used as written. It does not pass through convertValue, so it gets no
        // name reordering, no date cut and no dictionary. An accession rule reaches this point
        // only when drawing a number gave nothing.
        if (value.empty() && defaultValue != nullptr) {
            value = defaultValue;
            log.debug(fmt::format("<{}> {} Nothing found. Using configured default value: '{}'", context_.controlId(),
                                  label, value));
        }
        log.debug(fmt::format("<{}> {} Result: '{}'", context_.controlId(), label, value));

        // A refused attribute is logged with the job's error, and the remaining rules are still
        // mapped.
        if (!job_->insertAttribute(sequence, tag, value)) {
            log.warning(
                fmt::format("<{}> {} INCOMING MESSAGE: {}", context_.controlId(), label, job_->takeLastError()));
        }
    }
}

std::string HL7OrderFieldMapping::getTriggerValue(const HL7Message& message, std::size_t orcPosition) const {
    const tinyxml2::XMLElement* mapping = context_.findMessageMapping();
    const tinyxml2::XMLElement* actions = mapping != nullptr ? mapping->FirstChildElement("Actions") : nullptr;
    const tinyxml2::XMLElement* trigger = actions != nullptr ? actions->FirstChildElement("Trigger") : nullptr;
    const char* text = trigger != nullptr ? trigger->GetText() : nullptr;
    // The reference is read ByTexts, unlike the ByNumbers used by job rules. A failed read gives
    // an empty trigger.
    if (text == nullptr) return {};
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    return readFieldReference(text, message, &order, HL7ReferenceValue::ByTexts).value_or(std::string());
}

std::string HL7OrderFieldMapping::getMergePatientId(const tinyxml2::XMLElement* data, const HL7Message& message,
                                                    bool newPatientId) const {
    std::string value;
    if (data == nullptr) return value;
    for (const tinyxml2::XMLElement* rule = data->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        const char* text = rule->GetText();
        if (text == nullptr) continue;
        // value is cleared for each rule with text, so a rule whose reference fails or is skipped
        // never passes on the previous rule's value.
        value.clear();
        const std::string_view ruleText(text);
        const std::string_view first = ruleText.substr(0, ruleText.find('|'));
        // Only the first piece is read: "PID-3.1|MRG-1.1" reads PID-3.1. In a text with '|', a
        // first piece shorter than two characters is skipped and the rule's value stays empty.
        const bool evaluated = first.size() == ruleText.size() || first.size() >= 2;
        if (evaluated) {
            const std::optional<std::string> found =
                readFieldReference(first, message, nullptr, HL7ReferenceValue::ByTexts);
            // An identifier that is there but empty stops the merge: never
            // merge on the wrong rule's value.
            if (found && found->empty()) return {};
            // A failed read, unlike an empty one, leaves value empty and does not stop the loop.
            if (found) value = *found;
        }
        const char* group = rule->Attribute("group");
        const char* element = rule->Attribute("element");
        // Both attributes are compared as exact strings, so group "10" with element "20" never
        // ends the loop.
        if (newPatientId && group != nullptr && element != nullptr && std::strcmp(group, "0010") == 0 &&
            std::strcmp(element, "0020") == 0) {
            return value;
        }
    }
    return value;
}

std::string HL7OrderFieldMapping::convertValue(const DcmTagKey& tag, std::string value, const std::string& dictionary) {
    // The tag checks run in this order and each one returns. The dictionary therefore applies only
    // to tags none of them takes, and to start or birth dates of 8 characters or fewer.
    if (tag == DCM_PatientName) return convertPersonName(value);
    if (isPhysicianName(tag)) return convertPhysicianName(value);
    // A 14-character time stamp gives its characters 9 to 14. A 12-character one gives only 4,
    // because substr stops at the end.
    if (tag == DCM_ScheduledProcedureStepStartTime) return value.size() > 8 ? value.substr(8, 6) : std::string();
    // An HL7 time stamp (YYYYMMDDHHMM[SS][+/-ZZZZ]) where a date is wanted:
    // its date, as the sender wrote it.
    if ((tag == DCM_ScheduledProcedureStepStartDate || tag == DCM_PatientBirthDate) && value.size() > 8) {
        return value.substr(0, 8);
    }
    if (tag == DCM_AccessionNumber) {
        // Each accession rule overwrites accessionNumber_ and records the ORC of the job being
        // built beside it. An empty draw records an empty number, which takeAccessionNumber never
        // hands out.
        accessionNumber_ = value.empty() ? drawAccessionNumber() : std::move(value);
        accessionNumberOrc_ = mappedOrc_;
        return accessionNumber_;
    }
    // value is passed as both the source and the target of the translation.
    if (!dictionary.empty()) context_.mapping().getDictionaries().translate(dictionary, value, value);
    return value;
}

std::string HL7OrderFieldMapping::convertPersonName(const std::string& value) {
    return personNameFromParts(value, nameSeparator(value));
}

std::string HL7OrderFieldMapping::convertPhysicianName(const std::string& value) {
    const char separator = nameSeparator(value);
    const std::size_t idEnd = value.find(separator);
    // With "123^Doe^John", the ID "123" ends at index 3 and "Doe^John" is converted as a person
    // name. A value without a separator is converted whole.
    return personNameFromParts(idEnd == std::string::npos ? value : value.substr(idEnd + 1), separator);
}

std::string HL7OrderFieldMapping::takeAccessionNumber(const HL7Segment& orc) {
    // The pointer must match the ORC the number was mapped for, so a different order gets nothing.
    // A hit clears both fields, so the number is handed out only once.
    if (accessionNumberOrc_ != &orc || accessionNumber_.empty()) return {};
    accessionNumberOrc_ = nullptr;
    return std::exchange(accessionNumber_, {});
}

std::string HL7OrderFieldMapping::drawAccessionNumber() {
    auto& log = stdext::getLog();
    std::set<std::string> drawn;
    // Each pass draws one number. The loop ends when no generator is set, on an empty draw, on a
    // number drawn before, on a failed check, or on a number not yet in imaging_service_requests;
    // only that last case returns the number.
    while (context_.settings().createAccessionNumber) {
        std::string number = context_.settings().createAccessionNumber();
        if (number.empty()) break;
        if (!drawn.insert(number).second) {
            // A source that does not move on would never give a free one.
            log.warning(fmt::format("<{}> No free accession number: {} was drawn twice", context_.controlId(), number));
            break;
        }
        std::vector<Database::ResultRow> rows;
        // readRows uses the connection that is already open, so a check made inside a caller's
        // transaction runs within it.
        const OFCondition lookUp = context_.readRows(
            "SELECT p_id FROM imaging_service_requests WHERE accession_number = " + sqlQuote(number), rows);
        if (lookUp.bad()) {
            log.warning(fmt::format("<{}> Cannot check the generated accession number {}: {}", context_.controlId(),
                                    number, lookUp.text()));
            break;
        }
        if (rows.empty()) return number;
        log.warning(fmt::format("<{}> The generated accession number {} is stored already; drawing another",
                                context_.controlId(), number));
    }
    // The job then carries none, and the job store draws one itself or
    // refuses the job.
    return {};
}
