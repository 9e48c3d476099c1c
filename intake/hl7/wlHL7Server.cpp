/*
 * Runs the HL7 module, a process-wide instance or one built with its own settings, which owns the
 * message queue and a receiver driven by a dedicated thread. init makes the receiver.
 * waitForThreadStartup starts the thread and blocks until mainThreadProc has tried to start the
 * queue and then the receiver and has signalled startup_. stop posts a quit message that ends the
 * thread's wait loop, after which the thread stops the receiver and then the queue. quitCount_
 * records that quit was posted so stop and the destructor do not post it again, and receiving_
 * records whether the receiver came up.
 */
#include "intake/hl7/wlHL7Server.h"

#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7MessageType.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

// A function-local static: made on the first call, destroyed at process exit.
wlHL7Server& wlHL7Server::instance() {
    static wlHL7Server module;
    return module;
}

// Leaves receiverSettings_ empty, so init builds the receiver from the process's settings.
wlHL7Server::wlHL7Server() = default;

wlHL7Server::wlHL7Server(IOrderProcessorFactory& factory, std::filesystem::path inboxFolder,
                         HL7DeliverySettings delivery, HL7ReceiverSettings receiver)
    : receiverSettings_(std::move(receiver)), queue_(factory, std::move(inboxFolder), std::move(delivery)) {}

wlHL7Server::~wlHL7Server() {
    if (thread_.joinable()) {
        // fetch_add returns the earlier count, so 0 means no stop has posted quit yet.
        if (quitCount_.fetch_add(1) == 0) {
            stdext::getLog().debug("Stopping HL7 server ...");
            (void)quit_.postQuit();
        }
        // Joins without a limit, unlike stop.
        thread_.join();
        stdext::getLog().info("HL7 server stopped");
    }
    // The receiver points to the queue: it goes first (its destructor waits
    // for a handler still running), then the queue.
    receiver_.reset();
}

bool wlHL7Server::init() {
    if (thread_.joinable()) {
        stdext::getLog().error("Failed to initialise HL7 server: it runs already");
        return false;
    }
    // Clears a signal left from an earlier run, so the next wait does not return before the new
    // thread has started its parts.
    startup_.reset();
    // The old receiver is destroyed, and so stopped, before the new one is made, so the two never
    // hold the HL7 port at the same time.
    receiver_.reset();
    receiver_ = receiverSettings_ ? std::make_unique<wlHL7Receiver>(&queue_, *receiverSettings_)
                                  : std::make_unique<wlHL7Receiver>(&queue_);
    initialised_.store(true);
    return true;
}

bool wlHL7Server::waitForThreadStartup() {
    stdext::Log& log = stdext::getLog();
    if (!initialised_.load() || thread_.joinable()) {
        log.error("Failed to start HL7 server");
        return false;
    }
    log.debug("Starting HL7 server ...");
    // Reset for a start after an earlier stop, so the next stop posts quit again.
    quitCount_.store(0);
    if (!thread_.start("hl7-server", [this] { mainThreadProc(); })) {
        log.error("Failed to start HL7 server");
        return false;
    }
    // The wait has no limit; mainThreadProc sets startup_ on every path, so it returns even when a
    // part failed to start or threw.
    const bool started = startup_.wait(platform::Infinite);
    log.debug(fmt::format("waitForThreadStartup() returned {}", started ? 1 : 0));
    log.info("HL7 server started");
    return true;
}

bool wlHL7Server::stop(std::uint32_t timeoutMs) {
    stdext::Log& log = stdext::getLog();
    if (!thread_.joinable()) return true;
    // Posts quit only once; a stop that times out and is called again only waits.
    if (quitCount_.load() == 0) {
        log.debug("Stopping HL7 server ...");
        (void)quit_.postQuit();
        quitCount_.fetch_add(1);
    }
    // On timeout the thread stays joinable, so the destructor or a later stop still joins it.
    if (!thread_.waitFor(timeoutMs)) {
        log.debug("Server not stopped (yet)");
        return false;
    }
    thread_.join();
    log.info("HL7 server stopped");
    return true;
}

bool wlHL7Server::isSupportedMessageType(const HL7Message& message) {
    switch (message.getMessageTypeCode()) {
        case HL7_ORM_O01:  // general order
        case HL7_OMG_O19:  // general clinical order
        case HL7_ADT_A08:  // patient update
        case HL7_ADT_A40:  // patient merge
            return true;
        default:
            return false;
    }
}

void wlHL7Server::mainThreadProc() {
    stdext::Log& log = stdext::getLog();
    bool queueStarted = false;
    bool receiverStarted = false;
    // Opened on the module thread before startup_ is set, so a stop that follows
    // waitForThreadStartup posts to an open queue.
    quit_.open();
    try {
        log.debug("HL7 server thread starting ...");
        log.debug("HL7 server thread message queue initialized");
        log.debug("Start HL7 server modules ...");
        log.debug("Start HL7 message queue ...");
        // The queue starts before the receiver, and a failure of one does not keep the other from
        // starting.
        queueStarted = queue_.start();
        if (queueStarted)
            log.info("HL7 message queue started");
        else
            log.error("Failed to start HL7 message queue");

        if (receiver_) {
            log.debug("Start HL7 network module ...");
            receiverStarted = receiver_->start();
            if (receiverStarted)
                log.info("HL7 network module started");
            else
                log.error("Failed to start HL7 network module");
        }
    } catch (const std::exception& e) {
        log.error(fmt::format("Unhandled exception in wlHL7Server::__mainThreadProc: {}", e.what()));
    } catch (...) {
        log.error("Unhandled exception in wlHL7Server::__mainThreadProc");
    }
    // Whatever started: the server core's thread waits for this.
    receiving_.store(receiverStarted);
    startup_.set();

    try {
        platform::ThreadMessage message;
        // get returns false on the quit request; any other message is taken and ignored.
        while (quit_.get(message)) {
            // Only the quit request is meant for this thread.
        }
        log.debug("Received stop signal. Stopping HL7 server ...");
        log.debug("Stopping HL7 server modules ...");
        // No new message is accepted once the receiver has stopped; what it
        // accepted is in the queue's inbox before the queue is asked to stop.
        if (receiverStarted && receiver_->IsRunning()) {
            log.debug("Stopping HL7 network module ...");
            if (receiver_->stop(StopTimeoutMs))
                log.info("HL7 network module stopped");
            else
                log.error("Failed to stop HL7 network module");
        }
        // A thread id of 0 is treated as the queue having no running thread to stop.
        if (queueStarted && queue_.threadId() != 0) {
            log.debug("Stopping HL7 message queue ...");
            // Messages waiting in the inbox stay there for the next start instead of being
            // dropped.
            if (queue_.stop(StopTimeoutMs, wlHL7MessageQueue::Backlog::LeaveInInbox)) {
                log.info("HL7 message queue stopped");
            } else {
                log.error("Failed to stop HL7 message queue");
            }
        }
    } catch (const std::exception& e) {
        log.error(fmt::format("Unhandled exception in wlHL7Server::__mainThreadProc: {}", e.what()));
    } catch (...) {
        log.error("Unhandled exception in wlHL7Server::__mainThreadProc");
    }
    // Closed last, after both parts were asked to stop.
    quit_.close();
}
