/*
 * Carries service and console control over POSIX signals: one signal thread waits in sigwait for
 * the four control signals. While a dispatcher runs, SIGTERM goes to the registered service
 * handler; any other signal, and SIGTERM with no service, goes to the console handlers, newest
 * first. ControlSignals keeps this shared state under mutex_, while lifecycleMutex_ orders
 * starting and joining the thread. A generation counter doubles as the status handle, so reports
 * from an ended registration are refused. Each status report is checked, shown to an optional
 * observer, then sent as an sd_notify datagram. The thread is stopped by a SIGTERM sent to it
 * alone once neither a service nor a console handler needs it.
 */
#include "platform/ServiceControl.h"

#include "platform/LastError.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The four signals the signal thread waits for; blocked in every other thread so that sigwait
// alone takes them.
sigset_t controlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Fork child handler: only the calling thread is copied by fork, so the child gets no signal
// thread and has the control signals unblocked again.
void unblockInChild() {
    const sigset_t set = controlSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// SIGINT gives CtrlCEvent, SIGQUIT CtrlBreakEvent, and SIGHUP or SIGTERM CtrlCloseEvent.
std::uint32_t consoleTypeOf(int signal) {
    switch (signal) {
        case SIGINT:
            return service::CtrlCEvent;
        case SIGQUIT:
            return service::CtrlBreakEvent;
        default:  // SIGHUP, SIGTERM
            return service::CtrlCloseEvent;
    }
}

// Ends the process as the signal's default action does, the way Windows ends
// a console program whose handlers all declined an event.
void takeDefaultAction(int signal) {
    ::signal(signal, SIG_DFL);
    // The signal is blocked in the signal thread, so it must be unblocked after SIG_DFL is
    // restored for raise to take effect at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

// Sends text as one datagram to the socket named by NOTIFY_SOCKET; no socket or an empty text
// counts as success with nothing sent. A name must start with '/' or '@' and fit in sun_path.
bool sendNotification(const std::string& text) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0' || text.empty()) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    if ((socketName[0] != '/' && socketName[0] != '@') || length >= sizeof address.sun_path) {
        setLastError(win32::ErrorInvalidParameter);
        return false;
    }
    std::memcpy(address.sun_path, socketName, length);
    // The leading '@' becomes a NUL byte, so the abstract name is the bytes after it.
    if (socketName[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
    // The length covers the name bytes and no terminator: for "@x" it is the sun_path offset plus
    // 2, since in an abstract name every byte counts.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrno(errno);
        return false;
    }
    // Retried when a signal interrupts it; MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t sent;
    do {
        sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        addressLength);
    } while (sent < 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    const int sendError = errno;
    ::close(fd);
    if (sent < 0) {
        setLastErrno(sendError);
        return false;
    }
    return true;
}

// The signal thread and everything it routes to. One per process, never
// destroyed (a signal may arrive during exit).
class ControlSignals {
public:
    // Built once on first use, thread-safely, on the heap and never deleted, so its thread and
    // mutexes outlive static destruction.
    static ControlSignals& instance() {
        static ControlSignals* const signals = new ControlSignals;
        return *signals;
    }

    // Clears the previous handler and stopped flag, then makes sure the signal thread runs; if it
    // cannot start, the service is marked inactive again and false returned with the thread's
    // error.
    bool beginService() {
        std::lock_guard lifecycle(lifecycleMutex_);
        {
            std::lock_guard lock(mutex_);
            if (serviceActive_) {
                setLastError(win32::ErrorServiceAlreadyRunning);
                return false;
            }
            serviceActive_ = true;
            serviceStopped_ = false;
            handler_ = nullptr;
            context_ = nullptr;
        }
        if (startThread()) return true;
        std::lock_guard lock(mutex_);
        serviceActive_ = false;
        return false;
    }

    // Bumping generation_ invalidates the ended service's handle; the notify wakes a stop request
    // waiting for a handler so it sees the change and drops itself.
    void endService() {
        std::lock_guard lifecycle(lifecycleMutex_);
        {
            std::lock_guard lock(mutex_);
            serviceActive_ = false;
            handler_ = nullptr;
            context_ = nullptr;
            ++generation_;
        }
        changed_.notify_all();
        stopThreadIfIdle();
    }

    // The handle is the current generation: 1 in the first dispatcher run, 2 in the next, since
    // endService increments it.
    StatusHandle registerHandler(HandlerFunctionEx handler, void* context) {
        StatusHandle handle = 0;
        {
            std::lock_guard lock(mutex_);
            if (!serviceActive_) {
                setLastError(win32::ErrorFailedServiceControllerConnect);
                return 0;
            }
            handler_ = handler;
            context_ = context;
            handle = static_cast<StatusHandle>(generation_);
        }
        changed_.notify_all();  // a stop request may be waiting for a handler
        return handle;
    }

    // 0 when the handle is the current registration's and the state may be
    // reported; a report after stopped may only repeat stopped.
    int checkReport(StatusHandle handle, std::uint32_t state) {
        std::lock_guard lock(mutex_);
        if (!serviceActive_ || handler_ == nullptr || handle != static_cast<StatusHandle>(generation_)) {
            return win32::ErrorInvalidHandle;
        }
        // Stopped is recorded under the same lock as the check, so later non-stopped reports fail
        // and run drops any stop request arriving afterwards.
        if (serviceStopped_ && state != service::Stopped) return win32::ErrorServiceNotActive;
        if (state == service::Stopped) serviceStopped_ = true;
        return 0;
    }

    // The handler is pushed before the thread starts, so a signal right after the start finds it;
    // it is popped again when the start fails.
    bool addConsoleHandler(ConsoleCtrlHandler handler) {
        std::lock_guard lifecycle(lifecycleMutex_);
        {
            std::lock_guard lock(mutex_);
            consoleHandlers_.push_back(handler);
        }
        if (startThread()) return true;
        std::lock_guard lock(mutex_);
        consoleHandlers_.pop_back();
        return false;
    }

    bool removeConsoleHandler(ConsoleCtrlHandler handler) {
        std::lock_guard lifecycle(lifecycleMutex_);
        {
            std::lock_guard lock(mutex_);
            // Searched from the end so the latest addition of a handler added twice goes;
            // std::next(it).base() is the forward iterator to the same element.
            auto it = std::find(consoleHandlers_.rbegin(), consoleHandlers_.rend(), handler);
            if (it == consoleHandlers_.rend()) {
                setLastError(win32::ErrorInvalidParameter);
                return false;
            }
            consoleHandlers_.erase(std::next(it).base());
        }
        stopThreadIfIdle();
        return true;
    }

private:
    ControlSignals() = default;

    // Called under lifecycleMutex_.
    bool startThread() {
        // A running thread is reused; stopping_ is reset only for a new one, since
        // stopThreadIfIdle has joined the old one before returning.
        if (thread_.joinable()) return true;
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        // The thread is born with the signals blocked: the wake-up sent to it
        // must never find them open, however soon it comes.
        const sigset_t set = controlSignalSet();
        // The caller's own mask is saved here and put back after the thread is created, whether or
        // not creation succeeded.
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &set, &previous);
        bool started = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // std::thread reports a failed creation as a system_error whose code carries the
            // system's error number.
            setLastErrno(e.code().value());
            started = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    }

    // Called under lifecycleMutex_: stops the thread when nobody needs it.
    void stopThreadIfIdle() {
        {
            std::lock_guard lock(mutex_);
            // Nothing is done while a service is active, a console handler remains, or no thread
            // exists.
            if (serviceActive_ || !consoleHandlers_.empty() || !thread_.joinable()) return;
            stopping_ = true;
        }
        changed_.notify_all();
        // The wake-up is a signal of the waited set sent to that thread alone:
        // it is blocked there, so it stays pending until sigwait takes it.
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        // Joining under lifecycleMutex_ means a handler call in progress has returned before this
        // does.
        thread_.join();
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "control-signal");
        const sigset_t set = controlSignalSet();
        for (;;) {
            int signal = 0;
            // A failed sigwait is simply retried.
            if (::sigwait(&set, &signal) != 0) continue;
            std::unique_lock lock(mutex_);
            // Checked first, so the wake-up SIGTERM from stopThreadIfIdle never reaches a handler.
            if (stopping_) return;
            if (signal == SIGTERM && serviceActive_) {
                // The stop request waits for the body to register its handler, so
                // one that comes early is never lost.
                const std::uint64_t generation = generation_;
                // Waits with the lock released until a handler is registered, the service ends
                // (generation changes) or the thread is told to stop.
                changed_.wait(lock, [&] { return stopping_ || generation_ != generation || handler_ != nullptr; });
                if (stopping_) return;
                // A request whose service has ended, or that came after stopped was reported, is
                // dropped.
                if (generation_ != generation || serviceStopped_) continue;
                const HandlerFunctionEx handler = handler_;
                void* const context = context_;
                // The handler runs without the lock, so it may call setServiceStatus, whose
                // checkReport takes mutex_.
                lock.unlock();
                handler(service::ControlStop, 0, nullptr, context);
                continue;
            }
            if (consoleHandlers_.empty()) continue;  // nobody asked for it: ignored
            // Copied so the handlers run without mutex_ held and a change to the list during the
            // calls does not disturb this iteration.
            const std::vector<ConsoleCtrlHandler> handlers = consoleHandlers_;
            lock.unlock();
            const std::uint32_t type = consoleTypeOf(signal);
            const bool handled =
                std::any_of(handlers.rbegin(), handlers.rend(), [type](ConsoleCtrlHandler h) { return h(type); });
            // No handler returned true, so the signal's default action ends the process.
            if (!handled) takeDefaultAction(signal);
        }
    }

    std::mutex lifecycleMutex_;  // serialises starting and joining thread_
    std::thread thread_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    // Makes run return at its next wake-up.
    bool stopping_ = false;
    bool serviceActive_ = false;
    // Set once stopped is reported; cleared by beginService.
    bool serviceStopped_ = false;
    HandlerFunctionEx handler_ = nullptr;
    void* context_ = nullptr;
    std::uint64_t generation_ = 1;  // the status handle of the current service
    std::vector<ConsoleCtrlHandler> consoleHandlers_;
};

