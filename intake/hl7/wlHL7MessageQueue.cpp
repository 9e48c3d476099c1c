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

// What runLogged leaves to its caller by default: nothing.
struct NothingLeft {};

// Runs step. What it throws is logged as "Unhandled exception in
// wlHL7MessageQueue::<function>: <what>" (without ": <what>" for what is no
// std::exception) and told by false; only an exception of type Left, when
// given, goes on to the caller.
template <typename Left = NothingLeft, typename Step>
bool runLogged(std::string_view function, Step&& step) {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const Left&) {
        throw;
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::{}: {}", function, e.what()));
    } catch (...) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::{}", function));
    }
    return false;
}

}  // namespace

struct wlHL7MessageQueue::Handling {
    Incoming& incoming;
    std::string controlId;
    std::string messageType;
    std::unique_ptr<wlHL7OrderProcessor> processor;
    bool threw = false;
};

wlHL7MessageQueue::wlHL7MessageQueue()
    : wlHL7MessageQueue(getDataDirectory() / "hl7-inbox", HL7DeliverySettings::fromProcess()) {}

wlHL7MessageQueue::wlHL7MessageQueue(IOrderProcessorFactory& factory, std::filesystem::path inboxFolder,
                                     HL7DeliverySettings delivery)
    : wlHL7MessageQueue(std::move(inboxFolder), std::move(delivery)) {
    factory_ = &factory;
}

wlHL7MessageQueue::wlHL7MessageQueue(std::filesystem::path inboxFolder, HL7DeliverySettings delivery)
    // The worker's thread id names the queue in every text: the cache and the
    // outbox read it from the worker.
    : HL7MessageCache(std::move(delivery), &worker_),
      inbox_(inboxFolder),
      outbox_(inboxFolder.parent_path() / "hl7-outbox", worker_) {
    stdext::getLog().debug(fmt::format("Message Queue-{}: Message queue created", threadId()));
}

wlHL7MessageQueue::~wlHL7MessageQueue() {
    // The worker first: once it has ended, nothing starts another sending
    // thread. The running ones report to the outbox, which must outlive them.
    stop(platform::Infinite);
    waitForDeliveries();
}

void wlHL7MessageQueue::setStorageRetry(std::chrono::milliseconds first, std::chrono::milliseconds limit) {
    retry_ = RetryBackoff(first, limit);
}

std::unique_ptr<HL7Message> wlHL7MessageQueue::copyOf(const HL7Message& message, const char* direction) const {
    try {
        return std::make_unique<HL7Message>(message);
    } catch (const std::bad_alloc&) {
        stdext::getLog().error(fmt::format("{}: Message Queue-{}: Memory exhausted", direction, threadId()));
        return nullptr;
    }
}

