#pragma once

#include "intake/IOrderProcessorFactory.h"
#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/HL7MessageCache.h"
#include "intake/hl7/HL7Outbox.h"
#include "intake/hl7/RetryBackoff.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

class HL7Message;
namespace Database {
class wlDatasource;
}

// The one queue through which every HL7 message of the server passes: one
// worker thread takes the posted messages one at a time, in posting order.
// An incoming message is kept in the durable inbox (HL7Inbox) until its
// orders are stored in worklist.db or refused for their content; an
// outgoing one in the durable outbox (HL7Outbox) until its partner has it.
// A storage failure is tried again after a pause, and no failure of one
// message ends the worker. ARCHITECTURE.md walks through the handling.
//
// Life: construct, start, any number of posts, stop (or the destructor,
// which then waits for the sending threads). The worker ends only on stop;
// a post after it returns false and is logged.
//
// Threads: addIncoming and addOutgoing from any thread, also from the worker
// itself (the processor posts its response while it runs); start, stop and
// the destructor from the owner's thread (the HL7 server module); the
// setters before start.
class wlHL7MessageQueue : public HL7MessageCache {
public:
    // The program's queue: the inbox in <workspace>/data/hl7-inbox, the
    // process's delivery settings, processors from the factory handed in by
    // setProcessorFactory.
    wlHL7MessageQueue();
    // A queue with its own factory (not owned, outlives the queue), inbox
    // folder (the outbox is "hl7-outbox" beside it) and delivery settings.
    wlHL7MessageQueue(IOrderProcessorFactory& factory, std::filesystem::path inboxFolder, HL7DeliverySettings delivery);
    ~wlHL7MessageQueue() override;
    wlHL7MessageQueue(const wlHL7MessageQueue&) = delete;
    wlHL7MessageQueue& operator=(const wlHL7MessageQueue&) = delete;

    // Stores a copy of message in the inbox and posts it to the worker. True
    // once it is stored and posted; false (logged) when the worker does not
    // run, or the message cannot be stored: the caller then answers AE
    // "failed to handle HL7 message (internal error)". A post that fails
    // after the store removes the stored copy again.
    virtual bool addIncoming(const HL7Message& message);
    // Keeps a copy of message in the outbox and posts it to the worker for
    // delivery. False (logged) when the worker does not run (nothing kept),
    // or has just stopped (the kept copy is sent at the next start). A copy
    // that cannot be kept is sent all the same (error line).
    virtual bool addOutgoing(const HL7Message& message);

    // Opens the inbox and the outbox, starts the worker, waits until it takes
    // messages, and posts the messages left in the outbox, then those left
    // in the inbox (oldest first; those interrupted twice are moved to
    // hl7-inbox/failed). False (logged) when a folder cannot be opened or the
    // thread cannot be started, or when the worker runs already.
    bool start();

    // What stop does with the incoming messages still waiting for the worker.
    enum class Backlog {
        Handle,        // they are handled before the worker ends
        LeaveInInbox,  // the worker ends after the message it is handling;
                       // the others stay in the inbox for the next start
    };

    // Asks the worker to end once what was posted before has been handled
    // (the quit request is posted once), and waits up to timeoutMs
    // (platform::Infinite: no limit). With Backlog::LeaveInInbox the waiting
    // incoming messages are not handled (an info line each); outgoing ones
    // are still delivered. A pause after a storage failure, and the worker's
    // wait for a lock another connection holds, end at once (the wait as the
    // storage failure "database is locked"), and then the waiting incoming
    // messages stay in the inbox whatever backlog says. True when the worker
    // has ended (or never ran); false when it still runs after the wait, and
    // a later stop waits again.
    bool stop(std::uint32_t timeoutMs, Backlog backlog = Backlog::Handle);

    // Where the processors of incoming messages come from (not owned,
    // outlives the queue). Before start.
    void setProcessorFactory(IOrderProcessorFactory& factory) { factory_ = &factory; }

    // The pause before the first retry after a storage failure, and the most
    // it grows to (doubling); 1 s and 60 s unless set. Before start.
    void setStorageRetry(std::chrono::milliseconds first, std::chrono::milliseconds limit);