std::mutex reportMutex;    // keeps reports in order from the check to the datagram
std::mutex observerMutex;  // guards statusObserver
// Empty unless a ScopedServiceStatusObserver is alive.
std::function<void(const ServiceStatus&)> statusObserver;

}  // namespace

// The mask is per thread, so only the calling thread and threads it starts later are covered.
void blockControlSignals() {
    const sigset_t set = controlSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A function-local static, so repeated calls register the fork handler only once.
    static const int forkHandler = ::pthread_atfork(nullptr, nullptr, unblockInChild);
    (void)forkHandler;
}

bool startedByServiceManager() {
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool startServiceCtrlDispatcher(const ServiceTableEntry* table) {
    if (!startedByServiceManager()) {
        setLastError(win32::ErrorFailedServiceControllerConnect);
        return false;
    }
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceProc == nullptr) {
        setLastError(win32::ErrorInvalidParameter);
        return false;
    }
    ControlSignals& signals = ControlSignals::instance();
    // Copied so argv points to writable storage that lives through the body's run.
    std::string name = table[0].serviceName;
    if (!signals.beginService()) return false;
    // endService runs however the body leaves, an exception included, so a later dispatcher can
    // begin and the thread can stop.
    struct EndService {
        ControlSignals& signals;
        ~EndService() { signals.endService(); }
    } endService{signals};
    // The name followed by a null, matching argc 1.
    char* argv[] = {name.data(), nullptr};
    table[0].serviceProc(1, argv);
    return true;
}

