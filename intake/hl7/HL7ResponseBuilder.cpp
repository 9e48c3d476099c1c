/*
 * Builds the HL7 response to an incoming message, or an order status message, entirely in its
 * constructor. run picks the facility that sent the message and decides from the ack status,
 * MSH-16 and the facility's settings whether anything is answered; generate then fills the
 * response segment by segment. Order messages get PID, PV1, an ORC/OBR group, trigger codes from
 * the mapping's Actions and, for status messages, values from the order rows under the mapping's
 * Data rules. A status message gets one ORC/OBR group per order row: the first builder loads rows_
 * and writes everything, then NextGroup builders copied from it each add one group and write only
 * into ORC and OBR.
 */
#include "intake/hl7/HL7ResponseBuilder.h"

#include "config/HL7Facility.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7AckBuilder.h"
#include "intake/hl7/HL7BuilderSupport.h"
#include "intake/hl7/HL7ControlIdGenerator.h"
#include "intake/hl7/HL7FieldReference.h"
#include "intake/mapping/MappingConfiguration.h"
#include "stdext/Logging/Log.h"
#include "stdext/SplitPart.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

using hl7builder::fieldText;

namespace {

using AckCode = HL7AckBuilder::AckCode;
using Config::AckType;
using Config::MPPSNotificationType;

// A08 and A40 get an ACK carrying their event, ORM^O01 an ORR^O02, OMG^O19 an ORG^O20, any other
// type a plain "ACK".
std::string responseTypeOf(int typeCode) {
    switch (typeCode) {
        case HL7_ADT_A08:
            return "ACK^A08";
        case HL7_ADT_A40:
            return "ACK^A40";
        case HL7_OMG_O19:
            return "ORG^O20";
        case HL7_ORM_O01:
            return "ORR^O02";
        default:
            return "ACK";
    }
}

// Only these two types get patient, visit and order segments and order data in their response.
bool isOrder(int typeCode) {
    return typeCode == HL7_ORM_O01 || typeCode == HL7_OMG_O19;
}

// Where the decision on a response fell.
enum class Outcome { Respond, NoneByMessage, NoneByConfiguration };

// The decision for "accept" without a code in MSH-16.
Outcome acceptedByConfiguration(const Config::HL7Facility& facility, const std::string& orderStatus) {
    // An application acknowledgement type of ERROR_REJECTED or NEVER suppresses every accepted
    // response; otherwise the MPPS setting decides: COMPLETED_DISCONTINUED drops "IN PROGRESS"
    // notifications, NO lets only plain acknowledgements (empty order status) go out.
    const AckType type = facility.getApplicationAckType();
    if (type == AckType::ERROR_REJECTED || type == AckType::NEVER) return Outcome::NoneByConfiguration;
    switch (facility.getMPPSNotification()) {
        case MPPSNotificationType::COMPLETED_DISCONTINUED:
            return orderStatus == "IN PROGRESS" ? Outcome::NoneByConfiguration : Outcome::Respond;
        case MPPSNotificationType::YES:
            return Outcome::Respond;
        case MPPSNotificationType::NO:
            return orderStatus.empty() ? Outcome::Respond : Outcome::NoneByConfiguration;
    }
    // Reached only for a value outside the enum's cases.
    return Outcome::Respond;
}

// The message's own MSH-16 code wins; only NotGiven falls back to configuration. Example: "error"
// with NotGiven and application ack type SUCCESS gives NoneByConfiguration, while "error" with
// ErrorRejected gives Respond.
Outcome decide(const std::string& ackStatus, AckCode code, const Config::HL7Facility& facility,
               const std::string& orderStatus) {
    if (ackStatus == "accept") {
        switch (code) {
            case AckCode::Always:
            case AckCode::Successful:
                return Outcome::Respond;
            case AckCode::ErrorRejected:
            case AckCode::Never:
                return Outcome::NoneByMessage;
            case AckCode::NotGiven:
                return acceptedByConfiguration(facility, orderStatus);
        }
    }
    if (ackStatus == "rejected" || ackStatus == "error") {
        switch (code) {
            case AckCode::Always:
            case AckCode::ErrorRejected:
                return Outcome::Respond;
            case AckCode::Successful:
            case AckCode::Never:
                return Outcome::NoneByMessage;
            case AckCode::NotGiven: {
                const AckType type = facility.getApplicationAckType();
                return type == AckType::SUCCESS || type == AckType::NEVER ? Outcome::NoneByConfiguration
                                                                          : Outcome::Respond;
            }
        }
    }
    // Any other ack status, and a code outside the cases, means a response.
    return Outcome::Respond;
}

// Clamps instead of wrapping, so a huge reference number stays a large positive index.
int asIndex(unsigned number) {
    return number > INT_MAX ? INT_MAX : static_cast<int>(number);
}

// field with value appended at component and subcomponent (not both 0).
std::string placeInto(const std::string& field, const std::string& value, unsigned component, unsigned subcomponent) {
    // Without a component the field is split at '&' alone; without a subcomponent, at '^' alone.
    if (component == 0) return appendToSplitPart(field, value, asIndex(subcomponent), '&');
    if (subcomponent == 0) return appendToSplitPart(field, value, asIndex(component), '^');
    // The subcomponent of that component, so that a field already holding
    // other components keeps them where they are.
    const std::string inner = appendToSplitPart(splitPart(field, component, '^'), value, asIndex(subcomponent), '&');
    // Skips component-1 carets to find where the component starts; components count from 1.
    // Example: "A^B^C" with component 2 gives begin 2, end 3 and "A^" + inner + "^C".
    std::size_t begin = 0;
    for (unsigned part = 1; part < component; ++part) {
        const std::size_t next = field.find('^', begin);
        // A field with too few components is padded: "A" with component 3 becomes "A^^" followed
        // by inner.
        if (next == std::string::npos) return field + std::string(component - part, '^') + inner;
        begin = next + 1;
    }
    const std::size_t end = field.find('^', begin);
    return field.substr(0, begin) + inner + (end == std::string::npos ? "" : field.substr(end));
}

// Marks a rule at the top level of Data, outside any sequence.
const DcmTagKey noSequence(0xFFFF, 0xFFFF);

// A group or element attribute: hexadecimal, leading zeros optional, taken
// to 16 bits.
Uint16 hexNumber(const char* text) {
    // Unparseable text gives 0, and longer values keep their low 16 bits: "12345" gives 0x2345.
    return static_cast<Uint16>(std::strtoul(text, nullptr, 16));
}

}  // namespace