    // Points in the handling where a test may hold or observe the queue.
    enum class SyncPoint {
        Stored,       // addIncoming stored the message, before posting it (the caller's thread)
        GroupFormed,  // the processors of a group are made, before its transaction (the first message's ID)
        Processing,   // a message goes to its processor, inside its transaction (its attempt counted or its group mark
                      // set)
        NotStored,    // a storage failure, before the pause (the first waiting message's ID)
        Kept,         // a handling is committed and its responses are kept in the outbox, before its messages leave
                      // the inbox (the first message's ID)
    };
    using SyncHook = std::function<void(SyncPoint point, const std::string& controlId)>;
    // Called at each point with the message's control ID. Before start.
    void setSyncHook(SyncHook hook) { syncHook_ = std::move(hook); }

    // The most incoming messages one commit stores.
    static constexpr std::size_t MaxMessagesPerCommit = 32;

    // The worker's kernel thread id ("Message Queue-<id>" in the texts); 0
    // while it does not run.
    pid_t threadId() const { return worker_.id(); }

    const HL7Inbox& inbox() const { return inbox_; }
    const HL7Inbox& outbox() const { return outbox_.folder(); }

private:
    // An accepted message and its inbox entry. A message left in the inbox
    // by an earlier run comes without its text, which is read when its turn
    // comes.
    struct Incoming {
        std::unique_ptr<HL7Message> message;
        HL7Inbox::Entry entry;
        bool alone = false;  // handled on its own (its earlier handling was interrupted)
    };
    // One message of a group and its processor.
    struct Handling;
    // What became of the handling of one message or group.
    enum class Result {
        Done,       // stored or refused, or given up: it leaves the waiting messages
        OneByOne,   // the group could not be handled together: each alone
        FirstOnly,  // a stop that leaves the backlog came while the group formed
        NotStored,  // a storage failure: tried again after the pause
    };

    // A queue without a factory yet.
    wlHL7MessageQueue(std::filesystem::path inboxFolder, HL7DeliverySettings delivery);

    // A copy of message to take over; null (logged with direction) when
    // memory is exhausted.
    std::unique_ptr<HL7Message> copyOf(const HL7Message& message, const char* direction) const;
    // Keeps the messages in the outbox (one folder sync) and posts them for
    // delivery in their order.
    bool keepAndPost(std::vector<std::unique_ptr<HL7Message>> messages);
    // The messages an earlier run left in the inbox whose handling had begun
    // alone once or in a group.
    std::vector<HL7Outbox::Begun> begunHandlings(const std::vector<HL7Inbox::Entry>& waiting) const;

    void mainThreadProc();
    void dispatch(platform::ThreadMessage& message);
    // Takes the incoming message(s) of a thread message into pending_.
    bool takeIncoming(platform::ThreadMessage& message);
    // Handles pending_ until it is empty, the database fails while the queue
    // stops, or a stop leaves the backlog.
    void handlePending();
    // How many of the first waiting messages go together (1: alone).
    std::size_t runLength() const;
    // Reads the texts of the first count waiting messages that have none
    // (left by an earlier run); one that cannot be read leaves pending_.
    void readTexts(std::size_t count);
    // Reads a message left in the inbox; nothing (logged, moved to failed)
    // when it cannot be read or parsed.
    std::unique_ptr<HL7Message> readStored(const HL7Inbox::Entry& entry);
    // Reads the entry's text into header; false when it cannot be read or
    // parsed (not logged).
    bool readHeader(const HL7Inbox::Entry& entry, HL7Message& header) const;

    // Handles one message alone, in a transaction of its own, its attempt
    // counted first. An exception sets the message aside.
    Result handleIncoming(Incoming& incoming);
    // The handling of handleIncoming, which may throw.
    Result handleAlone(Incoming& incoming, const std::string& controlId, const std::string& messageType);

