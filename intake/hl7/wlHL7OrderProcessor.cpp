#include "intake/hl7/wlHL7OrderProcessor.h"

#include "database/WorklistJobStore.h"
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

namespace {

const DcmTagKey noSequence(0xFFFF, 0xFFFF);

// The pieces of a rule text between '|' characters.
std::vector<std::string_view> alternativesOf(std::string_view text) {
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
    return static_cast<Uint16>(std::strtoul(text, nullptr, 16));
}

bool isPhysicianName(const DcmTagKey& tag) {
    return tag == DCM_RequestingPhysician || tag == DCM_ReferringPhysicianName ||
           tag == DCM_NamesOfIntendedRecipientsOfResults || tag == DCM_ScheduledPerformingPhysicianName;
}

// XPN parts 1 to 5 in DICOM PN order: family^given^middle^prefix^suffix.
std::string personNameFromParts(const std::string& value, char separator) {
    return splitPart(value, 1, separator) + '^' + splitPart(value, 2, separator) + '^' +
           splitPart(value, 3, separator) + '^' + splitPart(value, 5, separator) + '^' + splitPart(value, 4, separator);
}

char nameSeparator(const std::string& value) {
    return value.find('&') != std::string::npos ? '&' : '^';
}

std::string stepIdOf(const Database::WorklistJob& job) {
    return Database::WorklistJobStore::getAttributeValue(job.scheduledProcedureStep(), "procedure_step_id");
}

std::string accessionNumberOf(const Database::WorklistJob& job) {
    return Database::WorklistJobStore::getAttributeValue(job.imagingServiceRequest(), "accession_number");
}

// The job acting on one stored step: a copy with that step ID.
Database::WorklistJob withStep(const Database::WorklistJob& job, const std::string& procedureStepId) {
    Database::WorklistJob copy = job;
    if (stepIdOf(copy) == procedureStepId) return copy;
    copy.removeAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID);
    copy.insertAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID, procedureStepId);
    return copy;
}

}  // namespace

wlHL7OrderProcessor::wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                                         std::unique_ptr<Database::wlDatasource> dataSource)
    : ownDataSource_(std::move(dataSource)),
      dataSource_(ownDataSource_.get()),
      response_(std::make_unique<HL7Message>(HL7_VERSION_2_3_1)),
      settings_(std::move(settings)),
      mapping_(mapping) {}

wlHL7OrderProcessor::wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                                         Database::wlDatasource& lentDataSource)
    : dataSource_(&lentDataSource),
      response_(std::make_unique<HL7Message>(HL7_VERSION_2_3_1)),
      settings_(std::move(settings)),
      mapping_(mapping) {}

wlHL7OrderProcessor::~wlHL7OrderProcessor() {
    if (ownDataSource_) ownDataSource_->close();
}

void wlHL7OrderProcessor::readMessageHeader(const HL7Message& message) {
    controlId_ = message.getControlID();
    messageType_ = message.getMessageType();
}

std::string wlHL7OrderProcessor::mappingId() const {
    if (mapping_.findMapping(messageType_.c_str()) != nullptr) return messageType_;
    // The message structure as third component ("ORM^O01^ORM_O01") names no
    // mapping of its own; the type and event do.
    const std::size_t first = messageType_.find('^');
    const std::size_t second = first == std::string::npos ? first : messageType_.find('^', first + 1);
    if (second == std::string::npos) return messageType_;
    std::string typeAndEvent = messageType_.substr(0, second);
    if (mapping_.findMapping(typeAndEvent.c_str()) == nullptr) return messageType_;
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({}): using the mapping {}", controlId_, messageType_, typeAndEvent));
    return typeAndEvent;
}

const tinyxml2::XMLElement* wlHL7OrderProcessor::findMessageMapping() const {
    return mapping_.findMapping(mappingId().c_str());
}

HL7OrderSegments wlHL7OrderProcessor::orderSegmentsAt(const HL7Message& message, std::size_t position) {
    const HL7Message::SegmentList& segments = message.getSegments();
    HL7OrderSegments order;
    if (position < segments.size()) order.orc = segments[position].get();
    if (position + 1 < segments.size()) order.obr = segments[position + 1].get();
    return order;
}

// ---- field mapping ----------------------------------------------------------

