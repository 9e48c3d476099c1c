/*
 * Delivers outgoing HL7 messages to the configured partner facilities and tells each message's
 * owner the outcome through its done callback. sendInOrder converts each message to the partner's
 * code page (prepare) and picks its facility. Messages for file facilities are written at once on
 * the calling thread; the rest are grouped into one run per TCP/IP facility, each sent on its own
 * thread one message at a time until the first one not delivered. HL7SendingThreadList keeps those
 * threads, prunes finished ones when a run starts and joins the rest when the cache is destroyed.
 */
#include "intake/hl7/HL7MessageCache.h"

#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "hl7tk/HL7AcknowledgmentCode.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7SocketClient.h"
#include "intake/mapping/MappingConfiguration.h"
#include "stdext/CodePageConversion.h"
#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The partner's text of a refusal: the error segment says more than MSA-3
// where the partner writes one, its user message or error code (v2.5 on), or
// its code and location (v2.3, v2.4).
std::string refusalText(const HL7Message& answer, const HL7Segment& acknowledgement, const std::string& code) {
    // The first non-empty of ERR-8, ERR-3 and ERR-1 wins: an ERR with only field 3 set and code
    // "AE" gives a text starting "MSA-1 AE, ERR-3 ".
    if (const HL7Segment* error = answer.findSegment("ERR", 0)) {
        for (const unsigned field : {8U, 3U, 1U}) {
            const std::string text = error->getFieldString(field);
            if (!text.empty()) return fmt::format("MSA-1 {}, ERR-{} {}", code, field, stdext::excerpt(text));
        }
    }
    const std::string text = acknowledgement.getFieldString(3);
    // Without any ERR text MSA-3 is used; with neither, only the code is named.
    if (text.empty()) return fmt::format("MSA-1 {}, no text", code);
    return fmt::format("MSA-1 {}, MSA-3 {}", code, stdext::excerpt(text));
}

}  // namespace

HL7Delivery HL7MessageCache::deliveryOf(const HL7Message& answer, std::string& refusal) {
    const HL7Segment* acknowledgement = answer.findSegment("MSA", 0);
    // A missing MSA gives an empty code, which goes through the same table lookup.
    const std::string code = acknowledgement != nullptr ? acknowledgement->getFieldString(1) : std::string();
    const std::optional<HL7AcknowledgmentCode> kind = hl7AcknowledgmentCodeFromString(code);
    // Only a code of the table says what became of the message: any other
    // answer is neither a delivery nor a refusal, and the message is kept.
    if (!kind) return HL7Delivery::NotDelivered;
    // Table codes that hl7IsAcceptance does not accept are refusals, and only they fill refusal.
    if (hl7IsAcceptance(*kind)) return HL7Delivery::Delivered;
    refusal = refusalText(answer, *acknowledgement, code);
    return HL7Delivery::Refused;
}

HL7DeliverySettings HL7DeliverySettings::fromProcess() {
    const Config::Settings* config = Config::Settings::instance();
    const Config::HL7Settings* hl7 = config->getHL7Settings();
    HL7DeliverySettings settings;
    settings.mapping = &MappingConfiguration::instance();
    settings.mappingSettings = config->getMappingSettings();
    // Stores raw pointers to the configured facilities, so the configuration must outlive these
    // settings.
    for (const auto& facility : hl7->getFacilities()) settings.facilities.push_back(facility.get());
    // A negative configured timeout becomes 0 instead of wrapping to a huge unsigned value.
    settings.timeoutMs = static_cast<std::uint32_t>(std::max(hl7->getTimeout(), 0));
    return settings;
}

// ---- sending threads ----------------------------------------------------------

HL7SendingThreadList::~HL7SendingThreadList() {
    // Blocks until each listed thread has been joined.
    for (Entry& entry : entries_) entry.thread->join();
}

void HL7SendingThreadList::add(std::unique_ptr<platform::Thread> thread) {
    // Newest at the front, so the back holds the oldest thread, which waitAll takes first.
    entries_.push_front(Entry{std::move(thread), std::time(nullptr)});
}

