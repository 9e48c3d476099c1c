#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The control side of a service process (StartServiceCtrlDispatcher,
// RegisterServiceCtrlHandlerEx, SetServiceStatus, SetConsoleCtrlHandler) on
// systemd and POSIX signals.
//
// Control requests come from signals, taken by one signal thread with sigwait,
// never in a signal handler. For that the four control signals (SIGTERM,
// SIGINT, SIGQUIT, SIGHUP) must be blocked in every thread: main calls
// blockControlSignals() first, before any other thread exists, and every
// thread started later inherits the mask. Children started with posix_spawn
// should be given an empty signal mask (POSIX_SPAWN_SETSIGMASK); those made by
// fork get it back from a fork handler that blockControlSignals installs.
//
// Under the service manager (startServiceCtrlDispatcher) SIGTERM is the stop
// request: it reaches the registered handler as ControlStop. The other three
// signals are ignored there unless a console control handler is added. In a
// console run (setConsoleCtrlHandler) SIGINT is Ctrl+C, SIGQUIT Ctrl+Break,
// SIGHUP and SIGTERM close the console.
//
// Status reports become notification datagrams to $NOTIFY_SOCKET (the
// sd_notify protocol), written without libsystemd; see notificationText.
namespace platform {

// Blocks the control signals in the calling thread and installs the fork
// handler that unblocks them in a child. Idempotent.
void blockControlSignals();

namespace service {
// Service states.
inline constexpr std::uint32_t Stopped = 1;
inline constexpr std::uint32_t StartPending = 2;
inline constexpr std::uint32_t StopPending = 3;
inline constexpr std::uint32_t Running = 4;
inline constexpr std::uint32_t ContinuePending = 5;
inline constexpr std::uint32_t PausePending = 6;
inline constexpr std::uint32_t Paused = 7;
// Control codes.
inline constexpr std::uint32_t ControlStop = 1;
inline constexpr std::uint32_t ControlPause = 2;
inline constexpr std::uint32_t ControlContinue = 3;
inline constexpr std::uint32_t ControlInterrogate = 4;
inline constexpr std::uint32_t ControlShutdown = 5;
// Controls accepted.
inline constexpr std::uint32_t AcceptStop = 1;
inline constexpr std::uint32_t AcceptPauseContinue = 2;
inline constexpr std::uint32_t AcceptShutdown = 4;
// Service types.
inline constexpr std::uint32_t Win32OwnProcess = 16;
// Console control types.
inline constexpr std::uint32_t CtrlCEvent = 0;
inline constexpr std::uint32_t CtrlBreakEvent = 1;
inline constexpr std::uint32_t CtrlCloseEvent = 2;
}  // namespace service

struct ServiceStatus {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;  // milliseconds

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The service body: the argument count and vector (the service name only).
using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
// A control handler: control code, event type, event data, the context given
// at registration; returns a Windows code.
using HandlerFunctionEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                            void* context);
// A console control handler: true when it handled the event.
using ConsoleCtrlHandler = bool (*)(std::uint32_t ctrlType);
// A status handle; 0 is none.
using StatusHandle = std::uintptr_t;

struct ServiceTableEntry {
    const char* serviceName;
    ServiceMainFunction serviceProc;
};

// True when systemd started this process: NOTIFY_SOCKET or INVOCATION_ID is
// set and not empty.
bool startedByServiceManager();

// Runs the first entry of the table (terminated by an entry with a null name)
// on the calling thread, which must be the main thread, and returns when its
// body returns. Control requests arrive on the signal thread meanwhile.
// Fails at once with ErrorFailedServiceControllerConnect when the process was
// not started by the service manager, with ErrorServiceAlreadyRunning while
// another dispatcher runs, with ErrorInvalidParameter for an empty table.
bool startServiceCtrlDispatcher(const ServiceTableEntry* table);

// Registers the handler of the running service; called by its body. A stop
// request that arrived before is delivered now, on the signal thread. Returns
// 0 with ErrorFailedServiceControllerConnect outside a dispatcher.
StatusHandle registerServiceCtrlHandlerEx(const std::string& serviceName, HandlerFunctionEx handler, void* context);

// Reports the service's status to systemd (notificationText). Reports are
// sent in the order of the calls. After service::Stopped no further control
// request is delivered and only stopped may be reported again (else false
// with ErrorServiceNotActive). False with ErrorInvalidHandle for a handle that
// is not the current registration's, or with the socket's error when the
// datagram cannot be sent; true when there is no notification socket.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

// The notification datagram for a status, fields separated by line feeds:
//   start pending:    "STATUS=start pending (checkpoint <n>)", then
//                     "EXTEND_TIMEOUT_USEC=<wait hint * 1000>" when the hint is not 0
//   running:          "READY=1", "STATUS=running"
//   stop pending:     "STOPPING=1", "STATUS=stop pending (checkpoint <n>)", then
//                     "EXTEND_TIMEOUT_USEC=..." as above
//   stopped:          "STATUS=stopped"
//   pause pending, paused, continue pending: "STATUS=pause pending", "STATUS=paused",
//                     "STATUS=continue pending"
// An unknown state gives an empty text, which is not sent. Pure.
std::string notificationText(const ServiceStatus& status);

// Adds (add true) or removes a console control handler. Handlers are called on
// the signal thread, the last added first, until one returns true; when none
// does, the signal ends the process as its default action would. Removing
// the last handler (with no dispatcher running) stops the signal thread and
// waits until a handler call in progress has returned; so do not remove a
// handler from inside a handler. False with ErrorInvalidParameter for a null
// handler or one that is not added.
bool setConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add);

// Sees every status given to setServiceStatus with a valid handle, before it
// is sent, for its lifetime (tests). One at a time.
class ScopedServiceStatusObserver {
public:
    explicit ScopedServiceStatusObserver(std::function<void(const ServiceStatus&)> observer);
    ~ScopedServiceStatusObserver();
    ScopedServiceStatusObserver(const ScopedServiceStatusObserver&) = delete;
    ScopedServiceStatusObserver& operator=(const ScopedServiceStatusObserver&) = delete;
};

}  // namespace platform
