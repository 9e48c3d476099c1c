#include "intake/hl7/wlHL7MessageQueue.h"

#include "config/WellKnownPaths.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/wlHL7OrderProcessor.h"
#include "platform/LastError.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The thread message ids of the worker's queue.
constexpr std::uint32_t IncomingMessage = 0x400;  // WM_USER
constexpr std::uint32_t OutgoingMessage = 0x401;  // WM_USER + 1

// Holds the responses a handling posts until its transaction has ended, on
// every way out.
class HoldResponses {
public:
    HoldResponses(std::atomic<bool>& hold, std::vector<std::unique_ptr<HL7Message>>& held) : hold_(hold), held_(held) {
        held_.clear();
        hold_.store(true);
    }
    ~HoldResponses() {
        hold_.store(false);
        held_.clear();
    }
    HoldResponses(const HoldResponses&) = delete;
    HoldResponses& operator=(const HoldResponses&) = delete;

    // The held responses; the handling was committed.
    std::vector<std::unique_ptr<HL7Message>> release() {
        hold_.store(false);
        return std::exchange(held_, {});
    }

private:
    std::atomic<bool>& hold_;
    std::vector<std::unique_ptr<HL7Message>>& held_;
};

// What makes two responses answers to one message: their type, the control
// ID they answer (MSA-2) and their receiver (MSH-5, MSH-6).
using AnswerKey = std::array<std::string, 4>;

AnswerKey answerKey(const HL7Message& message) {
    const HL7Segment* header = message.findSegment("MSH", 0);
    const HL7Segment* acknowledgement = message.findSegment("MSA", 0);
    return {message.getMessageType(), acknowledgement != nullptr ? acknowledgement->getFieldString(2) : std::string(),
            header != nullptr ? header->getFieldString(5) : std::string(),
            header != nullptr ? header->getFieldString(6) : std::string()};
}

}  // namespace

// An outgoing message and its outbox entry (none when it could not be kept).
struct wlHL7MessageQueue::OutgoingEntry {
    std::unique_ptr<HL7Message> message;
    std::optional<HL7Inbox::Entry> kept;
};

struct wlHL7MessageQueue::KeptAnswer {
    std::uint64_t answers = 0;  // the number of the inbox entry it may answer
    AnswerKey key;
    std::string controlId;
};

wlHL7MessageQueue::wlHL7MessageQueue()
    : wlHL7MessageQueue(getDataDirectory() / "hl7-inbox", HL7DeliverySettings::fromProcess()) {}

wlHL7MessageQueue::wlHL7MessageQueue(IOrderProcessorFactory& factory, std::filesystem::path inboxFolder,
                                     HL7DeliverySettings delivery)
    : wlHL7MessageQueue(std::move(inboxFolder), std::move(delivery)) {
    factory_ = &factory;
}

wlHL7MessageQueue::wlHL7MessageQueue(std::filesystem::path inboxFolder, HL7DeliverySettings delivery)
    // The queue has no thread yet: the sending texts print 0.
    : HL7MessageCache(0, std::move(delivery)), inbox_(inboxFolder), outbox_(inboxFolder.parent_path() / "hl7-outbox") {
    stdext::getLog().debug(fmt::format("Message Queue-{}: Message queue created", 0));
}

wlHL7MessageQueue::~wlHL7MessageQueue() {
    // The worker first: once it has ended, nothing starts another sending
    // thread. The running ones report to the outbox, which must outlive them.
    stop(platform::Infinite);
    waitForDeliveries();
}

void wlHL7MessageQueue::setStorageRetry(std::chrono::milliseconds first, std::chrono::milliseconds limit) {
    firstRetry_ = std::max(first, std::chrono::milliseconds(0));
    retryLimit_ = std::max(limit, firstRetry_);
}

