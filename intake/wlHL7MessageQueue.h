#pragma once

#include "intake/HL7Inbox.h"
#include "intake/HL7MessageCache.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HL7Message;
class wlProviderFactory;
namespace Database {
class wlDatasource;
}

// The one queue through which every HL7 message of the server passes: one
// worker thread takes the posted messages one at a time, in posting order,
// incoming and outgoing alike.
// - An incoming message (addIncoming: the network receiver, the HL7 file
//   handler) goes to a fresh wlHL7OrderProcessor from the provider factory,
//   which stores its orders and posts its application response here. The
//   worker lends every processor the one connection to worklist.db it keeps
//   while it runs (made for the first message, closed when the worker ends,
//   made anew after a processor threw), so a message pays for no open.
//   Incoming messages that wait right behind each other (a burst) are handled
//   together, up to MaxMessagesPerCommit, in one write transaction, each in a
//   savepoint of its own: a message's failure undoes only its own changes,
//   and one commit makes them all durable. Their application responses are
//   held until that commit and then posted; if the transaction cannot begin
//   or commit, nothing of it stays and each message is handled on its own.
// - An outgoing message (addOutgoing: those responses, the MPPS order status
//   messages) is delivered by HL7MessageCache::send.
//
// Accepted means stored: addIncoming returns true only once the message is
// in the durable inbox (HL7Inbox, <workspace>/data/hl7-inbox), so the caller
// may acknowledge it then. The worker removes the message's file when its
// handling is over, whatever the outcome (the outcome reaches the sender as
// the application response). start() first posts what an earlier run left in
// the inbox, oldest first; a message whose handling was already interrupted
// twice (the process died both times) is moved to hl7-inbox/failed with an
// error line instead of being handled a third time.
//
// Failures of one message never end the worker:
// - no order processor (the factory is not ready, or no data source): error
//   "... Failed to handle message (no provider)"; the message stays in the
//   inbox for the next start;
// - an exception from the processor: error "Unhandled exception in
//   wlHL7MessageQueue::handleIncoming: <text>"; the message is moved to
//   hl7-inbox/failed (it is not retried, and not lost);
// - a message the processor cannot use is its own business (logged, no
//   database change).
//
// Life: construct, start, any number of posts, stop (or the destructor). The
// worker ends only on stop: messages posted before stop are handled, or stay
// in the inbox when they arrived after the quit request (incoming); outgoing
// messages still waiting at the end are sent. A post after stop returns false
// and is logged. The destructor stops the worker, then waits for the sending
// threads.
//
// Threads: addIncoming and addOutgoing from any thread, also from the worker
// itself (the processor posts its response while it runs); start, stop and
// the destructor from the owner's thread (the HL7 server module).
class wlHL7MessageQueue : public HL7MessageCache {
public:
    // The program's queue: processors from wlProviderFactory::instance(), the
    // inbox in <workspace>/data/hl7-inbox, the process's delivery settings.
    wlHL7MessageQueue();
    // A queue with its own factory (not owned, outlives the queue), inbox
    // folder and delivery settings.
    wlHL7MessageQueue(wlProviderFactory& factory, std::filesystem::path inboxFolder, HL7DeliverySettings delivery);
    ~wlHL7MessageQueue() override;
    wlHL7MessageQueue(const wlHL7MessageQueue&) = delete;
    wlHL7MessageQueue& operator=(const wlHL7MessageQueue&) = delete;

    // Stores a copy of message in the inbox and posts it to the worker. True
    // once it is stored and posted; false (logged) when the worker does not
    // run, or the message cannot be stored: the caller then answers AE
    // "failed to handle HL7 message (internal error)".
    virtual bool addIncoming(const HL7Message& message);
    // Posts a copy of message to the worker for delivery. False (logged) when
    // the worker does not run.
    virtual bool addOutgoing(const HL7Message& message);

    // Opens the inbox, starts the worker, waits until it takes messages, and
    // posts the messages left in the inbox (oldest first; those interrupted
    // twice are moved to hl7-inbox/failed). False (logged) when the inbox
    // cannot be opened or the thread cannot be started, or when the worker
    // runs already.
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
    // are still delivered. True when the worker has ended (or never ran);
    // false when it still runs after the wait, and a later stop waits again.
    bool stop(std::uint32_t timeoutMs, Backlog backlog = Backlog::Handle);

    // The most incoming messages one commit stores.
    static constexpr std::size_t MaxMessagesPerCommit = 32;

    // The worker's kernel thread id ("Message Queue-<id>" in the texts); 0
    // while it does not run.
    pid_t threadId() const { return worker_.id(); }

    const HL7Inbox& inbox() const { return inbox_; }

private:
    struct Incoming;
    struct Outgoing;

    void mainThreadProc();
    void dispatch(platform::ThreadMessage& message);
    // Handles one message in transactions of its own. attemptCounted: the
    // inbox counted this attempt already (a group that could not commit).
    void handleIncoming(Incoming& incoming, bool attemptCounted = false);
    // Handles the messages in one write transaction; false when it could not
    // begin or commit (nothing stored, nothing removed from the inbox, no
    // response posted; the attempts are counted), no processor could be
    // made, or a stop that leaves the backlog came first, so the caller
    // handles each on its own (or only the first, after such a stop).
    bool handleTogether(std::vector<Incoming>& batch, bool& attemptsCounted);
    // Counts an attempt at the entry before its handling begins, so that a
    // message that takes the process down with it is not handled a third
    // time; a failure is logged.
    void countAttempt(HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType);
    // Removes a handled message's file; a failure is logged (the message is
    // then handled again at the next start).
    void removeHandled(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType);
    // Logs the exception a handling threw; called inside a catch block.
    static void logHandlingException();
    // Logs that a waiting message is left for the next start.
    void leaveInInbox(const Incoming& incoming);
    void handleOutgoing(std::unique_ptr<HL7Message> message);
    // Reads a message left in the inbox; nothing (logged, moved to failed)
    // when it cannot be read or parsed.
    std::unique_ptr<HL7Message> readStored(const HL7Inbox::Entry& entry);
    // Closes and forgets the worker's connection; the next message makes a
    // new one.
    void dropConnection() noexcept;
    // Moves an entry to failed/, with an error line giving why.
    void giveUp(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType,
                const std::string& why);

    wlProviderFactory& factory_;
    // Set by the worker while a group's transaction runs: the responses it
    // posts itself are held until the commit.
    std::atomic<bool> holdResponses_{false};
    std::vector<std::unique_ptr<HL7Message>> heldResponses_;  // the worker's alone
    // The connection the worker lends the processors; the worker's alone.
    std::unique_ptr<Database::wlDatasource> connection_;
    HL7Inbox inbox_;
    platform::MessageQueue queue_;
    platform::Thread worker_;
    platform::Event startup_{platform::Event::Reset::Auto};
    std::atomic<bool> started_{false};        // the worker opened its queue (set before startup_)
    std::atomic<int> quitCount_{0};           // quit requests posted to the running worker
    std::atomic<bool> leaveIncoming_{false};  // a stop asked to leave the waiting incoming messages
};
