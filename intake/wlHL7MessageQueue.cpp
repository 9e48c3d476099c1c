/*
 * Implements a durable HL7 message queue served by one worker thread: addIncoming stores a copy in
 * the inbox before posting it, and addOutgoing posts a copy for delivery. start opens the inbox,
 * launches mainThreadProc, waits on startup_ and then replays the entries an earlier run left.
 * dispatch gathers incoming posts that sit directly behind each other and tries handleTogether;
 * when that declines, it falls back to handleIncoming per message. Each handled entry leaves the
 * inbox through removeHandled or giveUp. Only the worker touches connection_ and heldResponses_;
 * the atomics carry start, stop and hold state across threads.
 */
#include "intake/wlHL7MessageQueue.h"

#include "config/WellKnownPaths.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/wlHL7OrderProcessor.h"
#include "platform/LastError.h"
#include "server/wlProviderFactory.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace {

// The thread message ids of the worker's queue.
constexpr std::uint32_t IncomingMessage = 0x400;  // WM_USER
// dispatch switches on these two ids, and tryGetIf pulls only IncomingMessage, so an outgoing post
// ends a burst. Any other id is logged as unknown and discarded.
constexpr std::uint32_t OutgoingMessage = 0x401;  // WM_USER + 1

}  // namespace

// An accepted message and its inbox entry. A message left in the inbox by an
// earlier run is posted without its text, which is read when its turn comes.
struct wlHL7MessageQueue::Incoming {
    // Null for an entry replayed by start until dispatch fills it in with readStored.
    std::unique_ptr<HL7Message> message;
    // Identifies the stored file in every inbox call (beginAttempt, remove, moveToFailed, pathOf).
    HL7Inbox::Entry entry;
};

// Wraps the copy so it can travel boxed as a payload and be recovered with as<Outgoing>() in
// dispatch and in the shutdown drain.
struct wlHL7MessageQueue::Outgoing {
    std::unique_ptr<HL7Message> message;
};

wlHL7MessageQueue::wlHL7MessageQueue()
    : wlHL7MessageQueue(wlProviderFactory::instance(), getDataDirectory() / "hl7-inbox",
                        HL7DeliverySettings::fromProcess()) {}

wlHL7MessageQueue::wlHL7MessageQueue(wlProviderFactory& factory, std::filesystem::path inboxFolder,
                                     HL7DeliverySettings delivery)
    // The queue has no thread yet: the sending texts print 0.
    : HL7MessageCache(0, std::move(delivery)), factory_(factory), inbox_(std::move(inboxFolder)) {
    stdext::getLog().debug(fmt::format("Message Queue-{}: Message queue created", 0));
}

// Backlog::Handle is the default, so incoming messages still waiting are handled before
// destruction goes on.
wlHL7MessageQueue::~wlHL7MessageQueue() {
    // The worker first: once it has ended, nothing starts another sending
    // thread, and the base then waits for the running ones.
    stop(platform::Infinite);
}

// The order is copy, check started_, store, then post. The message reaches the worker only once
// its file exists, and a failed post removes the file again.
bool wlHL7MessageQueue::addIncoming(const HL7Message& message) {
    stdext::Log& log = stdext::getLog();
    std::unique_ptr<HL7Message> copy;
    try {
        // The copy comes first so that an allocation failure is the only case logged as memory
        // exhausted.
        copy = std::make_unique<HL7Message>(message);
    } catch (const std::bad_alloc&) {
        log.error(fmt::format("INCOMING MESSAGE: Message Queue-{}: Memory exhausted", threadId()));
        return false;
    }
    // Read before the copy is moved into the payload, so the failure lambda can still name the
    // message.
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
    platform::ThreadMessage posted{
        IncomingMessage, std::make_unique<platform::BoxedPayload<Incoming>>(Incoming{std::move(copy), *entry})};
    // tryPost fails, for example, when the worker closed its queue between the started_ check and
    // this line.
    if (!queue_.tryPost(posted)) {
        // The sender hears "not accepted", so the stored copy must not come
        // back at the next start.
        if (!inbox_.remove(*entry, error)) log.error(error);
        return failed("");
    }
    return true;
}