bool wlHL7MessageQueue::addIncoming(const HL7Message& message) {
    stdext::Log& log = stdext::getLog();
    std::unique_ptr<HL7Message> copy;
    try {
        copy = std::make_unique<HL7Message>(message);
    } catch (const std::bad_alloc&) {
        log.error(fmt::format("INCOMING MESSAGE: Message Queue-{}: Memory exhausted", threadId()));
        return false;
    }
    const std::string controlId = copy->getControlID();
    const std::string messageType = copy->getMessageType();
    auto failed = [&](const std::string& why) {
        log.error(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Failed to add incoming message{}",
                              controlId, messageType, threadId(), why));
        return false;
    };
    // Nothing is stored for a worker that does not run.
    if (!started_.load()) return failed("");
    std::string error;
    const std::optional<HL7Inbox::Entry> entry = inbox_.store(copy->toString(), error);
    if (!entry) return failed(fmt::format(" ({})", error));
    sync(SyncPoint::Stored, controlId);
    platform::ThreadMessage posted{
        IncomingMessage, std::make_unique<platform::BoxedPayload<Incoming>>(Incoming{std::move(copy), *entry, false})};
    if (!queue_.tryPost(posted)) {
        // The sender hears "not accepted", so the stored copy must not come
        // back at the next start.
        if (!inbox_.remove(*entry, error)) log.error(error);
        return failed("");
    }
    return true;
}

bool wlHL7MessageQueue::addOutgoing(const HL7Message& message) {
    std::unique_ptr<HL7Message> copy;
    try {
        copy = std::make_unique<HL7Message>(message);
    } catch (const std::bad_alloc&) {
        stdext::getLog().error(fmt::format("OUTGOING MESSAGE: Message Queue-{}: Memory exhausted", threadId()));
        return false;
    }
    if (holdResponses_.load() && platform::currentThreadId() == worker_.id()) {
        // A response of a handling whose commit is still to come.
        heldResponses_.push_back(std::move(copy));
        return true;
    }
    std::vector<std::unique_ptr<HL7Message>> one;
    one.push_back(std::move(copy));
    return keepAndPost(std::move(one));
}

bool wlHL7MessageQueue::keepAndPost(std::vector<std::unique_ptr<HL7Message>> messages) {
    if (messages.empty()) return true;
    stdext::Log& log = stdext::getLog();
    std::vector<std::pair<std::string, std::string>> names;  // control ID and type of each
    std::vector<std::string> texts;
    for (const std::unique_ptr<HL7Message>& message : messages) {
        names.emplace_back(message->getControlID(), message->getMessageType());
        texts.push_back(message->toString());
    }
    auto eachFailed = [&](const char* after) {
        for (const auto& [controlId, messageType] : names) {
            log.error(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: Failed to add outgoing message{}",
                                  controlId, messageType, threadId(), after));
        }
        return false;
    };
    // Nothing is kept for a worker that does not run.
    if (!started_.load()) return eachFailed("");
    std::string error;
    const std::optional<std::vector<HL7Inbox::Entry>> kept =
        outbox_.storeAll(std::vector<std::string_view>(texts.begin(), texts.end()), error);
    if (!kept) {
        for (const auto& [controlId, messageType] : names) {
            log.error(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; the message is sent without "
                            "being kept",
                            controlId, messageType, threadId(), error));
        }
    }
    std::vector<OutgoingEntry> outgoing;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        outgoing.push_back(OutgoingEntry{std::move(messages[i]), kept ? std::optional((*kept)[i]) : std::nullopt});
    }
    platform::ThreadMessage posted{
        OutgoingMessage, std::make_unique<platform::BoxedPayload<std::vector<OutgoingEntry>>>(std::move(outgoing))};
    if (queue_.tryPost(posted)) return true;
    return eachFailed(kept ? "; it stays in the HL7 outbox for the next start" : "");
}