void HL7SendingThreadList::removeFinished() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->thread->finished()) {
            // A finished thread is joined before its entry is erased; erase returns the next
            // position, so the loop neither skips nor revisits an entry.
            it->thread->join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void HL7SendingThreadList::waitAll(std::uint32_t timeoutMs) {
    while (!entries_.empty()) {
        // Finished threads are dropped first, so only running ones are waited for.
        removeFinished();
        if (entries_.empty()) break;
        // The oldest first: it is the nearest to its end.
        Entry& oldest = entries_.back();
        oldest.thread->waitFor(timeoutMs);
        oldest.thread->join();
        entries_.pop_back();
    }
}

// ---- the cache ------------------------------------------------------------------

// What a sending thread owns: the messages and copies of the destination, so
// that nothing it reads can change or go away while it runs.
struct HL7MessageCache::SendingContext {
    pid_t queueId = 0;  // as the run started: its reports may come after the worker has ended
    // The run's messages with their done callbacks, moved in from the cache.
    std::vector<Prepared> run;
    // Facility name, host and port are copies, so the thread reads nothing from the configuration
    // while it runs.
    std::string facility;
    std::string host;
    std::uint32_t port = 0;
    std::uint32_t timeoutMs = 0;
};

HL7MessageCache::HL7MessageCache(HL7DeliverySettings settings, const platform::Thread* worker)
    : worker_(worker), settings_(std::move(settings)), answerFolders_(settings_.facilities) {}

pid_t HL7MessageCache::queueId() const {
    // 0 without a worker thread; the value labels log lines and is copied into each sending
    // context.
    return worker_ != nullptr ? worker_->id() : 0;
}

HL7MessageCache::~HL7MessageCache() {
    // Waits for the sending threads before the members go away.
    sendingThreads_.waitAll(settings_.timeoutMs);
}

void HL7MessageCache::report(const HL7DeliveryDone& done, HL7Delivery result) {
    // An empty callback is allowed: the outcome is then dropped.
    if (!done) return;
    // Exceptions from the callback are logged and swallowed, so one owner's failure neither ends a
    // sending thread nor skips the reports of the messages behind it.
    try {
        done(result);
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in HL7MessageCache::report: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in HL7MessageCache::report");
    }
}

void HL7MessageCache::send(std::unique_ptr<HL7Message> message, HL7DeliveryDone done) {
    // A single message is sent as a run of one.
    std::vector<Outgoing> one;
    one.push_back(Outgoing{std::move(message), std::move(done)});
    sendInOrder(std::move(one));
}

void HL7MessageCache::sendInOrder(std::vector<Outgoing> messages) {
    // The TCPIP runs, one per facility, in the order of their first message.
    std::vector<std::pair<const Config::HL7Facility*, std::vector<Prepared>>> runs;
    for (Outgoing& outgoing : messages) {
        // A null message is skipped and its done is never called.
        if (!outgoing.message) continue;
        std::optional<Prepared> prepared = prepare(std::move(outgoing));
        // prepare has already reported any message it drops.
        if (!prepared) continue;
        const Config::HL7Facility* facility = prepared->facility;
        if (facility->getType() == Config::FacilityType::FILE) {
            // File facilities are written at once on this thread, before any TCP/IP run starts.
            deliverToFile(std::move(*prepared));
            continue;
        }
        // Linear search keeps runs in order of first appearance: messages A1, B1, A2 give run A
        // (A1, A2) and run B (B1).
        auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& entry) { return entry.first == facility; });
        if (run == runs.end()) run = runs.emplace(runs.end(), facility, std::vector<Prepared>());
        run->second.push_back(std::move(*prepared));
    }
    // Each run gets its own thread: different facilities proceed in parallel, the messages of one
    // run one after another.
    for (auto& [facility, run] : runs) startThreadedSending(std::move(run), *facility);
}

std::optional<HL7MessageCache::Prepared> HL7MessageCache::prepare(Outgoing outgoing) const {
    stdext::Log& log = stdext::getLog();
    std::unique_ptr<HL7Message> message = std::move(outgoing.message);
    const std::string messageType = message->getMessageType();
    std::string converted;
    try {
        // The code page is chosen by message type; an exception from choosing it or from the
        // conversion makes the message Undeliverable rather than kept for another try.
        converted = utf8ToCodePage(resolveAnswerCodePage(*settings_.mapping, *settings_.mappingSettings, messageType),
                                   message->toString());
    } catch (const std::exception& e) {
        log.error(
            fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: cannot convert the message ({}); it is "
                        "not sent",
                        message->getControlID(), messageType, queueId(), e.what()));
        report(outgoing.done, HL7Delivery::Undeliverable);
        return std::nullopt;
    }
    // From here on the message in the partner's code page is the one worked on.
    auto copy = std::make_unique<HL7Message>(HL7_VERSION_2_3_1);
    (void)copy->parse(converted);
    message.reset();

    const std::string controlId = copy->getControlID();
    const Config::HL7Facility* facility = selectFacility(*copy);
    if (facility == nullptr) {
        report(outgoing.done, HL7Delivery::Undeliverable);
        return std::nullopt;
    }
    std::string destination = copy->getReceiver();
    // Only TCP/IP destinations name a host in the log line.
    if (facility->getType() == Config::FacilityType::TCPIP) destination += fmt::format(" ({})", facility->getHost());
    log.info(fmt::format("<{}> OUTGOING MESSAGE: sending '{}' message to {}", controlId, copy->getMessageType(),
                         destination));
    log.debugWithDump(fmt::format("<{}> OUTGOING MESSAGE: Converted message content (UTF-8):", controlId), converted);
    // done moves with the message, so whoever ends its delivery reports it.
    return Prepared{std::move(copy), facility, std::move(outgoing.done)};
}