    // Handles the first count waiting messages in one write transaction,
    // each in a savepoint of its own.
    Result handleTogether(std::size_t count);
    // Makes the processors of the first count waiting messages; false when
    // one cannot be made.
    bool formGroup(std::size_t count, std::vector<Handling>& handlings);
    // Opens the worker's connection for a group; false (the connection
    // dropped) when that fails.
    bool openForGroup();
    // Marks the messages of the group in the inbox (not counted: a crash in
    // the group condemns none of them).
    void markGroup(std::vector<Handling>& handlings);
    // The group's transaction: each message in its savepoint. A message
    // whose processor throws loses its own changes only (anyThrew set); a
    // storage failure, or a savepoint that fails, ends it.
    OFCondition runGroup(std::vector<Handling>& handlings, bool& anyThrew);
    // What follows a group's transaction that did not commit.
    Result groupNotStored(std::size_t count, const OFCondition& result, std::vector<Handling>& handlings);
    // What follows a group's commit: each message leaves the inbox, or is set
    // aside when its processor threw.
    void finishGroup(const std::vector<Handling>& handlings, bool anyThrew);
    // Runs the processor on message inside the connection's transaction.
    OFCondition runProcessor(wlHL7OrderProcessor& processor, const HL7Message& message, const std::string& controlId);

    // Waits before the next attempt after a storage failure (logged with
    // why); NotStored, with the waiting messages left in the inbox when the
    // queue stops.
    Result retryLater(const std::string& why);
    // The pause of retryLater; false (nothing waited) when the queue stops.
    bool pauseAfterStorageFailure(const std::string& why);
    // The database's text of the storage failure behind result.
    std::string storageFailureText(const OFCondition& result) const;

    // The processor of the message with that control ID on the worker's
    // connection; null without a factory or when the factory makes none.
    std::unique_ptr<wlHL7OrderProcessor> createProcessor(const std::string& controlId);
    // Closes and forgets the worker's connection; the next message makes a
    // new one.
    void dropConnection() noexcept;

    // Counts an attempt at the entry before its handling begins alone, so
    // that a message that takes the process down with it is not handled a
    // third time; a failure is logged.
    void countAttempt(HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType);
    // Removes a handled message's file; a failure is logged (the message is
    // then handled again at the next start).
    void removeHandled(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType);
    // Moves an entry to failed/, with an error line giving why.
    void giveUp(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType,
                const std::string& why);
    // Logs that a waiting message is left for the next start.
    void leaveInInbox(const Incoming& incoming);
    // The error line of an incoming message.
    void logIncomingError(const std::string& controlId, const std::string& messageType, const std::string& text) const;
    // The debug line of an incoming message the worker takes.
    void logDetected(const HL7Message& message) const;

    // Posts the responses held during the handling of handled (alone, or as
    // the first message of its group), once it is committed.
    void postHeldResponses(const Incoming& handled, std::vector<std::unique_ptr<HL7Message>> responses);
    void handleOutgoing(std::vector<HL7Outbox::Message> messages);

    void sync(SyncPoint point, const std::string& controlId) const {
        if (syncHook_) syncHook_(point, controlId);
    }

    // Null until handed in: no message gets a processor then.
    IOrderProcessorFactory* factory_ = nullptr;
    // Set by the worker while a handling's transaction runs: the responses
    // it posts itself are held until the commit.
    std::atomic<bool> holdResponses_{false};
    std::vector<std::unique_ptr<HL7Message>> heldResponses_;  // the worker's alone
    // The connection the worker lends the processors; the worker's alone.
    std::unique_ptr<Database::wlDatasource> connection_;
    // The incoming messages taken from the queue and not yet handled, in
    // their order; the worker's alone.
    std::deque<Incoming> pending_;
    RetryBackoff retry_{std::chrono::seconds(1), std::chrono::seconds(60)};  // the worker's alone while it runs
    SyncHook syncHook_;                                                      // set before start, then only read
    HL7Inbox inbox_;
    HL7Outbox outbox_;
    platform::MessageQueue queue_;
    platform::Thread worker_;
    platform::Event startup_{platform::Event::Reset::Auto};
    platform::Event wake_{platform::Event::Reset::Auto};  // set by stop: ends a pause at once
    std::atomic<bool> started_{false};                    // the worker opened its queue (set before startup_)
    std::atomic<int> quitCount_{0};                       // quit requests posted to the running worker
    std::atomic<bool> stopping_{false};                   // stop was asked for
    // Requested by stop: ends the worker connection's wait for another
    // connection's lock. Made anew by start, while no worker runs.
    std::stop_source lockWaitStop_;
    std::atomic<bool> leaveIncoming_{false};  // the waiting incoming messages stay in the inbox
};