bool wlHL7MessageQueue::start() {
    stdext::Log& log = stdext::getLog();
    if (worker_.joinable()) {
        log.error(fmt::format("Message Queue-{}: the message queue runs already", threadId()));
        return false;
    }
    // Deliveries of an earlier run of this queue end first: what they still
    // keep in the outbox is not sent twice.
    waitForDeliveries();
    std::string error;
    const std::optional<std::vector<HL7Inbox::Entry>> waiting = inbox_.open(error);
    if (!waiting) {
        log.error(fmt::format("Message Queue-0: cannot open the HL7 inbox: {}", error));
        return false;
    }
    const std::optional<std::vector<HL7Inbox::Entry>> unsent = outbox_.open(error);
    if (!unsent) {
        log.error(fmt::format("Message Queue-0: cannot open the HL7 outbox: {}", error));
        return false;
    }
    quitCount_.store(0);
    stopping_.store(false);
    leaveIncoming_.store(false);
    wake_.reset();
    lockWaitStop_ = std::stop_source();
    nextRetry_ = firstRetry_;
    pending_.clear();
    if (!worker_.start("hl7-queue", [this] { mainThreadProc(); })) {
        log.error(fmt::format("Message Queue-0: cannot start the message queue thread: {}",
                              platform::errorText(platform::getLastError())));
        return false;
    }
    startup_.wait();

    // What an earlier run left goes first, before anything new can arrive:
    // the answers it owed, then the messages it accepted.
    std::vector<OutgoingEntry> resent;
    for (const HL7Inbox::Entry& entry : *unsent) {
        std::string text;
        auto message = std::make_unique<HL7Message>(HL7_VERSION_2_3_1);
        if (!outbox_.read(entry, text, error)) {
            // Its file may come readable again (permissions): it stays.
            log.error(fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: {}", threadId(), error));
            continue;
        }
        const OFCondition parsed = message->parse(text);
        if (parsed.bad() || message->findSegment("MSH", 0) == nullptr) {
            if (const std::optional<std::filesystem::path> moved = outbox_.moveToFailed(entry, error)) {
                log.error(
                    fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: the kept message cannot be read ({}); "
                                "moved to {} and not sent",
                                threadId(), parsed.text(), moved->string()));
            } else {
                log.error(fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: {}", threadId(), error));
            }
            continue;
        }
        resent.push_back(OutgoingEntry{std::move(message), entry});
    }
    rememberKeptAnswers(resent, *waiting);
    if (!resent.empty()) {
        log.info(fmt::format("Message Queue-{}: {} message(s) left in the HL7 outbox are sent first", threadId(),
                             resent.size()));
        // Cannot fail: the worker runs, and only a stop ends it.
        (void)queue_.post(platform::ThreadMessage{
            OutgoingMessage, std::make_unique<platform::BoxedPayload<std::vector<OutgoingEntry>>>(std::move(resent))});
    }

    std::vector<Incoming> replayed;
    for (const HL7Inbox::Entry& entry : *waiting) {
        if (entry.attempts < 2) {
            // Found counted or marked: its handling was interrupted, maybe by
            // itself, so it goes alone.
            replayed.push_back(Incoming{nullptr, entry, entry.attempts > 0 || entry.grouped});
            continue;
        }
        std::string text;
        HL7Message header;
        if (inbox_.read(entry, text, error)) (void)header.parse(text);
        giveUp(entry, header.getControlID(), header.getMessageType(),
               "the handling of this message was interrupted twice");
    }
    if (!replayed.empty()) {
        log.info(fmt::format("Message Queue-{}: {} message(s) left in the HL7 inbox are handled first", threadId(),
                             replayed.size()));
        // All at once, so that they are grouped as they would have been.
        (void)queue_.post(platform::ThreadMessage{
            IncomingMessage, std::make_unique<platform::BoxedPayload<std::vector<Incoming>>>(std::move(replayed))});
    }
    return true;
}

bool wlHL7MessageQueue::stop(std::uint32_t timeoutMs, Backlog backlog) {
    if (!worker_.joinable()) return true;
    if (backlog == Backlog::LeaveInInbox) leaveIncoming_.store(true);
    stopping_.store(true);
    // Ends a wait for another connection's lock, and a pause after a storage
    // failure, at once.
    lockWaitStop_.request_stop();
    wake_.set();
    if (quitCount_.fetch_add(1) == 0) (void)queue_.postQuit();
    if (!worker_.waitFor(timeoutMs)) return false;
    worker_.join();
    return true;
}

void wlHL7MessageQueue::mainThreadProc() {
    stdext::Log& log = stdext::getLog();
    const pid_t id = platform::currentThreadId();
    queue_.open();
    started_.store(true);
    try {
        log.debug(fmt::format("Message Queue-{}: Message queue initialized", id));
    } catch (...) {
        // Nothing may keep start() from being told that the worker runs.
    }
    startup_.set();

    for (;;) {
        try {
            platform::ThreadMessage message;
            if (!queue_.get(message)) break;
            dispatch(message);
        } catch (const std::exception& e) {
            log.error(fmt::format("Unhandled exception in wlHL7MessageQueue::mainThreadProc: {}", e.what()));
        } catch (...) {
            log.error("Unhandled exception in wlHL7MessageQueue::mainThreadProc");
        }
    }

    // Posts that came after the quit request: outgoing messages are still
    // delivered (most are responses to messages handled before it), incoming
    // ones stay in the inbox for the next start.
    started_.store(false);
    pending_.clear();
    for (platform::ThreadMessage& message : queue_.closeAndTake()) {
        try {
            if (auto* outgoing = message.as<std::vector<OutgoingEntry>>()) {
                handleOutgoing(std::move(*outgoing));
            } else if (Incoming* incoming = message.as<Incoming>(); incoming != nullptr && incoming->message) {
                log.info(
                    fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: posted after the stop request; it "
                                "stays in the HL7 inbox for the next start",
                                incoming->message->getControlID(), incoming->message->getMessageType(), id));
            }
        } catch (const std::exception& e) {
            log.error(fmt::format("Unhandled exception in wlHL7MessageQueue::mainThreadProc: {}", e.what()));
        } catch (...) {
            log.error("Unhandled exception in wlHL7MessageQueue::mainThreadProc");
        }
    }
    dropConnection();
    log.debug(fmt::format("Message Queue-{}: Message queue cleaned up", id));
}