HL7ResponseBuilder::HL7ResponseBuilder(const HL7Message* incoming, std::string ackStatus, std::string eventText,
                                       std::string orderStatus, std::string ppsInstanceUid,
                                       std::string serviceRequestId, HL7Message* response)
    : HL7ResponseBuilder(incoming, std::move(ackStatus), std::move(eventText), std::move(orderStatus),
                         std::move(ppsInstanceUid), std::move(serviceRequestId), response,
                         HL7BuilderContext::fromProcess()) {}

HL7ResponseBuilder::HL7ResponseBuilder(const HL7Message* incoming, std::string ackStatus, std::string eventText,
                                       std::string orderStatus, std::string ppsInstanceUid,
                                       std::string serviceRequestId, HL7Message* response, HL7BuilderContext context)
    : incoming_(incoming),
      ackStatus_(std::move(ackStatus)),
      eventText_(std::move(eventText)),
      orderStatus_(std::move(orderStatus)),
      serviceRequestId_(std::move(serviceRequestId)),
      ppsInstanceUid_(std::move(ppsInstanceUid)),
      context_(std::move(context)) {
    // All work happens here; the object only carries state for this run and for the chained
    // builders copied from it.
    run(response);
}

void HL7ResponseBuilder::buildOrderStatus(const HL7Message& order, const std::string& status,
                                          const std::string& ppsInstanceUid, const std::string& serviceRequestId,
                                          HL7Message& message, HL7BuilderContext context) {
    // The builder lives only for this call; its result is what it wrote into message. "accept"
    // with "status changed" makes it a status notification and lets setTrigger update hl7_orders.
    const HL7ResponseBuilder builder(&order, "accept", "status changed", status, ppsInstanceUid, serviceRequestId,
                                     &message, std::move(context));
}

