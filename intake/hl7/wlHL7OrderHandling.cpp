// The processing of one message by wlHL7OrderProcessor: dispatch by message
// type, the per-ORC loop, the handlers and the response.

#include "intake/hl7/wlHL7OrderProcessor.h"

#include "config/Settings.h"
#include "database/WorklistJobStore.h"
#include "hl7tk/HL7CharacterSet.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7ResponseBuilder.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "stdext/CodePageConversion.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <utility>

// Takes one accepted HL7 message through to its stored worklist changes and its application
// response. process first cleans the message up: it adds missing OBR segments, converts the text
// to UTF-8 and parses it again. It then sends the message by type to the order or patient
// handlers. Orders are taken ORC by ORC, and each order control maps to a new, cancel or modify
// step whose result respond turns into an accept or a rejection. Every handler writes into the
// shared response_ and uses dataSource_, whose storage-failure flag process clears at the start
// and checks at the end to choose between Handled and NotStored.
wlHL7OrderProcessor::Outcome wlHL7OrderProcessor::process(HL7Message message) {
    stdext::Log& log = stdext::getLog();
    // Read before anything is logged, since every line below tags itself with controlId_ and
    // messageType_.
    readMessageHeader(message);
    log.debug(fmt::format("<{}> INCOMING MESSAGE: process accepted message", controlId_));
    // A refusal that a storage failure caused is no answer to the message.
    dataSource_->clearStorageFailure();
    // One connection for the whole message, left open for the next one on a
    // lent connection; the steps open it again themselves when this fails.
    (void)dataSource_->open(false);
    // With as many OBR as ORC segments nothing is added, even where an ORC
    // is not followed by its OBR.
    if (message.countSegments("ORC") > message.countSegments("OBR")) {
        log.debug(fmt::format(
            "<{}> INCOMING MESSAGE: Encountered missing OBR segment(s) - adding empty OBR segment(s) before processing",
            controlId_));
        // Example: MSH, PID, ORC, ORC, OBR holds two ORC and one OBR, so the copy becomes MSH,
        // PID, ORC, empty OBR, ORC, OBR, and that copy replaces the caller's message before its
        // text is read.
        message = addMissingObrSegments(message);
    }
    // The text is taken after the OBR fix, so the added empty segments pass through the conversion
    // and the second parse as well.
    const std::optional<std::string> text = readText(message);
    if (!text) {
        // The receiver and the file handler refuse such a message; one
        // stored before they did is not guessed at either.
        log.error(
            fmt::format("<{}> INCOMING MESSAGE ({}): invalid characters for MSH-18 '{}'; the message is not "
                        "handled",
                        controlId_, messageType_, HL7CharacterSet::of(message).field()));
        return Outcome::Handled;
    }
    // A failed conversion leaves no text, hence no segments and no known type.
    HL7Message converted(HL7_VERSION_2_3_1);
    (void)converted.parse(*text);
    // Only the converted text is logged; the bytes as received are not.
    log.debug(fmt::format("<{}> INCOMING MESSAGE: Converted message content (UTF-8):\n{}", controlId_, *text));

    // The type comes from the reparsed message. ORM^O01 and OMG^O19 share one order path, and the
    // int each handler returns is ignored here.
    switch (converted.getMessageTypeCode()) {
        case HL7_ORM_O01:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is general order request (ORM^O01)",
                                 controlId_, messageType_));
            processOrder(converted);
            break;
        case HL7_OMG_O19:
            log.info(
                fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is general clinical order request (OMG^O19)",
                            controlId_, messageType_));
            processOrder(converted);
            break;
        case HL7_ADT_A08:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is patient update request (ADT^A08)",
                                 controlId_, messageType_));
            handlePatientUpdate(converted);
            break;
        case HL7_ADT_A40:
            log.info(fmt::format("<{}> INCOMING MESSAGE ({}): Incoming message is patient merge request (ADT^A40)",
                                 controlId_, messageType_));
            handlePatientMerge(converted);
            break;
        default:
            log.warning(fmt::format("<{}> INCOMING MESSAGE: Unsupported message type {} (discard message)", controlId_,
                                    messageType_));
            break;
    }
    // Checked only after the handlers have answered, so a storage failure met by any one ORC
    // withholds the whole response, including the answers already built for other ORCs. That is
    // why the flag is cleared at the start of each message.
    if (dataSource_->storageFailure()) {
        log.warning(
            fmt::format("<{}> INCOMING MESSAGE ({}): the database could not store the message ({}); it is "
                        "not answered now",
                        controlId_, messageType_, storageFailure()));
        // Whatever the handlers built stays in response_ and is not posted.
        return Outcome::NotStored;
    }
    // A response the builders left empty (not wanted) is not sent.
    if (response_->findSegment("MSH", 0) != nullptr && responseQueue_ != nullptr) {
        (void)responseQueue_->addOutgoing(*response_);
    }
    // Also reached for an unsupported type, which only logs a warning; whether anything is posted
    // then depends on whether response_ already holds an MSH.
    return Outcome::Handled;
}

