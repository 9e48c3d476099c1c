#pragma once

#include "intake/IOrderProcessorFactory.h"
#include "intake/hl7/HL7MessageCache.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/hl7/wlHL7Receiver.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

class HL7Message;

// The HL7 server module: the one HL7 message queue of the process and the
// network receiver, run from a thread of the module's own. The server core
// calls init while it initialises its modules, waitForThreadStartup from its
// server thread, and stop at shutdown. Whoever else needs the queue (the HL7
// file handler posts incoming messages, the DICOM services the order status
// messages of performed procedure steps) reaches it through
// wlHL7Server::instance().messageQueue().
//
// The module thread starts the queue first and then the receiver, so that no
// message is acknowledged before the queue can store it; a part that does
// not start is logged ("Failed to start HL7 message queue", "Failed to start
// HL7 network module") and the module runs on without it (a port in use
// leaves the queue and the file handler working). At stop it stops the
// receiver first (no new message is accepted), then the queue, each within
// StopTimeoutMs: the queue finishes the message it is handling and leaves
// the others in its inbox for the next start (wlHL7MessageQueue::Backlog).
//
// Life: construct (instance), init, waitForThreadStartup, stop (or the
// destructor). Threads: init, waitForThreadStartup and stop one after
// another from the server core's threads; instance, messageQueue and
// isSupportedMessageType from any thread.
class wlHL7Server {
public:
    // How long the module thread waits for the receiver, and then for the
    // queue, to stop.
    static constexpr std::uint32_t StopTimeoutMs = 30000;

    // The process-wide module: made on the first call (thread-safe), with the
    // program's queue (wlHL7MessageQueue(), whose processor factory the
    // program hands in before init), destroyed at process exit.
    static wlHL7Server& instance();

    // A module of its own: its queue made with factory, inboxFolder and
    // delivery (see wlHL7MessageQueue), its receiver with receiver.
    wlHL7Server(IOrderProcessorFactory& factory, std::filesystem::path inboxFolder, HL7DeliverySettings delivery,
                HL7ReceiverSettings receiver);
    // Stops the module thread without a limit, then the receiver and the queue.
    ~wlHL7Server();
    wlHL7Server(const wlHL7Server&) = delete;
    wlHL7Server& operator=(const wlHL7Server&) = delete;

    // The module's queue, for the whole life of the module.
    wlHL7MessageQueue& messageQueue() { return queue_; }

    // Makes the receiver (on the process's HL7 settings for the program's
    // module; a receiver made by an earlier call is replaced) and marks the
    // module initialised. False (logged) while the module thread runs.
    bool init();

    // Starts the module thread and waits until it has started the queue and
    // the receiver (as far as they start): "HL7 server started" and true.
    // False with "Failed to start HL7 server" before init or when the thread
    // cannot be started.
    bool waitForThreadStartup();

    // Asks the module thread to stop (once, however often stop is called) and
    // waits up to timeoutMs (platform::Infinite: no limit) for it to end:
    // true then, with "HL7 server stopped", and true at once when no module
    // thread runs. False ("Server not stopped (yet)") when it still runs; a
    // later stop waits again.
    bool stop(std::uint32_t timeoutMs);

    // True exactly for ORM^O01, OMG^O19, ADT^A08 and ADT^A40 (by the type
    // code of MSH-9).
    static bool isSupportedMessageType(const HL7Message& message);

    // The receiver made by init (null before), e.g. for its port.
    const wlHL7Receiver* receiver() const { return receiver_.get(); }

    // Whether the module thread started the receiver: read after
    // waitForThreadStartup, false when the HL7 port could not be opened.
    // Any thread.
    bool isReceiving() const { return receiving_.load(); }

private:
    wlHL7Server();
    void mainThreadProc();

    // The receiver's settings of a module of its own; the program's module
    // reads the process's at init.
    std::optional<HL7ReceiverSettings> receiverSettings_;
    std::atomic<bool> initialised_{false};
    platform::Event startup_{platform::Event::Reset::Auto};
    platform::Thread thread_;
    platform::MessageQueue quit_;  // the module thread's: only the quit request is posted
    std::atomic<int> quitCount_{0};
    std::atomic<bool> receiving_{false};  // set by the module thread before startup_
    // Declared before the receiver, which points to it: destroyed after it.
    wlHL7MessageQueue queue_;
    std::unique_ptr<wlHL7Receiver> receiver_;
};