// Same inputs and a copy of the first builder's rows, with firstOfChain_ false: it writes only
// into its ORC and OBR and loads nothing.
HL7ResponseBuilder::HL7ResponseBuilder(NextGroup, const HL7ResponseBuilder& first, HL7Message* response)
    : incoming_(first.incoming_),
      ackStatus_(first.ackStatus_),
      eventText_(first.eventText_),
      orderStatus_(first.orderStatus_),
      serviceRequestId_(first.serviceRequestId_),
      ppsInstanceUid_(first.ppsInstanceUid_),
      rows_(first.rows_),
      context_(first.context_),
      firstOfChain_(false) {
    run(response);
}

HL7ResponseBuilder::~HL7ResponseBuilder() = default;

void HL7ResponseBuilder::run(HL7Message* response) {
    // Without an incoming message nothing is decided and response stays as given.
    if (incoming_ == nullptr) return;
    // The incoming control ID names this builder in every log line.
    controlId_ = fieldText(hl7builder::header(*incoming_), 10);
    findFacility(*incoming_);
    responseType_ = responseTypeOf(incoming_->getMessageTypeCode());
    if (isResponseWanted(response)) generate(response);
}

int HL7ResponseBuilder::countNamedSegments(const std::string& name, const HL7Message& message) {
    return static_cast<int>(std::count_if(message.getSegments().begin(), message.getSegments().end(),
                                          [&](const auto& segment) { return segment->getName() == name; }));
}

std::string HL7ResponseBuilder::createControlId() {
    return HL7ControlIdGenerator::processWide().next();
}

void HL7ResponseBuilder::findFacility(const HL7Message& incoming) {
    const auto& facilities = context_.facilities;
    if (facilities.empty()) {
        stdext::getLog().warning(
            fmt::format("<{}> OUTGOING MESSAGE: invalid configuration, no facilities defined", controlId_));
        return;
    }
    // A single facility is taken whatever the sender; with several, the first in list order whose
    // name or application name equals MSH-3 or MSH-4 wins.
    if (facilities.size() == 1) {
        facility_ = facilities.front();
        return;
    }
    const HL7Segment* msh = hl7builder::header(incoming);
    const std::string application = fieldText(msh, 3);
    const std::string sender = fieldText(msh, 4);
    for (const Config::HL7Facility* facility : facilities) {
        if (application == facility->getName() || application == facility->getAppName() ||
            sender == facility->getName() || sender == facility->getAppName()) {
            facility_ = facility;
            break;
        }
    }
    if (facility_ != nullptr) {
        stdext::getLog().debug(fmt::format("<{}> OUTGOING MESSAGE: valid facility detected", controlId_));
    }
}

bool HL7ResponseBuilder::isResponseWanted(HL7Message* response) {
    stdext::Log& log = stdext::getLog();
    if (facility_ == nullptr) {
        // Nobody to answer: a response must never go to whoever was answered last.
        if (!context_.facilities.empty()) {
            log.warning(
                fmt::format("<{}> OUTGOING MESSAGE ({}): no response because no configured facility "
                            "matches the sender",
                            controlId_, responseType_));
        }
        // Cleared so that nothing half built is left in it.
        if (response != nullptr) response->clear();
        return false;
    }
    // MSH-16, the application acknowledgement type the sender asks for, as the code decide works
    // with.
    const AckCode code = HL7AckBuilder::ackCodeFromString(fieldText(hl7builder::header(*incoming_), 16));
    const Outcome outcome = decide(ackStatus_, code, *facility_, orderStatus_);
    if (outcome == Outcome::Respond) return true;
    log.info(fmt::format("<{}> OUTGOING MESSAGE ({}): no ACK response because its undesired (level: {})", controlId_,
                         responseType_, outcome == Outcome::NoneByMessage ? "message" : "configuration"));
    if (response != nullptr) response->clear();
    return false;
}