std::optional<Database::WorklistJob> wlHL7OrderProcessor::buildJob(const HL7Message& message, std::size_t orcPosition) {
    const tinyxml2::XMLElement* mapping = findMessageMapping();
    if (mapping == nullptr) return std::nullopt;
    const tinyxml2::XMLElement* data = mapping->FirstChildElement("Data");
    if (data == nullptr) return std::nullopt;
    const HL7OrderSegments order = orderSegmentsAt(message, orcPosition);
    if (order.orc == nullptr) return std::nullopt;

    // What an earlier order of the message left must never be taken for
    // this order's.
    accessionNumber_.clear();
    accessionNumberOrc_ = nullptr;

    job_ = std::make_unique<Database::WorklistJob>(controlId_, settings_);
    mappedOrc_ = order.orc;
    stdext::getLog().debug(fmt::format("<{}> Start parsing '{}' message", controlId_, messageType_));
    mapDcmTags(data, noSequence, message, order);
    Database::WorklistJob job = std::move(*job_);
    job_.reset();
    mappedOrc_ = nullptr;
    return job;
}

bool wlHL7OrderProcessor::storeJob(const HL7Message& message, std::size_t orcPosition, Action action) {
    std::optional<Database::WorklistJob> job = buildJob(message, orcPosition);
    if (!job) return false;
    switch (action) {
        case Action::New:
            return insertOrderJob(std::move(*job));
        case Action::Delete:
        case Action::Modify:
            return changeOrderJob(*job, action);
        case Action::Unknown:
            break;
    }
    return false;
}

void wlHL7OrderProcessor::mapDcmTags(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence,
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
        if (isSequence != nullptr && std::strcmp(isSequence, "true") == 0) {
            if (group == nullptr || element == nullptr) {
                // Without its tag the sequence gives its rules no context.
                log.warning(fmt::format(
                    "<{}> INCOMING MESSAGE ({})(job): Cannot match {}, because group or element number is missing",
                    controlId_, messageType_, label));
                return;
            }
            log.debug(fmt::format("<{}> Handle sequence {}", controlId_, label));
            mapDcmTags(rule, DcmTagKey(hexNumber(group), hexNumber(element)), message, order);
            log.debug(fmt::format("<{}> Finished sequence {}", controlId_, label));
        }

        log.debug(fmt::format("<{}> {} Searching '{}' message for a value", controlId_, label, messageType_));
        if (text == nullptr) {
            log.debug(fmt::format("<{}> {} No mapping specified.", controlId_, label));
            continue;
        }
        log.debug(fmt::format("<{}> {} Using mapping configuration: {}", controlId_, label, text));

        std::string value;
        const std::string_view ruleText(text);
        const bool severalAlternatives = ruleText.find('|') != std::string_view::npos;
        for (const std::string_view alternative : alternativesOf(ruleText)) {
            if (severalAlternatives && alternative.size() < 2) break;
            log.debug(fmt::format("<{}> {} Searching for value in {}", controlId_, label, alternative));
            std::optional<std::string> found =
                readFieldReference(alternative, message, &order, HL7ReferenceValue::ByNumbers);
            if (!found) break;
            if (!found->empty()) {
                value = std::move(*found);
                break;
            }
        }

        if (group == nullptr || element == nullptr) {
            log.warning(fmt::format(
                "<{}> INCOMING MESSAGE ({})(job): Cannot match {}, because group or element number is missing",
                controlId_, messageType_, text));
            return;
        }
        const DcmTagKey tag(hexNumber(group), hexNumber(element));

        const char* dictionary = rule->Attribute("dictionary");
        std::string converted = convertValue(tag, value, dictionary != nullptr ? dictionary : "");
        if (converted != value) {
            log.debug(fmt::format("<{}> {} Translated '{}' to '{}'", controlId_, label, value, converted));
        }
        value = std::move(converted);

        const char* defaultValue = rule->Attribute("default");
        if (value.empty() && defaultValue != nullptr) {
            value = defaultValue;
            log.debug(
                fmt::format("<{}> {} Nothing found. Using configured default value: '{}'", controlId_, label, value));
        }
        log.debug(fmt::format("<{}> {} Result: '{}'", controlId_, label, value));

        if (!job_->insertAttribute(sequence, tag, value)) {
            log.warning(fmt::format("<{}> {} INCOMING MESSAGE: {}", controlId_, label, job_->takeLastError()));
        }
    }
}