std::unique_ptr<wlHL7OrderProcessor> wlHL7MessageQueue::createProcessor(const std::string& controlId) {
    if (factory_ == nullptr) return nullptr;
    std::unique_ptr<wlHL7OrderProcessor> processor = factory_->createHL7OrderProcessor(controlId, connection_);
    if (connection_) {
        // A storage failure is the queue's to report, once, as the message
        // is kept and tried again: the layers below only stop.
        connection_->setStorageFailureReport(Database::wlDatasource::StorageFailureReport::ByOwner);
        connection_->setStopToken(lockWaitStop_.get_token());
    }
    return processor;
}

void wlHL7MessageQueue::dropConnection() noexcept {
    if (!connection_) return;
    try {
        (void)connection_->close();
    } catch (...) {
        // Given up either way; its destructor lets go of what is left.
    }
    connection_.reset();
}

bool wlHL7MessageQueue::takeIncoming(platform::ThreadMessage& message) {
    stdext::Log& log = stdext::getLog();
    auto take = [&](Incoming& incoming) {
        if (incoming.message) {
            log.debug(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Incoming message detected",
                                  incoming.message->getControlID(), incoming.message->getMessageType(), threadId()));
        }
        pending_.push_back(std::move(incoming));
    };
    if (Incoming* incoming = message.as<Incoming>()) {
        take(*incoming);
        return true;
    }
    if (auto* replayed = message.as<std::vector<Incoming>>()) {
        for (Incoming& incoming : *replayed) take(incoming);
        return true;
    }
    return false;
}

void wlHL7MessageQueue::dispatch(platform::ThreadMessage& message) {
    stdext::Log& log = stdext::getLog();
    switch (message.id) {
        case IncomingMessage:
            if (!takeIncoming(message)) break;
            handlePending();
            return;
        case OutgoingMessage: {
            auto* outgoing = message.as<std::vector<OutgoingEntry>>();
            if (outgoing == nullptr) break;
            handleOutgoing(std::move(*outgoing));
            return;
        }
        default:
            log.warning(fmt::format(
                "<> UNKNOWN MESSAGE (): Message Queue-{}: Unknown message detected in message queue (discard)",
                threadId()));
            return;
    }
    log.error(fmt::format("[] INCOMING MESSAGE: Message Queue-{}: Empty message (discard)", threadId()));
}

void wlHL7MessageQueue::handlePending() {
    while (!pending_.empty()) {
        if (leaveIncoming_.load()) {
            for (const Incoming& incoming : pending_) leaveInInbox(incoming);
            pending_.clear();
            return;
        }
        // The incoming messages waiting right behind (nothing else is passed
        // over) join the ones at hand.
        platform::ThreadMessage next;
        while (pending_.size() < MaxMessagesPerCommit && queue_.tryGetIf(IncomingMessage, next)) {
            (void)takeIncoming(next);
        }
        readTexts(MaxMessagesPerCommit);
        if (pending_.empty()) return;

        const std::size_t count = runLength();
        Result result = count == 1 ? handleIncoming(pending_.front()) : handleTogether(count);
        if (result == Result::FirstOnly) {
            // The worker ends after the first message of the group: the
            // message it was handling when the stop came.
            result = handleIncoming(pending_.front());
            if (result == Result::Done) pending_.pop_front();
            continue;
        }
        switch (result) {
            case Result::Done:
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
                nextRetry_ = firstRetry_;
                break;
            case Result::OneByOne:
                for (std::size_t i = 0; i < count; ++i) pending_[i].alone = true;
                break;
            case Result::NotStored:
            case Result::FirstOnly:
                break;
        }
    }
}

