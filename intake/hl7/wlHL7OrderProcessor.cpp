#include "intake/hl7/wlHL7OrderProcessor.h"

#include "config/Settings.h"
#include "hl7tk/HL7CharacterSet.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "stdext/CodePageConversion.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <utility>

wlHL7OrderProcessor::wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                                         std::unique_ptr<Database::wlDatasource> dataSource)
    : wlHL7OrderProcessor(std::move(settings), mapping, std::move(dataSource), nullptr) {}

wlHL7OrderProcessor::wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                                         Database::wlDatasource& lentDataSource)
    : wlHL7OrderProcessor(std::move(settings), mapping, nullptr, &lentDataSource) {}

wlHL7OrderProcessor::wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                                         std::unique_ptr<Database::wlDatasource> ownDataSource,
                                         Database::wlDatasource* lentDataSource)
    : ownDataSource_(std::move(ownDataSource)),
      context_(std::move(settings), mapping, lentDataSource != nullptr ? *lentDataSource : *ownDataSource_),
      response_(std::make_unique<HL7Message>(HL7_VERSION_2_3_1)),
      fieldMapping_(context_),
      jobs_(context_, fieldMapping_),
      bookkeeping_(context_, fieldMapping_),
      handling_(context_, fieldMapping_, jobs_, bookkeeping_, *response_) {}

wlHL7OrderProcessor::~wlHL7OrderProcessor() {
    if (ownDataSource_) ownDataSource_->close();
}

wlHL7OrderProcessor::Outcome wlHL7OrderProcessor::process(HL7Message message) {
    stdext::Log& log = stdext::getLog();
    context_.readMessageHeader(message);
    log.debug(fmt::format("<{}> INCOMING MESSAGE: process accepted message", context_.controlId()));
    // A refusal that a storage failure caused is no answer to the message.
    context_.dataSource().clearStorageFailure();
    // One connection for the whole message, left open for the next one on a
    // lent connection; the steps open it again themselves when this fails.
    (void)context_.dataSource().open(false);
    // With as many OBR as ORC segments nothing is added, even where an ORC
    // is not followed by its OBR.
    if (message.countSegments("ORC") > message.countSegments("OBR")) {
        log.debug(fmt::format(
            "<{}> INCOMING MESSAGE: Encountered missing OBR segment(s) - adding empty OBR segment(s) before processing",
            context_.controlId()));
        message = addMissingObrSegments(message);
    }
    const std::optional<std::string> text = readText(message);
    if (!text) {
        // The receiver and the file handler refuse such a message; one
        // stored before they did is not guessed at either.
        log.error(
            fmt::format("<{}> INCOMING MESSAGE ({}): invalid characters for MSH-18 '{}'; the message is not "
                        "handled",
                        context_.controlId(), context_.messageType(), HL7CharacterSet::of(message).field()));
        return Outcome::Handled;
    }
    // A failed conversion leaves no text, hence no segments and no known type.
    HL7Message converted(HL7_VERSION_2_3_1);
    (void)converted.parse(*text);
    log.debugWithDump(fmt::format("<{}> INCOMING MESSAGE: Converted message content (UTF-8):", context_.controlId()),
                      *text);

    try {
        dispatch(converted);
    } catch (const Database::StorageFailureError&) {
        // The data source's owner reports the failure and tries the message
        // again; what this message did so far goes with its transaction.
        return Outcome::NotStored;
    }
    // A data source that logs its storage failures has let the steps run on
    // and answer; none of that is an answer to the message.
    if (context_.dataSource().storageFailure()) return Outcome::NotStored;
    // A response the builders left empty (not wanted) is not sent.
    if (response_->findSegment("MSH", 0) != nullptr && responseQueue_ != nullptr) {
        (void)responseQueue_->addOutgoing(*response_);
    }
    return Outcome::Handled;
}

void wlHL7OrderProcessor::dispatch(const HL7Message& converted) {
    stdext::Log& log = stdext::getLog();
    switch (converted.getMessageTypeCode()) {
        case HL7_ORM_O01:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is general order request (ORM^O01)",
                                 context_.controlId(), context_.messageType()));
            handling_.processOrder(converted);
            break;
        case HL7_OMG_O19:
            log.info(
                fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is general clinical order request (OMG^O19)",
                            context_.controlId(), context_.messageType()));
            handling_.processOrder(converted);
            break;
        case HL7_ADT_A08:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is patient update request (ADT^A08)",
                                 context_.controlId(), context_.messageType()));
            handling_.handlePatientUpdate(converted);
            break;
        case HL7_ADT_A40:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is patient merge request (ADT^A40)",
                                 context_.controlId(), context_.messageType()));
            handling_.handlePatientMerge(converted);
            break;
        default:
            log.warning(fmt::format("<{}> INCOMING MESSAGE: Unsupported message type {} (discard message)",
                                    context_.controlId(), context_.messageType()));
            break;
    }
}

std::string wlHL7OrderProcessor::storageFailure() const {
    const auto& failure = context_.dataSource().storageFailure();
    return failure ? failure->text : std::string();
}

std::optional<std::string> wlHL7OrderProcessor::readText(const HL7Message& message) const {
    stdext::Log& log = stdext::getLog();
    const HL7CharacterSet characterSet = HL7CharacterSet::of(message);
    if (characterSet.isKnown()) {
        log.debug(fmt::format("<{}> INCOMING MESSAGE: Convert from the character set '{}' of MSH-18 to UTF-8",
                              context_.controlId(), characterSet.field()));
        return characterSet.decode(message.toString());
    }
    const unsigned codePage =
        resolveCodePage(context_.mapping(), *Config::Settings::instance()->getMappingSettings(), context_.mappingId());
    if (!characterSet.isEmpty()) {
        log.warning(
            fmt::format("<{}> INCOMING MESSAGE ({}): MSH-18 names the character set '{}', which is not known "
                        "here; the message is read in code page {}",
                        context_.controlId(), context_.messageType(), characterSet.field(), codePage));
    }
    return codePageToUtf8(codePage, message.toString());
}

HL7Message wlHL7OrderProcessor::addMissingObrSegments(const HL7Message& message) {
    HL7Message result(HL7_VERSION_2_3_1);
    result.setSeparators(message);
    const HL7Message::SegmentList& segments = message.getSegments();
    for (std::size_t position = 0; position < segments.size(); ++position) {
        (void)result.addSegment(std::make_unique<HL7Segment>(*segments[position]));
        const bool followedByObr = position + 1 < segments.size() && segments[position + 1]->getName() == "OBR";
        if (segments[position]->getName() == "ORC" && !followedByObr) {
            (void)result.addSegment(std::make_unique<HL7Segment>(
                "OBR", message.getFieldSeparator(), message.getComponentSeparator(), message.getRepetitionSeparator(),
                message.getEscapeCharacter(), message.getSubcomponentSeparator()));
        }
    }
    return result;
}