// Either posts a copy to the worker or, during a group transaction, keeps it in heldResponses_
// until handleTogether has committed.
bool wlHL7MessageQueue::addOutgoing(const HL7Message& message) {
    std::unique_ptr<HL7Message> copy;
    try {
        copy = std::make_unique<HL7Message>(message);
    } catch (const std::bad_alloc&) {
        stdext::getLog().error(fmt::format("OUTGOING MESSAGE: Message Queue-{}: Memory exhausted", threadId()));
        return false;
    }
    // Both conditions are needed. Only posts made on the worker thread itself are held, so
    // heldResponses_ is touched by one thread alone; another thread's post during a group goes
    // straight to the queue.
    if (holdResponses_.load() && platform::currentThreadId() == worker_.id()) {
        // A response of a group whose commit is still to come.
        heldResponses_.push_back(std::move(copy));
        return true;
    }
    // Captured before the copy is moved into the payload, for the failure line.
    const std::string controlId = copy->getControlID();
    const std::string messageType = copy->getMessageType();
    platform::ThreadMessage posted{OutgoingMessage,
                                   std::make_unique<platform::BoxedPayload<Outgoing>>(Outgoing{std::move(copy)})};
    if (queue_.tryPost(posted)) return true;
    stdext::getLog().error(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: Failed to add outgoing message",
                                       controlId, messageType, threadId()));
    return false;
}

// Refuses a second start while the thread is joinable. If the inbox cannot be opened, no thread is
// started.
bool wlHL7MessageQueue::start() {
    stdext::Log& log = stdext::getLog();
    if (worker_.joinable()) {
        log.error(fmt::format("Message Queue-{}: the message queue runs already", threadId()));
        return false;
    }
    std::string error;
    const std::optional<std::vector<HL7Inbox::Entry>> waiting = inbox_.open(error);
    if (!waiting) {
        log.error(fmt::format("Message Queue-0: cannot open the HL7 inbox: {}", error));
        return false;
    }
    // Cleared from a previous run, so that the first stop of this run posts a quit again and the
    // backlog is handled by default.
    quitCount_.store(0);
    leaveIncoming_.store(false);
    if (!worker_.start("hl7-queue", [this] { mainThreadProc(); })) {
        log.error(fmt::format("Message Queue-0: cannot start the message queue thread: {}",
                              platform::errorText(platform::getLastError())));
        return false;
    }
    // Blocks until mainThreadProc has opened the queue and set started_. Without this wait the
    // posts below and concurrent addIncoming calls could find no queue.
    startup_.wait();

    // What an earlier run accepted goes first, before anything new can arrive.
    std::vector<HL7Inbox::Entry> replayed;
    // Entries with 0 or 1 recorded attempts are replayed. At 2, for example, the entry is moved to
    // failed instead of being handled a third time.
    for (const HL7Inbox::Entry& entry : *waiting) {
        if (entry.attempts < 2) {
            replayed.push_back(entry);
            continue;
        }
        std::string text;
        HL7Message header;
        // Parsed only to name the message in the log line. A read or parse failure leaves the
        // control id and type empty, and giveUp still runs.
        if (inbox_.read(entry, text, error)) (void)header.parse(text);
        giveUp(entry, header.getControlID(), header.getMessageType(),
               "the handling of this message was interrupted twice");
    }
    if (!replayed.empty()) {
        log.info(fmt::format("Message Queue-{}: {} message(s) left in the HL7 inbox are handled first", threadId(),
                             replayed.size()));
    }
    // Posted without text (null message); dispatch reads each one with readStored when its turn
    // comes.
    for (const HL7Inbox::Entry& entry : replayed) {
        platform::ThreadMessage posted{IncomingMessage,
                                       std::make_unique<platform::BoxedPayload<Incoming>>(Incoming{nullptr, entry})};
        // Cannot fail: the worker runs, and only a stop ends it.
        (void)queue_.post(std::move(posted));
    }
    return true;
}