// An empty string when the data source holds no failure, so it can be called after either outcome.
std::string wlHL7OrderProcessor::storageFailure() const {
    const auto& failure = dataSource_->storageFailure();
    return failure ? failure->text : std::string();
}

// Two paths. A character set that MSH-18 names and that is known here decides alone, and the
// Mapping's code page is not consulted. Otherwise the code page resolved for this message type's
// Mapping is used, whether MSH-18 is empty or names an unknown set.
std::optional<std::string> wlHL7OrderProcessor::readText(const HL7Message& message) const {
    stdext::Log& log = stdext::getLog();
    const HL7CharacterSet characterSet = HL7CharacterSet::of(message);
    if (characterSet.isKnown()) {
        log.debug(fmt::format("<{}> INCOMING MESSAGE: Convert from the character set '{}' of MSH-18 to UTF-8",
                              controlId_, characterSet.field()));
        // A decode that meets bytes invalid in the set gives nullopt, and process then drops the
        // message.
        return characterSet.decode(message.toString());
    }
    const unsigned codePage =
        resolveCodePage(mapping_, *Config::Settings::instance()->getMappingSettings(), mappingId());
    // An empty MSH-18 falls back to the code page without a word; only a set that is named but not
    // known gets a warning.
    if (!characterSet.isEmpty()) {
        log.warning(
            fmt::format("<{}> INCOMING MESSAGE ({}): MSH-18 names the character set '{}', which is not known "
                        "here; the message is read in code page {}",
                        controlId_, messageType_, characterSet.field(), codePage));
    }
    return codePageToUtf8(codePage, message.toString());
}

// Static and independent of the processor's state; each segment is copied, so the input message
// stays as it was.
HL7Message wlHL7OrderProcessor::addMissingObrSegments(const HL7Message& message) {
    HL7Message result(HL7_VERSION_2_3_1);
    // Taking over the input's separators keeps the copied segments and the new empty OBRs on the
    // same delimiters.
    result.setSeparators(message);
    const HL7Message::SegmentList& segments = message.getSegments();
    for (std::size_t position = 0; position < segments.size(); ++position) {
        (void)result.addSegment(std::make_unique<HL7Segment>(*segments[position]));
        // Looks one segment ahead; the bounds check makes an ORC at the very end count as not
        // followed by an OBR.
        const bool followedByObr = position + 1 < segments.size() && segments[position + 1]->getName() == "OBR";
        // Only an ORC triggers an insertion; an OBR after some other segment, or two OBRs in a
        // row, are left as they are.
        if (segments[position]->getName() == "ORC" && !followedByObr) {
            (void)result.addSegment(std::make_unique<HL7Segment>(
                "OBR", message.getFieldSeparator(), message.getComponentSeparator(), message.getRepetitionSeparator(),
                message.getEscapeCharacter(), message.getSubcomponentSeparator()));
        }
    }
    return result;
}

// Every call hands the same response_ to the builder, so all the handlers of one message write
// into one response; callers differ only in ackStatus and eventText.
void wlHL7OrderProcessor::respond(const HL7Message& message, const char* ackStatus, const char* eventText) {
    // All the builder's work happens in its constructor.
    const HL7ResponseBuilder builder(&message, ackStatus, eventText, "", "", "", response_.get(),
                                     HL7BuilderContext::fromProcess(mapping_));
}

// ---- orders -----------------------------------------------------------------------

int wlHL7OrderProcessor::processOrder(const HL7Message& message) {
    // Only the existence of some ORC is checked here. A message without any ORC is answered with a
    // data error, and no job is touched.
    if (message.findSegment("ORC", 0) == nullptr) {
        respond(message, "error", "data error");
        stdext::getLog().warning(
            fmt::format("<{}> INCOMING MESSAGE ({}): ORC segment is missing", controlId_, messageType_));
        return 0;
    }
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({}): verified order request", controlId_, messageType_));
    // The loop always returns 0, so processOrder reports 0 on both paths.
    return processOrderControls(message);
}

