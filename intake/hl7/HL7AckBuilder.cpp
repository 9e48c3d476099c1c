/*
 * The constructor runs two steps: build lays down MSH and MSA from the received header. Then
 * respond picks the Rule of the status, and respondBy either fills MSA-1 and MSA-3 or, when MSH-15
 * or the facility's acceptAckType wants no answer, empties the caller's message again. The
 * received MSH-10 only names the exchange in log lines; the new control ID comes from the
 * process-wide generator.
 */
#include "intake/hl7/HL7AckBuilder.h"

#include "config/HL7Facility.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderSupport.h"
#include "intake/hl7/HL7ControlIdGenerator.h"
#include "intake/mapping/MappingConfiguration.h"
#include "stdext/Logging/Log.h"
#include "stdext/SplitPart.h"

#include <fmt/format.h>

#include <array>
#include <utility>

using hl7builder::fieldText;

// When a status is not acknowledged, and what its MSA-3 says.
struct HL7AckBuilder::Rule {
    std::array<AckCode, 2> refusedByMessage;           // MSH-15 codes that want no acknowledgement
    std::array<Config::AckType, 2> refusedByFacility;  // acceptAckType values that want none (MSH-15 not given)
    bool errorTextAsComment;                           // MSA-3: the error text, else "Success"
};

namespace {

using AckCode = HL7AckBuilder::AckCode;
using Config::AckType;

}  // namespace

HL7AckBuilder::HL7AckBuilder(const HL7Message* incoming, const Config::HL7Facility* facility, std::string status,
                             const char* errorText, HL7Message* ack)
    : HL7AckBuilder(incoming, facility, std::move(status), errorText, ack, HL7BuilderContext::fromProcess()) {}

HL7AckBuilder::HL7AckBuilder(const HL7Message* incoming, const Config::HL7Facility* facility, std::string status,
                             const char* errorText, HL7Message* ack, HL7BuilderContext context)
    : incoming_(incoming),
      facility_(facility),
      status_(std::move(status)),
      errorText_(errorText != nullptr ? errorText : ""),
      context_(std::move(context)) {
    // It is read before build so every log line carries the received control ID; without an MSH it
    // stays empty and the lines begin with "<>".
    if (incoming_ != nullptr) controlId_ = fieldText(hl7builder::header(*incoming_), 10);
    // respond runs only when build succeeded, so respondBy can rely on incoming_ being set and on
    // the MSA segment being present.
    if (build(ack)) respond(ack);
}

HL7AckBuilder::~HL7AckBuilder() = default;

HL7AckBuilder::AckCode HL7AckBuilder::ackCodeFromString(const std::string& text) {
    if (text == "AL") return AckCode::Always;
    if (text == "ER") return AckCode::ErrorRejected;
    if (text == "NE") return AckCode::Never;
    if (text == "SU") return AckCode::Successful;
    return AckCode::NotGiven;
}

std::string HL7AckBuilder::createControlId() {
    return HL7ControlIdGenerator::processWide().next();
}

bool HL7AckBuilder::build(HL7Message* ack) {
    // With a null incoming or ack, nothing is touched, the message is not even cleared, and
    // respond is skipped.
    if (ack == nullptr || incoming_ == nullptr) return false;
    ack->clear();

    auto msh = hl7builder::newSegment(*ack, "MSH");
    const HL7Segment* source = hl7builder::header(*incoming_);
    if (source != nullptr) {
        msh->setFieldValue(3, source->getFieldString(5));
        msh->setFieldValue(4, source->getFieldString(6));
        msh->setFieldValue(5, source->getFieldString(3));
        msh->setFieldValue(6, source->getFieldString(4));
        msh->setFieldValue(7, HL7Message::getCurrentDateTime());
        // Only the second '^' component is kept: a received "ORM^O01" gives "ACK^O01".
        msh->setFieldValue(9, "ACK^" + splitPart(source->getFieldString(9), 2, '^'));
        msh->setFieldValue(10, createControlId());
        msh->setFieldValue(11, source->getFieldString(11));
        msh->setFieldValue(12, source->getFieldString(12));
        // These fills run after the copies, so they overwrite only empty ones: when the received
        // message has no sending application, the ack's receiver becomes the facility's
        // application name.
        if (facility_ != nullptr) {
            if (source->getFieldString(3).empty()) msh->setFieldValue(5, facility_->getAppName());
            if (source->getFieldString(4).empty()) msh->setFieldValue(6, facility_->getName());
        }
        // When the received message names no receiver, the ack names the program itself as sender,
        // taken from the context's own names.
        if (source->getFieldString(5).empty()) msh->setFieldValue(3, context_.applicationName);
        if (source->getFieldString(6).empty()) msh->setFieldValue(4, context_.facilityName);
    } else {
        msh->setFieldValue(7, HL7Message::getCurrentDateTime());
        msh->setFieldValue(9, "ACK");
        msh->setFieldValue(10, createControlId());
        msh->setFieldValue(11, "P");
        msh->setFieldValue(12, "2.6");
    }
    ack->setSegment(std::move(msh), 0);

    auto msa = hl7builder::newSegment(*ack, "MSA");
    msa->setFieldValue(2, source != nullptr ? source->getFieldString(10) : "unknown");
    ack->setSegment(std::move(msa), 0);
    return true;
}