void HL7ResponseBuilder::generate(HL7Message* response) {
    if (response == nullptr) {
        stdext::getLog().error(fmt::format(
            "<{}> OUTGOING MESSAGE ({}): internal error, can't generate response message", controlId_, responseType_));
        return;
    }
    // MSH, MSA, PID and PV1 are built only when missing, so a chained builder on the same response
    // keeps the first builder's; ORC and OBR are always added as the next group.
    if (response->findSegment("MSH", 0) == nullptr) buildMSH(response);
    if (response->findSegment("MSA", 0) == nullptr) buildMSA(response);
    // Other message types end with MSH and MSA.
    if (!isOrder(incoming_->getMessageTypeCode())) return;

    if (response->findSegment("PID", 0) == nullptr) buildPID(response);
    if (response->findSegment("PV1", 0) == nullptr) buildPV1(response);
    buildORC(response);
    buildOBR(response);

    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping(responseType_.c_str());
    setTrigger(response, MappingConfiguration::getActionValue(eventText_.c_str(), mapping, "event acknowledgement"),
               "event acknowledgement");
    // A plain acknowledgement of an order stops here: no notification trigger and no order data.
    if (orderStatus_.empty()) return;
    setTrigger(response, MappingConfiguration::getActionValue(orderStatus_.c_str(), mapping, "event notification"),
               "event notification");

    // A chained builder maps its own group from the copied rows and leaves the loop to the first
    // builder.
    if (!firstOfChain_) {
        mapOrderData(response);
        return;
    }
    if (!rows_.load(ppsInstanceUid_, serviceRequestId_)) {
        // A message without its order data would tell the partner nothing it
        // could match to its order.
        stdext::getLog().error(fmt::format(
            "<{}> OUTGOING MESSAGE ({}): no order status message, the order data of performed procedure step {} "
            "cannot be read",
            controlId_, responseType_, ppsInstanceUid_));
        // Cleared so that no partial status message remains.
        response->clear();
        return;
    }
    mapOrderData(response);
    // One ORC/OBR group per order row, each written by a builder of its own.
    while (static_cast<std::size_t>(countNamedSegments("ORC", *response)) < rows_.size()) {
        const int groups = countNamedSegments("ORC", *response);
        const HL7ResponseBuilder next(NextGroup{}, *this, response);
        // Stops rather than spinning when a builder added no ORC. Example: with 3 rows the first
        // builder leaves 1 ORC, two chained builders raise it to 2 and 3, and the loop ends.
        if (countNamedSegments("ORC", *response) <= groups) break;
    }
}

void HL7ResponseBuilder::buildMSH(HL7Message* response) {
    // Sender and receiver swap: MSH-3/4 come from the incoming MSH-5/6 (else this process's
    // names), MSH-5/6 from the incoming MSH-3/4 (else the facility's).
    auto msh = hl7builder::newSegment(*response, "MSH");
    const HL7Segment* source = hl7builder::header(*incoming_);
    if (source != nullptr) {
        const std::string receivingApplication = source->getFieldString(5);
        const std::string receivingFacility = source->getFieldString(6);
        const std::string sendingApplication = source->getFieldString(3);
        const std::string sendingFacility = source->getFieldString(4);
        msh->setFieldValue(3, !receivingApplication.empty() ? receivingApplication : context_.applicationName);
        msh->setFieldValue(4, !receivingFacility.empty() ? receivingFacility : context_.facilityName);
        if (!sendingApplication.empty()) {
            msh->setFieldValue(5, sendingApplication);
        } else if (facility_ != nullptr) {
            msh->setFieldValue(5, facility_->getAppName());
        }
        if (!sendingFacility.empty()) {
            msh->setFieldValue(6, sendingFacility);
        } else if (facility_ != nullptr) {
            msh->setFieldValue(6, facility_->getName());
        }
    }
    msh->setFieldValue(7, HL7Message::getCurrentDateTime());
    msh->setFieldValue(9, responseType_);
    // A new control ID; the incoming one goes to MSA-2 instead.
    msh->setFieldValue(10, createControlId());
    // Copied from the incoming header even when empty; "P" and "2.6" only when there is no header.
    msh->setFieldValue(11, source != nullptr ? source->getFieldString(11) : "P");
    msh->setFieldValue(12, source != nullptr ? source->getFieldString(12) : "2.6");
    // NE in MSH-15 and MSH-16 asks the partner for no acknowledgement of this response.
    msh->setFieldValue(15, "NE");
    msh->setFieldValue(16, "NE");
    response->setSegment(std::move(msh), 0);
}