std::string wlHL7OrderProcessor::getTriggerValue(const HL7Message& message, std::size_t orcPosition) const {
    const tinyxml2::XMLElement* mapping = findMessageMapping();
    const tinyxml2::XMLElement* actions = mapping != nullptr ? mapping->FirstChildElement("Actions") : nullptr;
    const tinyxml2::XMLElement* trigger = actions != nullptr ? actions->FirstChildElement("Trigger") : nullptr;
    const char* text = trigger != nullptr ? trigger->GetText() : nullptr;
    if (text == nullptr) return {};
    const HL7OrderSegments order = orderSegmentsAt(message, orcPosition);
    return readFieldReference(text, message, &order, HL7ReferenceValue::ByTexts).value_or(std::string());
}

std::string wlHL7OrderProcessor::getMergePatientId(const tinyxml2::XMLElement* data, const HL7Message& message,
                                                   bool newPatientId) const {
    std::string value;
    if (data == nullptr) return value;
    for (const tinyxml2::XMLElement* rule = data->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        const char* text = rule->GetText();
        if (text == nullptr) continue;
        value.clear();
        const std::string_view ruleText(text);
        const std::string_view first = ruleText.substr(0, ruleText.find('|'));
        const bool evaluated = first.size() == ruleText.size() || first.size() >= 2;
        if (evaluated) {
            const std::optional<std::string> found =
                readFieldReference(first, message, nullptr, HL7ReferenceValue::ByTexts);
            // An identifier that is there but empty stops the merge: never
            // merge on the wrong rule's value.
            if (found && found->empty()) return {};
            if (found) value = *found;
        }
        const char* group = rule->Attribute("group");
        const char* element = rule->Attribute("element");
        if (newPatientId && group != nullptr && element != nullptr && std::strcmp(group, "0010") == 0 &&
            std::strcmp(element, "0020") == 0) {
            return value;
        }
    }
    return value;
}

std::string wlHL7OrderProcessor::convertValue(const DcmTagKey& tag, std::string value, const std::string& dictionary) {
    if (tag == DCM_PatientName) return convertPersonName(value);
    if (isPhysicianName(tag)) return convertPhysicianName(value);
    if (tag == DCM_ScheduledProcedureStepStartTime) return value.size() > 8 ? value.substr(8, 6) : std::string();
    // An HL7 time stamp (YYYYMMDDHHMM[SS][+/-ZZZZ]) where a date is wanted:
    // its date, as the sender wrote it.
    if ((tag == DCM_ScheduledProcedureStepStartDate || tag == DCM_PatientBirthDate) && value.size() > 8) {
        return value.substr(0, 8);
    }
    if (tag == DCM_AccessionNumber) {
        accessionNumber_ = value.empty() ? drawAccessionNumber() : std::move(value);
        accessionNumberOrc_ = mappedOrc_;
        return accessionNumber_;
    }
    if (!dictionary.empty()) mapping_.getDictionaries().translate(dictionary, value, value);
    return value;
}

std::string wlHL7OrderProcessor::convertPersonName(const std::string& value) {
    return personNameFromParts(value, nameSeparator(value));
}

std::string wlHL7OrderProcessor::convertPhysicianName(const std::string& value) {
    const char separator = nameSeparator(value);
    const std::size_t idEnd = value.find(separator);
    return personNameFromParts(idEnd == std::string::npos ? value : value.substr(idEnd + 1), separator);
}

std::string wlHL7OrderProcessor::drawAccessionNumber() {
    auto& log = stdext::getLog();
    std::set<std::string> drawn;
    while (settings_.createAccessionNumber) {
        std::string number = settings_.createAccessionNumber();
        if (number.empty()) break;
        if (!drawn.insert(number).second) {
            // A source that does not move on would never give a free one.
            log.warning(fmt::format("<{}> No free accession number: {} was drawn twice", controlId_, number));
            break;
        }
        std::vector<Database::ResultRow> rows;
        const OFCondition lookUp =
            readRows("SELECT p_id FROM imaging_service_requests WHERE accession_number = " + sqlQuote(number), rows);
        if (lookUp.bad()) {
            log.warning(fmt::format("<{}> Cannot check the generated accession number {}: {}", controlId_, number,
                                    lookUp.text()));
            break;
        }
        if (rows.empty()) return number;
        log.warning(fmt::format("<{}> The generated accession number {} is stored already; drawing another", controlId_,
                                number));
    }
    // The job then carries none, and the job store draws one itself or
    // refuses the job.
    return {};
}