void HL7MessageCache::deliverToFile(Prepared prepared) const {
    stdext::Log& log = stdext::getLog();
    const HL7Message& message = *prepared.message;
    // Failed maps to NotDelivered, which keeps the message; Empty and Refused map to
    // Undeliverable, since another try would give the same result.
    switch (writeToDirectory(message, *prepared.facility)) {
        case FileResult::Saved:
            log.info(fmt::format("<{}> OUTGOING MESSAGE ({}): saved to directory", message.getControlID(),
                                 message.getMessageType()));
            report(prepared.done, HL7Delivery::Delivered);
            return;
        case FileResult::Empty:
            log.warning(fmt::format("<{}> OUTGOING MESSAGE ({}): message is empty", message.getControlID(),
                                    message.getMessageType()));
            report(prepared.done, HL7Delivery::Undeliverable);
            return;
        case FileResult::Refused:
            report(prepared.done, HL7Delivery::Undeliverable);
            return;
        case FileResult::Failed:
            report(prepared.done, HL7Delivery::NotDelivered);
            return;
    }
}

const Config::HL7Facility* HL7MessageCache::selectFacility(const HL7Message& message) const {
    const std::vector<const Config::HL7Facility*>& facilities = settings_.facilities;
    if (facilities.empty()) {
        stdext::getLog().warning(fmt::format("<{}> OUTGOING MESSAGE ({}): invalid configuration, no facilities defined",
                                             message.getControlID(), message.getMessageType()));
        return nullptr;
    }
    // A single facility takes every message without looking at the header.
    if (facilities.size() == 1) return facilities.front();
    const HL7Segment* header = message.findSegment("MSH", 0);
    // MSH fields 5 and 6 are each compared with the facility's name and application name; the
    // first match in configuration order wins, and a missing MSH gives empty texts.
    const std::string application = header != nullptr ? header->getFieldString(5) : std::string();
    const std::string facilityName = header != nullptr ? header->getFieldString(6) : std::string();
    for (const Config::HL7Facility* facility : facilities) {
        if (application == facility->getName() || application == facility->getAppName() ||
            facilityName == facility->getName() || facilityName == facility->getAppName()) {
            stdext::getLog().debug(fmt::format("<{}> OUTGOING MESSAGE ({}): valid facility detected",
                                               message.getControlID(), message.getMessageType()));
            return facility;
        }
    }
    // Sending it where an earlier message went would hand one partner's
    // patient data to another.
    stdext::getLog().error(
        fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: no configured facility matches the receiver {}; "
                    "the message is not sent",
                    message.getControlID(), message.getMessageType(), queueId(), message.getReceiver()));
    return nullptr;
}

void HL7MessageCache::startThreadedSending(std::vector<Prepared> run, const Config::HL7Facility& facility) {
    // Prunes finished threads so the list does not grow with every run.
    sendingThreads_.removeFinished();
    // std::function needs a copyable body; the thread is the context's only user.
    auto context = std::make_shared<SendingContext>();
    context->queueId = queueId();
    context->run = std::move(run);
    // Values are copied, not referenced, so the thread needs nothing from the configuration.
    context->facility = facility.getName();
    context->host = facility.getHost();
    context->port = facility.getPort();
    context->timeoutMs = settings_.timeoutMs;
    auto thread = std::make_unique<platform::Thread>();
    // The lambda holds the shared context, which lives as long as the thread's body holds it.
    if (!thread->start("hl7-send", [context] { sendingThreadProc(*context); })) {
        stdext::getLog().error(fmt::format(
            "[] OUTGOING MESSAGE (): Message Queue-{}: failed to start threaded sending (internal error)", queueId()));
        // Without a thread nothing was sent, so every message of the run is reported NotDelivered.
        for (const Prepared& prepared : context->run) report(prepared.done, HL7Delivery::NotDelivered);
        return;
    }
    for (const Prepared& prepared : context->run) {
        stdext::getLog().debug(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: started threaded sending",
                                           prepared.message->getControlID(), prepared.message->getMessageType(),
                                           queueId()));
    }
    // Only a started thread is listed, so the list joins only threads that run.
    sendingThreads_.add(std::move(thread));
}