bool HL7AckBuilder::respond(HL7Message* ack) {
    // Any other status matches none of these branches, which leaves MSA-1 and MSA-3 as build left
    // them.
    if (status_ == "error") {
        respondError(ack);
    } else if (status_ == "rejected") {
        respondRejected(ack);
    } else if (status_ == "accept") {
        respondAccept(ack);
    }
    // The dump is encoded after respondBy, so a refused acknowledgement is dumped already emptied.
    if (stdext::debugEnabled()) {
        std::string text;
        ack->encode(text);
        stdext::getLog().debugWithDump(
            fmt::format("<{}> OUTGOING MESSAGE ({}): dump response:", controlId_, ack->getMessageType()), text);
    }
    return true;
}

bool HL7AckBuilder::respondAccept(HL7Message* ack) {
    static constexpr Rule rule{
        {AckCode::ErrorRejected, AckCode::Never}, {AckType::ERROR_REJECTED, AckType::NEVER}, false};
    return respondBy(ack, rule);
}

bool HL7AckBuilder::respondRejected(HL7Message* ack) {
    static constexpr Rule rule{{AckCode::Successful, AckCode::Never}, {AckType::SUCCESS, AckType::NEVER}, true};
    return respondBy(ack, rule);
}

bool HL7AckBuilder::respondError(HL7Message* ack) {
    static constexpr Rule rule{{AckCode::Successful, AckCode::Never}, {AckType::SUCCESS, AckType::NEVER}, true};
    return respondBy(ack, rule);
}

bool HL7AckBuilder::respondBy(HL7Message* ack, const Rule& rule) {
    const AckCode code = ackCodeFromString(fieldText(hl7builder::header(*incoming_), 15));
    const char* level = nullptr;
    // The message level is checked first, and an explicit MSH-15 code decides alone: "AL" gets an
    // answer even when the facility's acceptAckType is NEVER. For example, status "accept" with
    // MSH-15 "ER" is refused here.
    if (code == rule.refusedByMessage[0] || code == rule.refusedByMessage[1]) {
        level = "message";
    } else if (code == AckCode::NotGiven && facility_ != nullptr &&
               (facility_->getAcceptAckType() == rule.refusedByFacility[0] ||
                facility_->getAcceptAckType() == rule.refusedByFacility[1])) {
        // This is reached only when MSH-15 holds no known code and a facility is known; without a
        // facility the acknowledgement is always built.
        level = "configuration";
    }
    if (level != nullptr) {
        stdext::getLog().info(
            fmt::format("<{}> OUTGOING MESSAGE ({}): no ACK response because its undesired (level: {})", controlId_,
                        ack->getMessageType(), level));
        // Clearing is how a refusal reaches the caller: the message handed back is empty.
        ack->clear();
        return false;
    }

    HL7Segment* msa = ack->findSegment("MSA", 0);
    const tinyxml2::XMLElement* mapping = context_.mapping->findMapping("ACK");
    // The code is looked up by the status text under the Actions "accept acknowledgement" of the
    // Mapping "ACK", so AA, AR and AE are only the defaults.
    msa->setFieldValue(1, MappingConfiguration::getActionValue(status_.c_str(), mapping, "accept acknowledgement"));
    msa->setFieldValue(3, rule.errorTextAsComment ? errorText_ : "Success");
    return true;
}