int wlHL7OrderProcessor::processOrderControls(const HL7Message& message) {
    const HL7Message::SegmentList& segments = message.getSegments();
    // Each ORC on its own: looked up, stored and answered; a failing one
    // neither stops nor undoes the others.
    for (std::size_t position = 0; position < segments.size(); ++position) {
        // Positions are indices into the full segment list, so each handler receives the index of
        // its own ORC and not a count of ORCs.
        if (segments[position]->getName() != "ORC") continue;
        // The trigger is read for each ORC, so one message can mix new, cancel and modify orders.
        const std::string trigger = getTriggerValue(message, position);
        switch (MappingConfiguration::getAction(trigger, findMessageMapping())) {
            case Action::New:
                handleNewOrder(message, position);
                break;
            case Action::Delete:
                handleCancelOrder(message, position);
                break;
            case Action::Modify:
                handleModifyOrder(message, position);
                break;
            // An unknown control is answered with a data error, and the loop still goes on to the
            // next ORC.
            case Action::Unknown:
                respond(message, "error", "data error");
                stdext::getLog().warning(fmt::format("<{}> INCOMING MESSAGE ({}): unknown order control (ORC-1) : {}",
                                                     controlId_, messageType_, trigger));
                break;
        }
    }
    // The per-ORC results do not reach the caller; each one is already in the response.
    return 0;
}

int wlHL7OrderProcessor::handleNewOrder(const HL7Message& message, std::size_t orcPosition) {
    // newOrder does the storing and logs the cause of its own failures; this handler only turns
    // the result into the response and a summary line.
    if (newOrder(message, orcPosition)) {
        respond(message, "accept", "order accepted");
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({})(new): order accepted & OK", controlId_, messageType_));
    } else {
        respond(message, "rejected", "unable to accept order");
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({})(new): unable to accept order (rollback datasource changes)",
                        controlId_, messageType_));
    }
    return 0;
}

int wlHL7OrderProcessor::handleCancelOrder(const HL7Message& message, std::size_t orcPosition) {
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({})(cancel): cancel order(s)", controlId_, messageType_));
    // An order that has no open record also returns false, so it too is answered "rejected".
    if (cancelOrder(message, orcPosition)) {
        respond(message, "accept", "canceled as requested");
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({})(cancel): order canceled as requested", controlId_, messageType_));
    } else {
        respond(message, "rejected", "unable to cancel");
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({})(cancel): unable to cancel (rollback datasource changes)",
                        controlId_, messageType_));
    }
    return 0;
}

int wlHL7OrderProcessor::handleModifyOrder(const HL7Message& message, std::size_t orcPosition) {
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({})(update): update order(s)", controlId_, messageType_));
    if (modifyOrder(message, orcPosition)) {
        respond(message, "accept", "changed as requested");
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({})(update): changed as requested", controlId_, messageType_));
    } else {
        respond(message, "rejected", "unable to change");
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({})(update): unable to change (rollback datasource changes)",
                        controlId_, messageType_));
    }
    return 0;
}

// Opens the data source itself and gives false before any transaction when that fails; after that,
// the transaction decides the result.
bool wlHL7OrderProcessor::newOrder(const HL7Message& message, std::size_t orcPosition) {
    auto& log = stdext::getLog();
    // Logs and returns false in one call. Inside the transaction body its return value is ignored,
    // and a condition is returned in its place.
    auto notCreated = [&] {
        log.error(
            fmt::format("<{}> INCOMING MESSAGE ({})(new): failed to create worklist job ", controlId_, messageType_));
        return false;
    };
    // The job and its rows are one write transaction: a sender told "not
    // accepted" finds nothing of the order stored, and one commit makes the
    // accepted order durable. The job store and the bookkeeping nest in it.
    if (dataSource_->open(false).bad()) return notCreated();
    // Set only inside the body, so it tells a transaction that never began apart from a body that
    // failed.
    bool begun = false;
    const OFCondition result = dataSource_->runTransaction([&] {
        begun = true;
        // The job is written first, so a failed job write returns before any bookkeeping row is
        // tried.
        if (!storeJob(message, orcPosition, Action::New)) {
            notCreated();
            return stdext::makeCondition(Database::DatasourceError::QueryFailed);
        }
        // A bookkeeping write that fails after the job was stored also returns QueryFailed, so the
        // job written just before goes with the same transaction.
        if (!recordNewOrder(message, orcPosition)) {
            log.error(
                fmt::format("<{}> INCOMING MESSAGE ({})(new): the order is not recorded; its worklist job is "
                            "rolled back",
                            controlId_, messageType_));
            return stdext::makeCondition(Database::DatasourceError::QueryFailed);
        }
        return OFCondition(EC_Normal);
    });
    // A failed begin has logged its cause; the job was never built.
    if (!begun) return notCreated();
    // False both for a body that returned QueryFailed and for any failure runTransaction reports
    // after the body ran.
    return result.good();
}