// ---- job store operations ---------------------------------------------------

bool wlHL7OrderProcessor::insertOrderJob(Database::WorklistJob job) {
    Database::WorklistJobStore store(dataSource_, settings_);
    return store.insertJob(std::move(job));
}

bool wlHL7OrderProcessor::changeOrderJob(const Database::WorklistJob& job, Action action) {
    Database::WorklistJobStore store(dataSource_, settings_);
    const bool cancel = action == Action::Delete;
    // A patient update names no order: its rows are found by their own keys.
    if (!cancel && stepIdOf(job).empty() && accessionNumberOf(job).empty()) return store.updateJob(job);

    const std::optional<std::vector<std::string>> steps = findOrderSteps(job);
    if (!steps) return false;
    if (steps->empty()) {
        stdext::getLog().warning(
            fmt::format("<{}> INCOMING MESSAGE ({})({}): no stored scheduled procedure step matches the order (step "
                        "ID '{}', accession number '{}')",
                        controlId_, messageType_, cancel ? "cancel" : "update", stepIdOf(job), accessionNumberOf(job)));
        return false;
    }
    bool done = true;
    for (const std::string& step : *steps) {
        const Database::WorklistJob stepJob = withStep(job, step);
        done = (cancel ? store.deleteJob(stepJob) : store.updateJob(stepJob)) && done;
    }
    return done;
}

std::optional<std::vector<std::string>> wlHL7OrderProcessor::findOrderSteps(const Database::WorklistJob& job) {
    const std::string procedureStepId = stepIdOf(job);
    const std::string accession = accessionNumberOf(job);
    std::string sql;
    if (!procedureStepId.empty()) {
        sql = "SELECT procedure_step_id FROM scheduled_procedure_steps WHERE procedure_step_id = " +
              sqlQuote(procedureStepId);
    } else if (!accession.empty()) {
        sql =
            "SELECT scheduled_procedure_steps.procedure_step_id "
            "FROM scheduled_procedure_steps, requested_procedures, imaging_service_requests "
            "WHERE scheduled_procedure_steps.requested_procedure_fk = requested_procedures.p_id "
            "AND requested_procedures.imaging_service_request_fk = imaging_service_requests.p_id "
            "AND imaging_service_requests.accession_number = " +
            sqlQuote(accession);
    } else {
        return std::vector<std::string>();
    }
    std::vector<Database::ResultRow> rows;
    const OFCondition lookUp = readRows(sql, rows);
    if (lookUp.bad()) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): cannot look up the order's steps: {}",
                                           controlId_, messageType_, lookUp.text()));
        return std::nullopt;
    }
    std::vector<std::string> steps;
    std::set<std::string> seen;
    for (const Database::ResultRow& row : rows) {
        if (!row.empty() && seen.insert(row.front().value).second) steps.push_back(row.front().value);
    }
    return steps;
}

std::optional<bool> wlHL7OrderProcessor::isPatientStored(const std::string& patientId) {
    std::vector<Database::ResultRow> rows;
    const OFCondition lookUp =
        readRows("SELECT p_id FROM patients WHERE patient_id = " + sqlQuote(patientId) + " LIMIT 1", rows);
    if (lookUp.bad()) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): cannot look up the patient: {}", controlId_,
                                           messageType_, lookUp.text()));
        return std::nullopt;
    }
    return !rows.empty();
}

OFCondition wlHL7OrderProcessor::readRows(const std::string& sql, std::vector<Database::ResultRow>& rows) {
    const bool wasOpen = dataSource_->isOpen();
    if (!wasOpen) {
        const OFCondition opened = dataSource_->open(false);
        if (opened.bad()) return opened;
    }
    const OFCondition result = dataSource_->query(sql, rows);
    if (!wasOpen) dataSource_->close();
    return result;
}