std::size_t wlHL7MessageQueue::runLength() const {
    // The first message after a start (or after the connection was dropped)
    // opens the connection on its own, where a failure is that message's.
    if (pending_.front().alone || !connection_ || !connection_->isOpen()) return 1;
    std::size_t count = 1;
    while (count < pending_.size() && count < MaxMessagesPerCommit && !pending_[count].alone) ++count;
    return count;
}

void wlHL7MessageQueue::readTexts(std::size_t count) {
    for (std::size_t i = 0; i < pending_.size() && i < count;) {
        Incoming& incoming = pending_[i];
        if (!incoming.message) {
            incoming.message = readStored(incoming.entry);
            if (!incoming.message) {
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            stdext::getLog().debug(
                fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Incoming message detected",
                            incoming.message->getControlID(), incoming.message->getMessageType(), threadId()));
        }
        ++i;
    }
}

void wlHL7MessageQueue::leaveInInbox(const Incoming& incoming) {
    const std::string where = inbox_.pathOf(incoming.entry).string();
    if (incoming.message) {
        stdext::getLog().info(fmt::format(
            "<{}> INCOMING MESSAGE ({}): Message Queue-{}: the queue stops; the message stays in the HL7 inbox "
            "for the next start ({})",
            incoming.message->getControlID(), incoming.message->getMessageType(), threadId(), where));
    } else {
        stdext::getLog().info(fmt::format(
            "[] INCOMING MESSAGE: Message Queue-{}: the queue stops; the message stays in the HL7 inbox for the "
            "next start ({})",
            threadId(), where));
    }
}

std::string wlHL7MessageQueue::storageFailureText(const OFCondition& result) const {
    if (connection_) {
        if (const auto& failure = connection_->storageFailure()) return failure->text;
        if (!connection_->lastErrorText().empty()) return connection_->lastErrorText();
    }
    return result.text();
}

bool wlHL7MessageQueue::pauseAfterStorageFailure(const std::string& why) {
    stdext::Log& log = stdext::getLog();
    const std::size_t waiting = pending_.size() + queue_.count(IncomingMessage);
    if (stopping_.load()) {
        log.warning(
            fmt::format("Message Queue-{}: the database cannot store the incoming messages now ({}); the "
                        "queue stops, and {} message(s) wait in the HL7 inbox for the next start",
                        threadId(), why, waiting));
        return false;
    }
    log.warning(
        fmt::format("Message Queue-{}: the database cannot store the incoming messages now ({}); {} "
                    "message(s) wait in the HL7 inbox; trying again in {:g} s",
                    threadId(), why, waiting, static_cast<double>(nextRetry_.count()) / 1000));
    // What waits at the front to be sent (the answers of messages stored
    // before) need not wait for the database.
    platform::ThreadMessage next;
    while (queue_.tryGetIf(OutgoingMessage, next)) {
        if (auto* outgoing = next.as<std::vector<OutgoingEntry>>()) handleOutgoing(std::move(*outgoing));
    }
    sync(SyncPoint::NotStored, pending_.empty() ? std::string() : pending_.front().message->getControlID());
    // A stop sets wake_ after stopping_: a wait that begins after the stop
    // returns at once.
    (void)wake_.wait(static_cast<std::uint32_t>(nextRetry_.count()));
    if (stopping_.load()) return false;
    nextRetry_ = std::min(nextRetry_ * 2, retryLimit_);
    return true;
}