void HL7ResponseBuilder::buildMSA(HL7Message* response) {
    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping(responseType_.c_str());
    // Uses the ORR^O02 mapping's actions when the response type has no mapping of its own.
    if (mapping == nullptr) mapping = context_.mapping->findMapping("ORR^O02");
    auto msa = hl7builder::newSegment(*response, "MSA");
    // MSA-1 is the mapping's code for ackStatus_; MSA-3 repeats ackStatus_ as text.
    msa->setFieldValue(
        1, MappingConfiguration::getActionValue(ackStatus_.c_str(), mapping, "application acknowledgement"));
    const HL7Segment* source = hl7builder::header(*incoming_);
    msa->setFieldValue(2, source != nullptr ? source->getFieldString(10) : "unknown");
    msa->setFieldValue(3, ackStatus_);
    response->setSegment(std::move(msa), 0);
}

void HL7ResponseBuilder::buildPID(HL7Message* response) {
    const HL7Segment* source = incoming_->findSegment("PID", 0);
    // A status message never echoes the incoming patient: it gets a PID with only set ID 1, which
    // the Data rules may fill. The same when the incoming has no PID.
    if (!orderStatus_.empty() || source == nullptr) {
        auto pid = hl7builder::newSegment(*response, "PID");
        pid->setFieldValue(1, "1");
        response->setSegment(std::move(pid), 0);
    } else {
        response->setSegment(std::make_unique<HL7Segment>(*source), 0);
    }
}

void HL7ResponseBuilder::buildPV1(HL7Message* response) {
    const HL7Segment* source = incoming_->findSegment("PV1", 0);
    if (!orderStatus_.empty() || source == nullptr) {
        auto pv1 = hl7builder::newSegment(*response, "PV1");
        pv1->setFieldValue(1, "1");
        pv1->setFieldValue(2, "I");
        response->setSegment(std::move(pv1), 0);
    } else {
        response->setSegment(std::make_unique<HL7Segment>(*source), 0);
    }
}

void HL7ResponseBuilder::buildORC(HL7Message* response) {
    // n is the count of ORC already there, so the new segment starts group n+1 and copies the
    // incoming's ORC of index n.
    const int n = countNamedSegments("ORC", *response);
    const HL7Segment* source = incoming_->findSegment("ORC", n);
    if (!orderStatus_.empty() || source == nullptr) {
        response->setSegment(hl7builder::newSegment(*response, "ORC"), n);
    } else {
        response->setSegment(std::make_unique<HL7Segment>(*source), n);
    }
}

void HL7ResponseBuilder::buildOBR(HL7Message* response) {
    const int n = countNamedSegments("OBR", *response);
    const HL7Segment* source = incoming_->findSegment("OBR", n);
    if (!orderStatus_.empty() || source == nullptr) {
        auto obr = hl7builder::newSegment(*response, "OBR");
        // OBR-1 counts groups from 1: the third group's OBR gets "3".
        obr->setFieldValue(1, std::to_string(n + 1));
        response->setSegment(std::move(obr), n);
    } else {
        response->setSegment(std::make_unique<HL7Segment>(*source), n);
    }
}