// Returns true at once when no worker thread is joinable.
bool wlHL7MessageQueue::stop(std::uint32_t timeoutMs, Backlog backlog) {
    if (!worker_.joinable()) return true;
    // Set before the quit is posted, so the worker sees it at the latest when it takes the quit.
    if (backlog == Backlog::LeaveInInbox) leaveIncoming_.store(true);
    // fetch_add returns the old count, so only the first stop of a run posts a quit. A stop
    // repeated after a timeout only waits again.
    if (quitCount_.fetch_add(1) == 0) (void)queue_.postQuit();
    if (!worker_.waitFor(timeoutMs)) return false;
    worker_.join();
    return true;
}

// Worker body. It opens the queue, signals start, and loops until get reports the quit; then it
// drains what is left and closes the connection.
void wlHL7MessageQueue::mainThreadProc() {
    stdext::Log& log = stdext::getLog();
    const pid_t id = platform::currentThreadId();
    // The queue must be open before started_ is set and startup_ fires, or the first posts would
    // be refused.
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
            // get returns false on the quit request. An exception from one message is logged and
            // the loop goes on with the next.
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
    // Replayed entries (null message) that are still waiting are skipped silently. Their files
    // stay where start found them.
    for (platform::ThreadMessage& message : queue_.closeAndTake()) {
        try {
            if (Outgoing* outgoing = message.as<Outgoing>()) {
                handleOutgoing(std::move(outgoing->message));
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

// The result of close is ignored, and the pointer is reset whether close succeeded or threw.
void wlHL7MessageQueue::dropConnection() noexcept {
    if (!connection_) return;
    try {
        (void)connection_->close();
    } catch (...) {
        // Given up either way; its destructor lets go of what is left.
    }
    connection_.reset();
}

void wlHL7MessageQueue::dispatch(platform::ThreadMessage& message) {
    stdext::Log& log = stdext::getLog();
    switch (message.id) {
        case IncomingMessage: {
            Incoming* incoming = message.as<Incoming>();
            if (incoming == nullptr) break;
            // The incoming messages waiting right behind this one (nothing
            // else is passed over) are stored with it.
            std::vector<Incoming> waiting;
            waiting.push_back(std::move(*incoming));
            platform::ThreadMessage next;
            // Stops at MaxMessagesPerCommit. With 40 incoming posts waiting, for example, this
            // round takes 32 and the next dispatch takes the other 8.
            while (waiting.size() < MaxMessagesPerCommit && queue_.tryGetIf(IncomingMessage, next)) {
                if (Incoming* more = next.as<Incoming>()) waiting.push_back(std::move(*more));
            }
            std::vector<Incoming> batch;
            for (Incoming& item : waiting) {
                // Checked per item, so a stop arriving while earlier entries are read still leaves
                // the rest in the inbox.
                if (leaveIncoming_.load()) {
                    leaveInInbox(item);
                    continue;
                }
                if (!item.message) item.message = readStored(item.entry);
                // readStored returned nothing: the file is unreadable and stays, or it was moved
                // to failed.
                if (!item.message) continue;
                log.debug(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Incoming message detected",
                                      item.message->getControlID(), item.message->getMessageType(), threadId()));
                batch.push_back(std::move(item));
            }
            bool attemptsCounted = false;
            // A batch of one goes straight to handleIncoming. attemptsCounted stays false unless
            // handleTogether counted before failing, which stops a second count.
            if (batch.size() < 2 || !handleTogether(batch, attemptsCounted)) {
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    // A stop that leaves the backlog ends the worker after the
                    // message it is handling.
                    if (i > 0 && leaveIncoming_.load()) {
                        leaveInInbox(batch[i]);
                        continue;
                    }
                    handleIncoming(batch[i], attemptsCounted);
                }
            }
            return;
        }
        case OutgoingMessage: {
            Outgoing* outgoing = message.as<Outgoing>();
            if (outgoing == nullptr || !outgoing->message) break;
            log.debug(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: Outgoing message detected",
                                  outgoing->message->getControlID(), outgoing->message->getMessageType(), threadId()));
            handleOutgoing(std::move(outgoing->message));
            return;
        }
        default:
            log.warning(fmt::format(
                "<> UNKNOWN MESSAGE (): Message Queue-{}: Unknown message detected in message queue (discard)",
                threadId()));
            return;
    }
    // Reached through break when the payload is missing or an outgoing payload has no message.
    log.error(fmt::format("[] INCOMING MESSAGE: Message Queue-{}: Empty message (discard)", threadId()));
}

// Only logs. The entry is neither removed nor counted, so the next open finds it unchanged.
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

// Makes a processor per message, reopens the connection, counts every attempt, and runs one outer
// transaction with a nested transaction per message. Responses are held throughout, then entries
// are settled and responses posted.
bool wlHL7MessageQueue::handleTogether(std::vector<Incoming>& batch, bool& attemptsCounted) {
    stdext::Log& log = stdext::getLog();
    struct Handling {
        Incoming& incoming;
        std::string controlId;
        std::string messageType;
        std::unique_ptr<wlHL7OrderProcessor> processor;
        bool threw = false;
    };
    // Groups share a connection that is open already: the first message
    // after a start (or after a connection was dropped) opens it on its own,
    // where a failure is that message's.
    if (!connection_ || !connection_->isOpen()) return false;
    std::vector<Handling> handlings;
    try {
        for (Incoming& incoming : batch) {
            Handling handling{incoming, incoming.message->getControlID(), incoming.message->getMessageType(), nullptr};
            handling.processor = factory_.createHL7OrderProcessor(handling.controlId, connection_);
            // Each on its own then says why.
            if (!handling.processor) return false;
            handlings.push_back(std::move(handling));
        }
    } catch (...) {
        return false;
    }
    // A stop that leaves the backlog came while the processors were made:
    // only the first message is handled.
    if (leaveIncoming_.load()) return false;
    try {
        // Follows a worklist.db replaced since the last message.
        if (connection_->open(false).bad()) return false;
    } catch (...) {
        dropConnection();
        return false;
    }

    for (Handling& handling : handlings) {
        // Counted before the transaction starts, for the same crash reason as in handleIncoming.
        countAttempt(handling.incoming.entry, handling.controlId, handling.messageType);
    }
    attemptsCounted = true;

    holdResponses_.store(true);
    bool anyThrew = false;
    OFCondition result = EC_Normal;
    try {
        result = connection_->runTransaction([&] {
            for (Handling& handling : handlings) {
                try {
                    const OFCondition own = connection_->runTransaction([&] {
                        handling.processor->setResponseQueue(this);
                        handling.processor->process(*handling.incoming.message);
                        return OFCondition(EC_Normal);
                    });
                    // The savepoint itself failed: the group cannot be trusted.
                    if (own.bad()) return own;
                } catch (...) {
                    // Its savepoint is rolled back; the others stand.
                    logHandlingException();
                    handling.threw = anyThrew = true;
                }
            }
            return OFCondition(EC_Normal);
        });
    } catch (...) {
        // Marks an exception escaping the outer transaction as a failure of the group.
        result = EC_IllegalParameter;
    }
    holdResponses_.store(false);
    // Moved out and cleared, so the vector is empty for the next group. If the group fails these
    // responses are dropped, and the per-message handling posts its own.
    std::vector<std::unique_ptr<HL7Message>> responses = std::move(heldResponses_);
    heldResponses_.clear();
    if (result.bad()) {
        log.warning(fmt::format("Message Queue-{}: {} waiting messages could not be stored together ({}); each is "
                                "handled on its own",
                                threadId(), handlings.size(), result.text()));
        dropConnection();
        return false;
    }

    for (Handling& handling : handlings) {
        // A message whose nested transaction threw goes to failed; the committed ones leave the
        // inbox.
        if (handling.threw) {
            giveUp(handling.incoming.entry, handling.controlId, handling.messageType, "its handling failed");
        } else {
            removeHandled(handling.incoming.entry, handling.controlId, handling.messageType);
        }
    }
    // Dropped as handleIncoming does after an exception, so the next message gets a fresh
    // connection.
    if (anyThrew) dropConnection();
    // holdResponses_ is false again, so these are posted to the queue behind whatever is already
    // waiting.
    for (std::unique_ptr<HL7Message>& response : responses) (void)addOutgoing(*response);
    return true;
}

// Creates a processor sharing connection_ and counts the attempt unless already counted. It then
// processes the message and removes the entry only when no exception came.
void wlHL7MessageQueue::handleIncoming(Incoming& incoming, bool attemptCounted) {
    stdext::Log& log = stdext::getLog();
    const HL7Message& message = *incoming.message;
    const std::string controlId = message.getControlID();
    const std::string messageType = message.getMessageType();
    try {
        std::unique_ptr<wlHL7OrderProcessor> processor = factory_.createHL7OrderProcessor(controlId, connection_);
        if (!processor) {
            // Not the message's fault: it stays in the inbox for the next
            // start, and the worker goes on with the next message.
            log.error(
                fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: Failed to handle message (no provider)",
                            controlId, messageType, threadId()));
            // Returns without counting or removing, so the entry is replayed at the next start.
            return;
        }
        // Counted before the handling begins: a message that takes the
        // process down with it is not handled a third time.
        if (!attemptCounted) countAttempt(incoming.entry, controlId, messageType);
        processor->setResponseQueue(this);
        processor->process(message);
    } catch (...) {
        // Logs first, then drops the connection and moves the entry to failed, so an entry that
        // threw is never retried.
        logHandlingException();
        dropConnection();
        giveUp(incoming.entry, controlId, messageType, "its handling failed");
        return;
    }
    removeHandled(incoming.entry, controlId, messageType);
}