wlHL7MessageQueue::Result wlHL7MessageQueue::handleTogether(std::size_t count) {
    stdext::Log& log = stdext::getLog();
    struct Handling {
        Incoming& incoming;
        std::string controlId;
        std::string messageType;
        std::unique_ptr<wlHL7OrderProcessor> processor;
        bool threw = false;
    };
    std::vector<Handling> handlings;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            Incoming& incoming = pending_[i];
            Handling handling{incoming, incoming.message->getControlID(), incoming.message->getMessageType(), nullptr};
            handling.processor = createProcessor(handling.controlId);
            // Each on its own then says why.
            if (!handling.processor) return Result::OneByOne;
            handlings.push_back(std::move(handling));
        }
    } catch (...) {
        return Result::OneByOne;
    }
    sync(SyncPoint::GroupFormed, handlings.front().controlId);
    if (leaveIncoming_.load()) return Result::FirstOnly;
    try {
        // Follows a worklist.db replaced since the last message; the first
        // message on its own meets a failure to open.
        if (connection_->open(false).bad()) {
            dropConnection();
            return Result::OneByOne;
        }
    } catch (...) {
        dropConnection();
        return Result::OneByOne;
    }

    // Marked, not counted: a crash in the group makes each of them go alone
    // at the next start, and condemns none of them.
    for (Handling& handling : handlings) {
        std::string error;
        if (!inbox_.markGrouped(handling.incoming.entry, error)) {
            log.error(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}", handling.controlId,
                                  handling.messageType, threadId(), error));
        }
    }

    connection_->clearStorageFailure();
    HoldResponses hold(holdResponses_, heldResponses_);
    bool anyThrew = false;
    OFCondition result = EC_Normal;
    try {
        result = connection_->runTransaction([&] {
            for (Handling& handling : handlings) {
                try {
                    const OFCondition own = connection_->runTransaction([&] {
                        sync(SyncPoint::Processing, handling.controlId);
                        handling.processor->setResponseQueue(this);
                        if (handling.processor->process(*handling.incoming.message) ==
                            wlHL7OrderProcessor::Outcome::NotStored) {
                            return stdext::makeCondition(handling.processor->storageFailure());
                        }
                        return OFCondition(EC_Normal);
                    });
                    // A storage failure, or the savepoint itself failed: the
                    // group cannot be trusted, and nothing of it stays.
                    if (own.bad()) return own;
                } catch (const Database::StorageFailureError& e) {
                    // The savepoint's own statements met it.
                    return stdext::makeCondition(e.what());
                } catch (...) {
                    // Its savepoint is rolled back; the others stand.
                    logHandlingException();
                    handling.threw = anyThrew = true;
                }
            }
            return OFCondition(EC_Normal);
        });
    } catch (...) {
        result = EC_IllegalParameter;
    }
    if (result.bad()) {
        const bool storage = connection_->storageFailure().has_value();
        const std::string why = storageFailureText(result);
        handlings.clear();
        dropConnection();
        if (storage) {
            // The messages stay in the inbox, unanswered, and are tried
            // again; the pause's warning says so.
            if (!pauseAfterStorageFailure(why)) leaveIncoming_.store(true);
            return Result::NotStored;
        }
        log.warning(
            fmt::format("Message Queue-{}: {} waiting messages could not be stored together ({}); each is "
                        "handled on its own",
                        threadId(), count, why));
        return Result::OneByOne;
    }

    postHeldResponses(hold.release());
    for (Handling& handling : handlings) {
        if (handling.threw) {
            giveUp(handling.incoming.entry, handling.controlId, handling.messageType, "its handling failed");
        } else {
            removeHandled(handling.incoming.entry, handling.controlId, handling.messageType);
        }
    }
    if (anyThrew) dropConnection();
    return Result::Done;
}