// The trigger's place is the field reference in the Trigger text of the Actions element whose ID
// equals actionsId; no mapping, no such Actions or an empty Trigger changes nothing.
void HL7ResponseBuilder::setTrigger(HL7Message* response, const std::string& code, const std::string& actionsId) {
    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping(responseType_.c_str());
    if (mapping == nullptr) return;
    const tinyxml2::XMLElement* actions = mapping->FirstChildElement("Actions");
    for (; actions != nullptr; actions = actions->NextSiblingElement("Actions")) {
        const char* id = actions->Attribute("ID");
        if (id != nullptr && actionsId == id) break;
    }
    if (actions == nullptr) return;
    const tinyxml2::XMLElement* trigger = actions->FirstChildElement("Trigger");
    if (trigger == nullptr || trigger->GetText() == nullptr) return;

    HL7Segment* segment = nullptr;
    unsigned field = 0;
    unsigned component = 0;
    unsigned subcomponent = 0;
    resolveFieldReference(trigger->GetText(), response, segment, field, component, subcomponent);
    if (segment == nullptr) return;
    // Unlike placeValue, the code replaces the whole field, or goes into its component or
    // subcomponent; a chained builder writes only into its ORC and OBR.
    if (writesInto(segment)) {
        const std::string text = segment->getFieldString(field);
        segment->setFieldValue(
            field, component == 0 && subcomponent == 0 ? code : placeInto(text, code, component, subcomponent));
    }
    // The hl7_orders update runs even when this builder did not write the field, with what the
    // field holds.
    if (eventText_ == "status changed") updateOrderStatus(response, actionsId, segment, field);
}

void HL7ResponseBuilder::updateOrderStatus(HL7Message* response, const std::string& actionsId,
                                           const HL7Segment* segment, unsigned field) {
    // Without a service request no order row can be named.
    if (serviceRequestId_.empty()) return;
    const std::string acknowledgement = fieldText(response->findSegment("MSA", 0), 1);
    std::string statement;
    // The acknowledgement trigger stores the field's text after the write as message_status; the
    // notification trigger stores the order status instead.
    if (actionsId == "event acknowledgement") {
        statement = "UPDATE hl7_orders SET message_status = " + sqlQuote(segment->getFieldString(field)) +
                    ", application_acknowledgement_status = " + sqlQuote(acknowledgement) +
                    " WHERE isr_fk = " + sqlQuote(serviceRequestId_);
    } else if (actionsId == "event notification") {
        statement = "UPDATE hl7_orders SET application_acknowledgement_status = " + sqlQuote(acknowledgement) +
                    ", order_status = " + sqlQuote(orderStatus_) + " WHERE isr_fk = " + sqlQuote(serviceRequestId_);
    } else {
        return;
    }
    // The data source logs its own failures; the response stands either way.
    const std::unique_ptr<Database::wlDatasource> source = Database::createDatasource(serviceRequestId_);
    // Runs only when the source opens; the outcome is not checked and the source is closed either
    // way.
    if (source->open(false).good()) source->executeTransaction({statement});
    source->close();
}

std::string HL7ResponseBuilder::resolveFieldReference(const std::string& reference, HL7Message* response,
                                                      HL7Segment*& segment, unsigned& field, unsigned& component,
                                                      unsigned& subcomponent) const {
    // reference is a '|'-separated list; only the first is resolved and the rest returned, so
    // callers loop until it is empty. Example: "OBR-25|ORC-5" resolves OBR with numbers from "25"
    // and returns "ORC-5".
    const std::size_t bar = reference.find('|');
    const std::string_view own = std::string_view(reference).substr(0, bar);
    std::string rest = bar == std::string::npos ? "" : reference.substr(bar + 1);

    // Shorter than a segment name, it would add a nameless segment.
    if (own.size() < 3) return "";
    // The first three characters name the segment; the numbers start after the fourth, which is
    // skipped as separator.
    findOrAddSegment(std::string(own.substr(0, 3)), response, segment);
    if (segment == nullptr) return "";

    const std::optional<HL7FieldReference> numbers =
        parseReferenceNumbers(own.substr(std::min<std::size_t>(4, own.size())));
    // Unparseable numbers drop the rest of the list too, since "" ends the caller's loop; field
    // keeps the caller's value.
    if (!numbers) return "";
    field = numbers->field;
    component = numbers->component;
    subcomponent = numbers->subcomponent;
    return rest;
}