bool wlHL7MessageQueue::addIncoming(const HL7Message& message) {
    stdext::Log& log = stdext::getLog();
    std::unique_ptr<HL7Message> copy = copyOf(message, "INCOMING MESSAGE");
    if (!copy) return false;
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
    std::unique_ptr<HL7Message> copy = copyOf(message, "OUTGOING MESSAGE");
    if (!copy) return false;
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
    for (const std::unique_ptr<HL7Message>& message : messages) {
        names.emplace_back(message->getControlID(), message->getMessageType());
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
    std::vector<HL7Outbox::Message> outgoing = outbox_.keep(std::move(messages));
    const bool kept = outgoing.front().kept.has_value();
    platform::ThreadMessage posted{
        OutgoingMessage,
        std::make_unique<platform::BoxedPayload<std::vector<HL7Outbox::Message>>>(std::move(outgoing))};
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
        log.error(fmt::format("Message Queue-{}: cannot open the HL7 inbox: {}", threadId(), error));
        return false;
    }
    const std::optional<std::vector<HL7Inbox::Entry>> unsent = outbox_.open(error);
    if (!unsent) {
        log.error(fmt::format("Message Queue-{}: cannot open the HL7 outbox: {}", threadId(), error));
        return false;
    }
    quitCount_.store(0);
    stopping_.store(false);
    leaveIncoming_.store(false);
    wake_.reset();
    lockWaitStop_ = std::stop_source();
    retry_.reset();
    pending_.clear();
    if (!worker_.start("hl7-queue", [this] { mainThreadProc(); })) {
        log.error(fmt::format("Message Queue-{}: cannot start the message queue thread: {}", threadId(),
                              platform::errorText(platform::getLastError())));
        return false;
    }
    startup_.wait();

    // What an earlier run left goes first, before anything new can arrive:
    // the answers it owed, then the messages it accepted.
    std::vector<HL7Outbox::Message> resent = outbox_.readLeft(*unsent);
    // Only a response left in the outbox can be one a message handled again
    // already had: with none, no message of the inbox need be read now.
    outbox_.rememberKeptAnswers(resent, resent.empty() ? std::vector<HL7Outbox::Begun>() : begunHandlings(*waiting));
    if (!resent.empty()) {
        log.info(fmt::format("Message Queue-{}: {} message(s) left in the HL7 outbox are sent first", threadId(),
                             resent.size()));
        // Cannot fail: the worker runs, and only a stop ends it.
        (void)queue_.post(platform::ThreadMessage{
            OutgoingMessage,
            std::make_unique<platform::BoxedPayload<std::vector<HL7Outbox::Message>>>(std::move(resent))});
    }

    std::vector<Incoming> replayed;
    for (const HL7Inbox::Entry& entry : *waiting) {
        if (entry.attempts < 2) {
            // Found counted or marked: its handling was interrupted, maybe by
            // itself, so it goes alone.
            replayed.push_back(Incoming{nullptr, entry, entry.attempts > 0 || entry.grouped});
            continue;
        }
        HL7Message header;
        (void)readHeader(entry, header);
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

std::vector<HL7Outbox::Begun> wlHL7MessageQueue::begunHandlings(const std::vector<HL7Inbox::Entry>& waiting) const {
    std::vector<HL7Outbox::Begun> begun;
    for (const HL7Inbox::Entry& entry : waiting) {
        // A message never begun was never committed, and one begun twice is
        // given up.
        if (entry.attempts > 1 || (entry.attempts == 0 && !entry.grouped)) continue;
        HL7Message header;
        // One that cannot be read is reported when its turn comes.
        if (readHeader(entry, header)) begun.push_back(HL7Outbox::Begun{entry.number, header.getControlID()});
    }
    return begun;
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
    const pid_t id = threadId();
    queue_.open();
    started_.store(true);
    try {
        log.debug(fmt::format("Message Queue-{}: Message queue initialized", id));
    } catch (...) {
        // Nothing may keep start() from being told that the worker runs.
    }
    startup_.set();

    for (bool quit = false; !quit;) {
        (void)runLogged("mainThreadProc", [&] {
            platform::ThreadMessage message;
            quit = !queue_.get(message);
            if (!quit) dispatch(message);
        });
    }

    // Posts that came after the quit request: outgoing messages are still
    // delivered (most are responses to messages handled before it), incoming
    // ones stay in the inbox for the next start.
    started_.store(false);
    pending_.clear();
    for (platform::ThreadMessage& message : queue_.closeAndTake()) {
        (void)runLogged("mainThreadProc", [&] {
            if (auto* outgoing = message.as<std::vector<HL7Outbox::Message>>()) {
                handleOutgoing(std::move(*outgoing));
            } else if (Incoming* incoming = message.as<Incoming>(); incoming != nullptr && incoming->message) {
                log.info(
                    fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: posted after the stop request; it "
                                "stays in the HL7 inbox for the next start",
                                incoming->message->getControlID(), incoming->message->getMessageType(), id));
            }
        });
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
    auto take = [&](Incoming& incoming) {
        if (incoming.message) logDetected(*incoming.message);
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
            auto* outgoing = message.as<std::vector<HL7Outbox::Message>>();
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
                retry_.reset();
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
            logDetected(*incoming.message);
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

wlHL7MessageQueue::Result wlHL7MessageQueue::retryLater(const std::string& why) {
    if (!pauseAfterStorageFailure(why)) leaveIncoming_.store(true);
    return Result::NotStored;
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
                    threadId(), why, waiting, static_cast<double>(retry_.pause().count()) / 1000));
    // What waits at the front to be sent (the answers of messages stored
    // before) need not wait for the database.
    platform::ThreadMessage next;
    while (queue_.tryGetIf(OutgoingMessage, next)) {
        if (auto* outgoing = next.as<std::vector<HL7Outbox::Message>>()) handleOutgoing(std::move(*outgoing));
    }
    sync(SyncPoint::NotStored, pending_.empty() ? std::string() : pending_.front().message->getControlID());
    // A stop sets wake_ after stopping_: a wait that begins after the stop
    // returns at once.
    (void)wake_.wait(static_cast<std::uint32_t>(retry_.pause().count()));
    if (stopping_.load()) return false;
    retry_.grow();
    return true;
}

wlHL7MessageQueue::Result wlHL7MessageQueue::handleIncoming(Incoming& incoming) {
    const std::string controlId = incoming.message->getControlID();
    const std::string messageType = incoming.message->getMessageType();
    Result result = Result::Done;
    if (runLogged("handleIncoming", [&] { result = handleAlone(incoming, controlId, messageType); })) return result;
    dropConnection();
    giveUp(incoming.entry, controlId, messageType, "its handling failed");
    return Result::Done;
}

wlHL7MessageQueue::Result wlHL7MessageQueue::handleAlone(Incoming& incoming, const std::string& controlId,
                                                         const std::string& messageType) {
    std::unique_ptr<wlHL7OrderProcessor> processor = createProcessor(controlId);
    if (!processor) {
        // Not the message's fault: it stays in the inbox for the next start,
        // and the worker goes on with the next message.
        stdext::getLog().error(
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
        result = connection_->runTransaction([&] { return runProcessor(*processor, *incoming.message, controlId); });
        if (result.good()) {
            postHeldResponses(incoming, hold.release());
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
    if (counted && !inbox_.withdrawAttempt(incoming.entry, error)) logIncomingError(controlId, messageType, error);
    return retryLater(why);
}

wlHL7MessageQueue::Result wlHL7MessageQueue::handleTogether(std::size_t count) {
    std::vector<Handling> handlings;
    // Each on its own then says why.
    if (!formGroup(count, handlings)) return Result::OneByOne;
    sync(SyncPoint::GroupFormed, handlings.front().controlId);
    if (leaveIncoming_.load()) return Result::FirstOnly;
    if (!openForGroup()) return Result::OneByOne;
    markGroup(handlings);

    connection_->clearStorageFailure();
    HoldResponses hold(holdResponses_, heldResponses_);
    bool anyThrew = false;
    const OFCondition result = runGroup(handlings, anyThrew);
    if (result.bad()) return groupNotStored(count, result, handlings);
    postHeldResponses(handlings.front().incoming, hold.release());
    finishGroup(handlings, anyThrew);
    return Result::Done;
}

bool wlHL7MessageQueue::formGroup(std::size_t count, std::vector<Handling>& handlings) {
    try {
        for (std::size_t i = 0; i < count; ++i) {
            Incoming& incoming = pending_[i];
            Handling handling{incoming, incoming.message->getControlID(), incoming.message->getMessageType(), nullptr};
            handling.processor = createProcessor(handling.controlId);
            if (!handling.processor) return false;
            handlings.push_back(std::move(handling));
        }
    } catch (...) {
        // Each on its own meets it again, where it is that message's.
        return false;
    }
    return true;
}

bool wlHL7MessageQueue::openForGroup() {
    // Follows a worklist.db replaced since the last message; the first
    // message on its own meets a failure to open.
    bool opened = false;
    try {
        opened = connection_->open(false).good();
    } catch (...) {
        // Counts as a failure to open.
    }
    if (!opened) dropConnection();
    return opened;
}

void wlHL7MessageQueue::markGroup(std::vector<Handling>& handlings) {
    for (Handling& handling : handlings) {
        std::string error;
        if (!inbox_.markGrouped(handling.incoming.entry, error)) {
            logIncomingError(handling.controlId, handling.messageType, error);
        }
    }
}

OFCondition wlHL7MessageQueue::runGroup(std::vector<Handling>& handlings, bool& anyThrew) {
    try {
        return connection_->runTransaction([&] {
            for (Handling& handling : handlings) {
                OFCondition own = EC_Normal;
                bool ran = false;
                try {
                    ran = runLogged<Database::StorageFailureError>("handleIncoming", [&] {
                        own = connection_->runTransaction([&] {
                            return runProcessor(*handling.processor, *handling.incoming.message, handling.controlId);
                        });
                    });
                } catch (const Database::StorageFailureError& e) {
                    // The savepoint's own statements met it.
                    return stdext::makeCondition(e.what());
                }
                if (!ran) {
                    // Its savepoint is rolled back; the others stand.
                    handling.threw = anyThrew = true;
                    continue;
                }
                // A storage failure, or the savepoint itself failed: the group
                // cannot be trusted, and nothing of it stays.
                if (own.bad()) return own;
            }
            return OFCondition(EC_Normal);
        });
    } catch (...) {
        return EC_IllegalParameter;
    }
}

wlHL7MessageQueue::Result wlHL7MessageQueue::groupNotStored(std::size_t count, const OFCondition& result,
                                                            std::vector<Handling>& handlings) {
    const bool storage = connection_->storageFailure().has_value();
    const std::string why = storageFailureText(result);
    handlings.clear();
    dropConnection();
    // The messages stay in the inbox, unanswered, and are tried again; the
    // pause's warning says so.
    if (storage) return retryLater(why);
    stdext::getLog().warning(
        fmt::format("Message Queue-{}: {} waiting messages could not be stored together ({}); each is "
                    "handled on its own",
                    threadId(), count, why));
    return Result::OneByOne;
}

void wlHL7MessageQueue::finishGroup(const std::vector<Handling>& handlings, bool anyThrew) {
    for (const Handling& handling : handlings) {
        if (handling.threw) {
            giveUp(handling.incoming.entry, handling.controlId, handling.messageType, "its handling failed");
        } else {
            removeHandled(handling.incoming.entry, handling.controlId, handling.messageType);
        }
    }
    if (anyThrew) dropConnection();
}

OFCondition wlHL7MessageQueue::runProcessor(wlHL7OrderProcessor& processor, const HL7Message& message,
                                            const std::string& controlId) {
    sync(SyncPoint::Processing, controlId);
    processor.setResponseQueue(this);
    if (processor.process(message) == wlHL7OrderProcessor::Outcome::NotStored) {
        return stdext::makeCondition(processor.storageFailure());
    }
    return OFCondition(EC_Normal);
}

void wlHL7MessageQueue::postHeldResponses(const Incoming& handled, std::vector<std::unique_ptr<HL7Message>> responses) {
    // Only a message handled again after an interruption has kept answers,
    // and it is handled alone: its own entry finds them.
    outbox_.answerAsBefore(responses, handled.entry.number);
    // Kept with one folder sync, and delivered in their order.
    (void)keepAndPost(std::move(responses));
    sync(SyncPoint::Kept, handled.message->getControlID());
}

void wlHL7MessageQueue::countAttempt(HL7Inbox::Entry& entry, const std::string& controlId,
                                     const std::string& messageType) {
    std::string error;
    if (!inbox_.beginAttempt(entry, error)) logIncomingError(controlId, messageType, error);
}

void wlHL7MessageQueue::removeHandled(const HL7Inbox::Entry& entry, const std::string& controlId,
                                      const std::string& messageType) {
    std::string error;
    if (!inbox_.remove(entry, error)) {
        logIncomingError(controlId, messageType,
                         fmt::format("{}; the message is handled again at the next start", error));
    }
}

void wlHL7MessageQueue::logIncomingError(const std::string& controlId, const std::string& messageType,
                                         const std::string& text) const {
    stdext::getLog().error(
        fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType, threadId(), text));
}

void wlHL7MessageQueue::logDetected(const HL7Message& message) const {
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Incoming message detected",
                                       message.getControlID(), message.getMessageType(), threadId()));
}

void wlHL7MessageQueue::handleOutgoing(std::vector<HL7Outbox::Message> messages) {
    (void)runLogged("handleOutgoing", [&] {
        std::vector<HL7MessageCache::Outgoing> sending;
        for (HL7Outbox::Message& outgoing : messages) {
            if (!outgoing.message) continue;
            const std::string controlId = outgoing.message->getControlID();
            const std::string messageType = outgoing.message->getMessageType();
            stdext::getLog().debug(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: Outgoing message detected", controlId,
                            messageType, threadId()));
            if (stdext::debugEnabled()) {
                stdext::getLog().debugWithDump(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): dump response:", controlId, messageType),
                    outgoing.message->toString());
            }
            HL7DeliveryDone done;
            if (outgoing.kept) {
                // A sending thread may report after the worker has ended: its
                // lines still name the queue that sent the message.
                done = [this, entry = *outgoing.kept, controlId, messageType, queue = threadId()](
                           HL7Delivery result) { outbox_.delivered(entry, controlId, messageType, result, queue); };
            }
            sending.push_back(HL7MessageCache::Outgoing{std::move(outgoing.message), std::move(done)});
        }
        sendInOrder(std::move(sending));
    });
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

bool wlHL7MessageQueue::readHeader(const HL7Inbox::Entry& entry, HL7Message& header) const {
    std::string text;
    std::string error;
    return inbox_.read(entry, text, error) && header.parse(text).good();
}

void wlHL7MessageQueue::giveUp(const HL7Inbox::Entry& entry, const std::string& controlId,
                               const std::string& messageType, const std::string& why) {
    std::string error;
    if (const std::optional<std::filesystem::path> moved = inbox_.moveToFailed(entry, error)) {
        logIncomingError(controlId, messageType,
                         fmt::format("{}; moved to {} and not handled again", why, moved->string()));
    } else {
        logIncomingError(controlId, messageType, fmt::format("{}; {}", why, error));
    }
}