wlHL7MessageQueue::Result wlHL7MessageQueue::handleIncoming(Incoming& incoming) {
    stdext::Log& log = stdext::getLog();
    const HL7Message& message = *incoming.message;
    const std::string controlId = message.getControlID();
    const std::string messageType = message.getMessageType();
    try {
        std::unique_ptr<wlHL7OrderProcessor> processor = createProcessor(controlId);
        if (!processor) {
            // Not the message's fault: it stays in the inbox for the next
            // start, and the worker goes on with the next message.
            log.error(
                fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Failed to handle message (no provider)",
                            controlId, messageType, threadId()));
            return Result::Done;
        }
        connection_->clearStorageFailure();
        // Follows a worklist.db replaced since the last message.
        OFCondition result = connection_->open(false);
        bool counted = false;
        if (result.good()) {
            // Counted before the handling begins: a message that takes the
            // process down with it is not handled a third time.
            countAttempt(incoming.entry, controlId, messageType);
            counted = true;
            HoldResponses hold(holdResponses_, heldResponses_);
            result = connection_->runTransaction([&] {
                sync(SyncPoint::Processing, controlId);
                processor->setResponseQueue(this);
                if (processor->process(message) == wlHL7OrderProcessor::Outcome::NotStored) {
                    return stdext::makeCondition(processor->storageFailure());
                }
                return OFCondition(EC_Normal);
            });
            if (result.good()) {
                postHeldResponses(hold.release());
                removeHandled(incoming.entry, controlId, messageType);
                return Result::Done;
            }
        }
        // Whatever kept this transaction from its commit is no fault of the
        // message: it is tried again, and this was no interruption.
        const std::string why = storageFailureText(result);
        processor.reset();
        dropConnection();
        std::string error;
        if (counted && !inbox_.withdrawAttempt(incoming.entry, error)) {
            log.error(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType,
                                  threadId(), error));
        }
        if (!pauseAfterStorageFailure(why)) leaveIncoming_.store(true);
        return Result::NotStored;
    } catch (...) {
        logHandlingException();
        dropConnection();
        giveUp(incoming.entry, controlId, messageType, "its handling failed");
        return Result::Done;
    }
}

void wlHL7MessageQueue::postHeldResponses(std::vector<std::unique_ptr<HL7Message>> responses) {
    answerAsBefore(responses);
    // Kept with one folder sync, and delivered in their order.
    (void)keepAndPost(std::move(responses));
    sync(SyncPoint::Kept, pending_.empty() ? std::string() : pending_.front().message->getControlID());
}

void wlHL7MessageQueue::rememberKeptAnswers(const std::vector<OutgoingEntry>& kept,
                                            const std::vector<HL7Inbox::Entry>& waiting) {
    std::vector<KeptAnswer> remembered;
    for (const HL7Inbox::Entry& entry : waiting) {
        // A message never begun was never committed, and one begun twice is
        // given up.
        if (entry.attempts > 1 || (entry.attempts == 0 && !entry.grouped)) continue;
        std::string text;
        std::string error;
        HL7Message header;
        // One that cannot be read is reported when its turn comes.
        if (!inbox_.read(entry, text, error) || header.parse(text).bad()) continue;
        const std::string controlId = header.getControlID();
        for (const OutgoingEntry& outgoing : kept) {
            const HL7Segment* acknowledgement = outgoing.message->findSegment("MSA", 0);
            if (acknowledgement == nullptr || acknowledgement->getFieldString(2) != controlId) continue;
            remembered.push_back(
                KeptAnswer{entry.number, answerKey(*outgoing.message), outgoing.message->getControlID()});
        }
    }
    const std::lock_guard lock(keptAnswersMutex_);
    keptAnswers_ = std::move(remembered);
}

void wlHL7MessageQueue::answerAsBefore(const std::vector<std::unique_ptr<HL7Message>>& responses) {
    const std::lock_guard lock(keptAnswersMutex_);
    // The responses are those of the handling of the first waiting message
    // (a message handled again after an interruption is handled alone).
    if (keptAnswers_.empty() || pending_.empty()) return;
    const std::uint64_t number = pending_.front().entry.number;
    for (const std::unique_ptr<HL7Message>& response : responses) {
        const AnswerKey key = answerKey(*response);
        // The oldest first: the response of the first handling.
        const auto kept = std::find_if(keptAnswers_.begin(), keptAnswers_.end(), [&](const KeptAnswer& answer) {
            return answer.answers == number && answer.key == key;
        });
        HL7Segment* header = response->findSegment("MSH", 0);
        if (kept == keptAnswers_.end() || header == nullptr) continue;
        stdext::getLog().info(
            fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: the message {} is handled again after an "
                        "interruption; its response keeps the control ID of the response kept before (not {})",
                        kept->controlId, response->getMessageType(), threadId(), key[1], response->getControlID()));
        (void)header->setFieldValue(10, kept->controlId);
        keptAnswers_.erase(kept);
    }
}

void wlHL7MessageQueue::countAttempt(HL7Inbox::Entry& entry, const std::string& controlId,
                                     const std::string& messageType) {
    std::string error;
    if (!inbox_.beginAttempt(entry, error)) {
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType, threadId(), error));
    }
}