void HL7ResponseBuilder::findOrAddSegment(const std::string& name, HL7Message* response, HL7Segment*& segment) {
    // ORC and OBR always mean the last group, the one this builder added; they are never added
    // here, so a missing one leaves segment null.
    if (name == "ORC" || name == "OBR") {
        findLastSegment(name, response, segment);
        return;
    }
    // Other segments are shared by all groups: the first found, or a new one appended at the end.
    segment = response->findSegment(name.c_str(), 0);
    if (segment != nullptr) return;
    response->addSegment(hl7builder::newSegment(*response, name));
    segment = response->getSegments().back().get();
}

void HL7ResponseBuilder::findLastSegment(const std::string& name, HL7Message* response, HL7Segment*& segment) {
    const auto& segments = response->getSegments();
    const auto last = std::find_if(segments.rbegin(), segments.rend(),
                                   [&](const auto& candidate) { return candidate->getName() == name; });
    // No match leaves segment as the caller passed it.
    if (last != segments.rend()) segment = last->get();
}

bool HL7ResponseBuilder::writesInto(const HL7Segment* segment) const {
    return firstOfChain_ || segment->getName() == "ORC" || segment->getName() == "OBR";
}

void HL7ResponseBuilder::placeValue(const std::string& value, HL7Segment* segment, unsigned field, unsigned component,
                                    unsigned subcomponent) {
    // An empty value, a null segment or field 0 (unresolved reference) leaves the segment as it
    // is.
    if (segment == nullptr || value.empty() || field == 0) return;
    const std::string text = segment->getFieldString(field);
    // Without component the value is appended to the field's text, so rules pointing at one field
    // concatenate.
    segment->setFieldValue(
        field, component == 0 && subcomponent == 0 ? text + value : placeInto(text, value, component, subcomponent));
}

void HL7ResponseBuilder::mapOrderData(HL7Message* response) {
    // Looked up by the type in the response's own header.
    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping(response->getMessageType().c_str());
    if (mapping == nullptr) return;
    const tinyxml2::XMLElement* data = mapping->FirstChildElement("Data");
    if (data == nullptr) return;
    // A Data element without any DCMTag rule counts as a mapping error.
    if (!mapDcmTags(response, data, noSequence)) {
        stdext::getLog().error(
            fmt::format("<{}> OUTGOING MESSAGE ({}): error with mapping.xml file", controlId_, responseType_));
    }
}

bool HL7ResponseBuilder::mapDcmTags(HL7Message* response, const tinyxml2::XMLElement* parent,
                                    const DcmTagKey& sequence) {
    // Each DCMTag rule names a DICOM tag by hex group and element and lists in its text the
    // references its value goes to; a rule with sequence="true" also holds nested rules, mapped
    // with its tag as their sequence. false when parent has no rule or the last nested sequence
    // reported false.
    const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag");
    if (rule == nullptr) return false;
    bool result = true;
    for (; rule != nullptr; rule = rule->NextSiblingElement("DCMTag")) {
        const char* group = rule->Attribute("group");
        const char* element = rule->Attribute("element");
        // A rule without group or element is skipped without failing the level.
        if (group == nullptr || element == nullptr) continue;
        const DcmTagKey tag(hexNumber(group), hexNumber(element));

        // The level reports what its last sequence reported.
        if (const char* isSequence = rule->Attribute("sequence");
            isSequence != nullptr && std::strcmp(isSequence, "true") == 0) {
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
            rest = resolveFieldReference(rest, response, segment, field, component, subcomponent);
            if (segment == nullptr || !writesInto(segment)) continue;
            // The current sequence is passed so that a nested rule's value is looked up inside it.
            if (!value) value = rows_.ruleValue(*response, rule, tag, sequence, *context_.mapping);
            placeValue(*value, segment, field, component, subcomponent);
        }
    }
    return result;
}