void HL7MessageCache::sendingThreadProc(SendingContext& context) {
    std::size_t next = 0;
    try {
        for (; next < context.run.size(); ++next) {
            const HL7Message& message = *context.run[next].message;
            // A new client and connection for each message, closed right after its answer.
            HL7SocketClient client;
            const OFCondition connected = client.Connect(context.host, context.port, context.timeoutMs);
            if (connected.bad()) {
                stdext::getLog().error(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: failed to connect to {}:{} ({})",
                                message.getControlID(), message.getMessageType(), context.queueId, context.host,
                                context.port, connected.text()));
                // break leaves next on the current message, so it and every one behind it are
                // reported NotDelivered below.
                break;
            }
            // The client logs a failed send itself (no answer, a negative one).
            HL7Message response(HL7_VERSION_2_3_1);
            const OFCondition sent = client.Send(message, response);
            client.Close();
            // A failed send also ends the run and leaves this message to the NotDelivered reports
            // below.
            if (sent.bad()) break;
            std::string refusal;
            const HL7Delivery outcome = deliveryOf(response, refusal);
            // An answer without a table code stops the run just as a failed send does.
            if (outcome == HL7Delivery::NotDelivered) {
                const HL7Segment* acknowledgement = response.findSegment("MSA", 0);
                stdext::getLog().error(fmt::format(
                    "<{}> OUTGOING MESSAGE ({}): Message Queue-{}: the answer of the facility {} holds no "
                    "acknowledgement code (MSA-1 {})",
                    message.getControlID(), message.getMessageType(), context.queueId, context.facility,
                    stdext::excerpt(acknowledgement != nullptr ? acknowledgement->getFieldString(1) : std::string())));
                break;
            }
            // A refusal is the partner's last word on this message: the ones
            // behind it go on.
            if (outcome == HL7Delivery::Refused) {
                stdext::getLog().error(fmt::format(
                    "<{}> OUTGOING MESSAGE ({}): Message Queue-{}: the facility {} refused the message ({})",
                    message.getControlID(), message.getMessageType(), context.queueId, context.facility, refusal));
                report(context.run[next].done, HL7Delivery::Refused);
                // continue still advances next, so the refused message is not reported again
                // below.
                continue;
            }
            report(context.run[next].done, HL7Delivery::Delivered);
        }
    } catch (const std::exception& e) {
        // An exception leaves next on the message being handled, so it and the rest get
        // NotDelivered; a run of three whose second is refused and whose third cannot connect
        // reports Delivered, Refused, NotDelivered.
        stdext::getLog().error(fmt::format("Unhandled exception in HL7MessageCache::sendingThreadProc: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in HL7MessageCache::sendingThreadProc");
    }
    // The first not delivered holds back the ones behind it.
    for (; next < context.run.size(); ++next) report(context.run[next].done, HL7Delivery::NotDelivered);
}

std::optional<std::string> HL7MessageCache::fileStemFor(const HL7Message& message, std::string& refused) {
    const HL7Segment* msa = message.findSegment("MSA", 0);
    std::string stem;
    for (std::string part :
         {message.getMessageType(), message.getControlID(), msa != nullptr ? msa->getFieldString(1) : std::string()}) {
        // A part of exactly "." or ".." refuses the whole name; in other parts '/' and NUL become
        // '_'.
        if (part == "." || part == "..") {
            refused = part;
            return std::nullopt;
        }
        std::replace(part.begin(), part.end(), '/', '_');
        std::replace(part.begin(), part.end(), '\0', '_');
        // No separator goes before the first text: "ACK", "MSG7" and "AA" give "ACK_MSG7_AA",
        // while an empty type with "MSG7" and "AA" gives "MSG7_AA".
        if (!stem.empty()) stem += '_';
        stem += part;
    }
    return stem;
}

HL7MessageCache::FileResult HL7MessageCache::writeToDirectory(const HL7Message& message,
                                                              const Config::HL7Facility& facility) const {
    const std::string text = message.toString();
    // An empty serialization is reported as Empty before any name is made or file written.
    if (text.empty()) return FileResult::Empty;
    stdext::Log& log = stdext::getLog();
    const std::string controlId = message.getControlID();
    const std::string messageType = message.getMessageType();
    std::string refused;
    const std::optional<std::string> name = fileStemFor(message, refused);
    if (!name) {
        log.error(
            fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: refusing the file name part '{}'; the "
                        "message is not saved",
                        controlId, messageType, queueId(), refused));
        return FileResult::Refused;
    }
    const platform::ConfiguredFolder::Written written =
        answerFolders_.write(facility, HL7AnswerFolders::Kind::ApplicationAcknowledgement, *name, text);
    // Each folder the write had to make again is logged as a warning before the result is checked.
    for (const fs::path& made : written.opening.made) {
        log.warning(
            fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: the folder {} was missing; it is made "
                        "again",
                        controlId, messageType, queueId(), made.string()));
    }
    // Failed lets deliverToFile keep the message for another try.
    if (!written.written()) {
        log.error(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: cannot write '{}': {}", controlId,
                              messageType, queueId(), written.file.string(), written.failure()));
        return FileResult::Failed;
    }
    return FileResult::Saved;
}