void wlHL7MessageQueue::removeHandled(const HL7Inbox::Entry& entry, const std::string& controlId,
                                      const std::string& messageType) {
    std::string error;
    if (!inbox_.remove(entry, error)) {
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}; the message is handled again at the "
                        "next start",
                        controlId, messageType, threadId(), error));
    }
}

void wlHL7MessageQueue::logHandlingException() {
    try {
        throw;
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::handleIncoming: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in wlHL7MessageQueue::handleIncoming");
    }
}

void wlHL7MessageQueue::handleOutgoing(std::vector<OutgoingEntry> messages) {
    try {
        std::vector<HL7MessageCache::Outgoing> sending;
        for (OutgoingEntry& outgoing : messages) {
            if (!outgoing.message) continue;
            const std::string controlId = outgoing.message->getControlID();
            const std::string messageType = outgoing.message->getMessageType();
            stdext::getLog().debug(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: Outgoing message detected", controlId,
                            messageType, threadId()));
            stdext::getLog().debug(fmt::format("<{}> OUTGOING MESSAGE ({}): dump response:\n{}", controlId, messageType,
                                               outgoing.message->toString()));
            HL7DeliveryDone done;
            if (outgoing.kept) {
                done = [this, entry = *outgoing.kept, controlId, messageType](HL7Delivery result) {
                    delivered(entry, controlId, messageType, result);
                };
            }
            sending.push_back(HL7MessageCache::Outgoing{std::move(outgoing.message), std::move(done)});
        }
        sendInOrder(std::move(sending));
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::handleOutgoing: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in wlHL7MessageQueue::handleOutgoing");
    }
}

void wlHL7MessageQueue::delivered(const HL7Inbox::Entry& entry, const std::string& controlId,
                                  const std::string& messageType, HL7Delivery result) {
    stdext::Log& log = stdext::getLog();
    std::string error;
    switch (result) {
        case HL7Delivery::Delivered:
            if (!outbox_.remove(entry, error)) {
                log.error(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; the message is sent again "
                                "at the next start",
                                controlId, messageType, threadId(), error));
            }
            return;
        case HL7Delivery::NotDelivered:
            log.warning(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: not delivered; it stays in the "
                            "HL7 outbox ({}) and is sent again at the next start",
                            controlId, messageType, threadId(), outbox_.pathOf(entry).string()));
            return;
        case HL7Delivery::Undeliverable:
        case HL7Delivery::Refused:
            if (const std::optional<std::filesystem::path> moved = outbox_.moveToFailed(entry, error)) {
                log.error(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; moved to {} and not sent again",
                                controlId, messageType, threadId(),
                                result == HL7Delivery::Refused ? "the partner refused the message"
                                                               : "the message cannot be delivered",
                                moved->string()));
            } else {
                log.error(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType,
                                      threadId(), error));
            }
            return;
    }
}

std::unique_ptr<HL7Message> wlHL7MessageQueue::readStored(const HL7Inbox::Entry& entry) {
    std::string text;
    std::string error;
    if (!inbox_.read(entry, text, error)) {
        // Its file may come readable again (permissions): it stays.
        stdext::getLog().error(fmt::format("[] INCOMING MESSAGE: Message Queue-{}: {}", threadId(), error));
        return nullptr;
    }
    auto message = std::make_unique<HL7Message>(HL7_VERSION_2_3_1);
    const OFCondition parsed = message->parse(text);
    if (parsed.bad() || message->findSegment("MSH", 0) == nullptr) {
        giveUp(entry, message->getControlID(), message->getMessageType(),
               fmt::format("the stored message cannot be read ({})", parsed.text()));
        return nullptr;
    }
    return message;
}

void wlHL7MessageQueue::giveUp(const HL7Inbox::Entry& entry, const std::string& controlId,
                               const std::string& messageType, const std::string& why) {
    std::string error;
    if (const std::optional<std::filesystem::path> moved = inbox_.moveToFailed(entry, error)) {
        stdext::getLog().error(
            fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}; moved to {} and not "
                        "handled again",
                        controlId, messageType, threadId(), why, moved->string()));
    } else {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}; {}", controlId,
                                           messageType, threadId(), why, error));
    }
}