// A failed beginAttempt is only logged, and the handling still goes ahead.
void wlHL7MessageQueue::countAttempt(HL7Inbox::Entry& entry, const std::string& controlId,
                                     const std::string& messageType) {
    std::string error;
    if (!inbox_.beginAttempt(entry, error)) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType,
                                           threadId(), error));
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

// The bare throw rethrows the exception being handled. Outside a catch block it would call
// std::terminate.
void wlHL7MessageQueue::logHandlingException() {
    try {
        throw;
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::handleIncoming: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in wlHL7MessageQueue::handleIncoming");
    }
}

// Catches everything from logging or send, so one undeliverable response never escapes to the
// worker loop or the shutdown drain.
void wlHL7MessageQueue::handleOutgoing(std::unique_ptr<HL7Message> message) {
    try {
        stdext::getLog().debug(fmt::format("<{}> OUTGOING MESSAGE ({}): dump response:\n{}", message->getControlID(),
                                           message->getMessageType(), message->toString()));
        send(std::move(message));
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlHL7MessageQueue::handleOutgoing: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in wlHL7MessageQueue::handleOutgoing");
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
    // Parsed as HL7_VERSION_2_3_1. A text without an MSH segment is treated like a parse failure.
    auto message = std::make_unique<HL7Message>(HL7_VERSION_2_3_1);
    const OFCondition parsed = message->parse(text);
    if (parsed.bad() || message->findSegment("MSH", 0) == nullptr) {
        giveUp(entry, message->getControlID(), message->getMessageType(),
               fmt::format("the stored message cannot be read ({})", parsed.text()));
        return nullptr;
    }
    return message;
}

// moveToFailed yields the new path on success. Otherwise its error text is appended to the log
// line.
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