StatusHandle registerServiceCtrlHandlerEx(const std::string& /*serviceName*/, HandlerFunctionEx handler,
                                          void* context) {
    // A service in its own process: the name is not looked at, as on Windows.
    if (handler == nullptr) {
        setLastError(win32::ErrorInvalidParameter);
        return 0;
    }
    return ControlSignals::instance().registerHandler(handler, context);
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    // Reports from two threads reach systemd in the order they were checked
    // in, so nothing can overtake the stopped report.
    std::lock_guard order(reportMutex);
    // The check and the send both happen under reportMutex, so no report can slip between
    // another's check and its datagram.
    if (const int error = ControlSignals::instance().checkReport(handle, status.currentState); error != 0) {
        setLastError(error);
        return false;
    }
    // Copied under observerMutex and called outside it.
    std::function<void(const ServiceStatus&)> observer;
    {
        std::lock_guard lock(observerMutex);
        observer = statusObserver;
    }
    if (observer) observer(status);
    // An unknown state gives an empty text, which sendNotification treats as success without
    // sending.
    return sendNotification(notificationText(status));
}

std::string notificationText(const ServiceStatus& status) {
    // For checkPoint 3 this is " (checkpoint 3)".
    const std::string checkpoint = " (checkpoint " + std::to_string(status.checkPoint) + ")";
    // waitHint is milliseconds and is widened before the multiplication, so 5000 gives 5000000 and
    // even the largest hint does not wrap.
    const std::string extend =
        status.waitHint == 0
            ? std::string()
            : "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(status.waitHint) * 1000);
    switch (status.currentState) {
        case service::StartPending:
            return "STATUS=start pending" + checkpoint + extend;
        case service::Running:
            return "READY=1\nSTATUS=running";
        case service::StopPending:
            return "STOPPING=1\nSTATUS=stop pending" + checkpoint + extend;
        case service::Stopped:
            return "STATUS=stopped";
        case service::PausePending:
            return "STATUS=pause pending";
        case service::Paused:
            return "STATUS=paused";
        case service::ContinuePending:
            return "STATUS=continue pending";
        default:
            return {};
    }
}

bool setConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    if (handler == nullptr) {
        setLastError(win32::ErrorInvalidParameter);
        return false;
    }
    ControlSignals& signals = ControlSignals::instance();
    return add ? signals.addConsoleHandler(handler) : signals.removeConsoleHandler(handler);
}

// Replaces any observer set before; the destructor clears it rather than restoring an earlier one.
ScopedServiceStatusObserver::ScopedServiceStatusObserver(std::function<void(const ServiceStatus&)> observer) {
    std::lock_guard lock(observerMutex);
    statusObserver = std::move(observer);
}

ScopedServiceStatusObserver::~ScopedServiceStatusObserver() {
    std::lock_guard lock(observerMutex);
    statusObserver = nullptr;
}

}  // namespace platform