bool wlHL7OrderProcessor::cancelOrder(const HL7Message& message, std::size_t orcPosition) {
    auto failed = [this] {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({})(cancel): failed to cancel worklist job ",
                                           controlId_, messageType_));
        return false;
    };
    // The job first, for the accession number the mapping gives this order:
    // the order's row was made with it.
    const std::optional<Database::WorklistJob> job = buildJob(message, orcPosition);
    const HL7OrderSegments order = orderSegmentsAt(message, orcPosition);
    if (!job || order.orc == nullptr) return failed();
    // The accession number is read from the ORC alone, and the record lookup and the final delete
    // both use this one value.
    const std::string accession = orderAccessionNumber(*order.orc);
    // Only an open order is cancelled; its job stays otherwise.
    if (order.obr == nullptr || findOpenOrderRecord(accession) == "0") return false;
    // The row goes only after the job: a cancel whose delete failed finds
    // its order open when it is sent again.
    if (!changeOrderJob(*job, Action::Delete)) return failed();
    // Deleting the job may have taken the request, and the row with it.
    return deleteOrderRecord(accession);
}

bool wlHL7OrderProcessor::modifyOrder(const HL7Message& message, std::size_t orcPosition) {
    // The job change and the record change are two steps here with no transaction around them, and
    // the job is written first.
    if (!storeJob(message, orcPosition, Action::Modify)) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({})(update): failed to update worklist job ",
                                           controlId_, messageType_));
        return false;
    }
    return recordOrderChange(message, orcPosition);
}

// ---- patients ---------------------------------------------------------------------

int wlHL7OrderProcessor::handlePatientUpdate(const HL7Message& message) {
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({}): patient update", controlId_, messageType_));
    switch (updatePatient(message)) {
        case PatientUpdate::Updated:
            respond(message, "accept", "");
            stdext::getLog().info(
                fmt::format("<{}> INCOMING MESSAGE ({}): patient successfully updated", controlId_, messageType_));
            break;
        // An unknown patient is still answered "accept"; updatePatient has already logged it at
        // info level, so nothing more is logged here.
        case PatientUpdate::NotStored:
            respond(message, "accept", "");
            break;
        // Failed covers a job that could not be built, a failed patient lookup, a failed job
        // change and a failed header record.
        case PatientUpdate::Failed:
            respond(message, "error", "");
            stdext::getLog().error(
                fmt::format("<{}> INCOMING MESSAGE ({}): error by patient update", controlId_, messageType_));
            break;
    }
    return 0;
}

int wlHL7OrderProcessor::handlePatientMerge(const HL7Message& message) {
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({}): patient merge", controlId_, messageType_));
    if (mergePatient(message)) {
        respond(message, "accept", "");
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({}): patient successfully merged", controlId_, messageType_));
    } else {
        respond(message, "error", "");
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({}): error by patient merge", controlId_, messageType_));
    }
    return 0;
}

wlHL7OrderProcessor::PatientUpdate wlHL7OrderProcessor::updatePatient(const HL7Message& message) {
    auto failed = [this] {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): failed to update patient demographic data ",
                                           controlId_, messageType_));
        return PatientUpdate::Failed;
    };
    // Built from position 0, since an ADT message is not taken ORC by ORC.
    const std::optional<Database::WorklistJob> job = buildJob(message, 0);
    if (!job) return failed();
    const std::string patientId = Database::WorklistJobStore::getAttributeValue(job->patient(), "patient_id");
    // Three results: nullopt when the lookup itself fails (Failed), false when no such patient is
    // stored (NotStored), true to go on.
    const std::optional<bool> stored = isPatientStored(patientId);
    if (!stored) return failed();
    if (!*stored) {
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({}): no stored patient has the ID '{}'; nothing was changed",
                        controlId_, messageType_, patientId));
        return PatientUpdate::NotStored;
    }
    // The patient's data change goes through a Modify job change, and then the message header is
    // recorded; either step failing gives Failed.
    if (!changeOrderJob(*job, Action::Modify)) return failed();
    return recordMessageHeader(message) ? PatientUpdate::Updated : PatientUpdate::Failed;
}

bool wlHL7OrderProcessor::mergePatient(const HL7Message& message) {
    auto failed = [this] {
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({}): failed to merge patients", controlId_, messageType_));
        return false;
    };
    // Both IDs come from the Data element of this message type's Mapping; with no Mapping or no
    // Data element, nothing is merged.
    const tinyxml2::XMLElement* mapping = findMessageMapping();
    const tinyxml2::XMLElement* data = mapping != nullptr ? mapping->FirstChildElement("Data") : nullptr;
    if (data == nullptr) return failed();
    const std::string newId = getMergePatientId(data, message, true);
    const std::string priorId = getMergePatientId(data, message, false);
    // Only the case of both IDs being empty is refused here; a single empty ID is passed on to
    // mergePatients as it is.
    if (newId.empty() && priorId.empty()) return failed();
    Database::WorklistJobStore store(dataSource_, settings_);
    // The prior ID goes first and the new ID second.
    if (!store.mergePatients(priorId, newId)) return failed();
    // The header record is the last step, so a merge that was stored but whose header record fails
    // still returns false and is answered with an error.
    return recordMessageHeader(message);
}
