/*
 * Implements the service base class. The constructor records the identity texts, blocks the
 * control signals and publishes the object in instance_, through which the static entry points
 * ServiceMainEntry, HandlerExEntry and ConsoleHandlerEntry reach the service. RunAsService hands a
 * one-entry table to the platform dispatcher, which calls back into DispatchServiceMain; that
 * registers the control handler, runs ServiceMain and ends with a stopped report carrying the exit
 * codes. RunConsole instead runs ServiceMain directly, with the console switches removed and stop
 * requests taken from console signals. Installation, command-line handling and parameters go to
 * short-lived helper objects built on *this, and every status report passes through SetStatus
 * under statusMutex_.
 */
#include "server/CNTService.h"

#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "server/CNTServiceInstaller.h"
#include "server/CNTServiceShellCommand.h"
#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"

#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

// Holds the last constructed service. The destructor clears it only while it still points at the
// object being destroyed, so destroying an older object does not unpublish a newer one.
std::atomic<CNTService*> CNTService::instance_{nullptr};

namespace {

using namespace platform::service;

// Pairs a framework message id with its pattern. Lookup is a linear search, so the order of the
// array does not matter; id 14 simply has no entry.
struct FrameworkMessage {
    std::uint32_t id;
    const char* text;
};

// The framework's own texts (message ids of the service framework); %1 is the
// error text, or in message 15 the error number with %2 its system text.
constexpr std::array frameworkMessages{
    FrameworkMessage{1, "Failed to connect to systemd to install the service: %1"},
    FrameworkMessage{2, "Failed to lock the service database: %1"},
    FrameworkMessage{3, "Failed to create the service: %1"},
    FrameworkMessage{4, "Failed to register the event source: %1"},
    FrameworkMessage{5, "Failed to connect to systemd to remove the service: %1"},
    FrameworkMessage{6, "Failed to open the service for its removal: %1"},
    FrameworkMessage{7, "Failed to wait for the service to stop before its removal: %1"},
    FrameworkMessage{8, "Failed to delete the service: %1"},
    FrameworkMessage{9, "Failed to remove the event source: %1"},
    FrameworkMessage{10, "Failed to start the service: %1"},
    FrameworkMessage{11, "Failed to stop the service: %1"},
    FrameworkMessage{12, "Failed to continue the service: %1"},
    FrameworkMessage{13, "Failed to pause the service: %1"},
    FrameworkMessage{15, "%1 (%2)"},
    FrameworkMessage{16, "Failed to send the stop request before removing the service: %1"},
    FrameworkMessage{17, "Failed to connect to systemd to control the service: %1"},
    FrameworkMessage{18, "Failed to open the service to control it: %1"},
    FrameworkMessage{19, "Failed to send the start request to the service: %1"},
    FrameworkMessage{20, "Failed to send the continue request to the service: %1"},
    FrameworkMessage{21, "Failed to send the pause request to the service: %1"},
    FrameworkMessage{22, "Failed to send the stop request to the service: %1"},
    FrameworkMessage{23, "Failed to wait for the service to reach the desired state: %1"},
    FrameworkMessage{24, "Failed to query the status of the service: %1"},
    FrameworkMessage{25, "Failed to build the list of dependencies: %1"},
    FrameworkMessage{26, "Failed to set the description of the service: %1"},
    FrameworkMessage{27, "Failed to set the failure actions flag of the service: %1"},
    FrameworkMessage{28, "Failed to set the delayed automatic start of the service: %1"},
    FrameworkMessage{29, "Failed to set the required privileges of the service: %1"},
    FrameworkMessage{30, "Failed to set the pre-shutdown time-out of the service: %1"},
    FrameworkMessage{31, "Failed to get the path of the program for the service command line: %1"},
    FrameworkMessage{32, "Failed to set the launch protection of the service: %1"},
    FrameworkMessage{33, "Failed to grant the account the right to log on as a service: %1"},
    FrameworkMessage{34, "Failed to look up the account: %1"},
    FrameworkMessage{35, "Failed to open the local security policy: %1"},
};

// An unknown id gives an empty pattern, and insertTexts then returns an empty text whatever is
// inserted.
std::string frameworkMessage(std::uint32_t id) {
    for (const auto& message : frameworkMessages) {
        if (message.id == id) return message.text;
    }
    return {};
}

// Replaces the first "%1" of the pattern by first and its first "%2" by
// second, in one pass: an inserted text is never searched again.
std::string insertTexts(const std::string& pattern, const std::string& first, const std::string* second) {
    // Both positions are found once in the untouched pattern. Example: pattern "%1 (%2)" with
    // first "5" and second "denied" gives firstAt 0 and secondAt 4; the loop appends "5", skips
    // index 1, copies " (", appends "denied", skips index 5 and copies ")", giving "5 (denied)".
    const std::size_t firstAt = pattern.find("%1");
    // Without a second text, a "%2" in the pattern is copied to the output as written.
    const std::size_t secondAt = second ? pattern.find("%2") : std::string::npos;
    std::string result;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (i == firstAt) {
            result += first;
            // Skips the digit of the marker. A marker at the very end moves i to the pattern size,
            // so the loop stops there.
            ++i;
        } else if (i == secondAt) {
            result += *second;
            ++i;
        } else {
            result += pattern[i];
        }
    }
    return result;
}

// SetStatus uses this to advertise no accepted controls while a state change is under way.
bool isPending(std::uint32_t state) {
    return state == StartPending || state == StopPending || state == ContinuePending || state == PausePending;
}

// Lets the constructor accept null C strings, from which a std::string cannot be built.
const char* orEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

// The event log source is named after the display name, not the service name, and writes to the
// "Application" log.
CNTService::CNTService(const char* serviceName, const char* displayName, std::uint32_t controlsAccepted,
                       const char* description)
    : serviceName_(orEmpty(serviceName)),
      displayName_(orEmpty(displayName)),
      description_(orEmpty(description)),
      eventLogSource_(orEmpty(displayName), "Application"),
      controlsAccepted_(controlsAccepted) {
    // Done before the object is published. The header requires this to run on the main thread
    // before any other thread starts.
    platform::blockControlSignals();
    // A later construction replaces an earlier one, so the entry points only ever see the most
    // recent object.
    instance_.store(this);
}

CNTService::~CNTService() {
    CNTService* self = this;
    // The pointer is cleared only when it still names this object. If a newer service replaced it,
    // that one stays published.
    instance_.compare_exchange_strong(self, nullptr);
}

// Command line

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    // Each call builds a fresh helper on *this, so anything the helper holds lasts only for the
    // call. The settings it reads and writes are this object's protected fields, which it reaches
    // through friendship.
    CNTServiceShellCommand(*this).parseCommandLine(info);
}

std::uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    return CNTServiceShellCommand(*this).processShellCommand(info);
}

// Installation and control

bool CNTService::ChangeServiceState(std::uint32_t request, std::uint32_t& error, std::uint32_t timeout,
                                    std::uint32_t pollInterval) {
    // Like the other installation methods, this rebuilds the helper on each call, and a derived
    // class can override the method.
    return CNTServiceInstaller(*this).changeServiceState(request, error, timeout, pollInterval);
}

bool CNTService::Install(std::string& errorText, std::uint32_t& error) {
    return CNTServiceInstaller(*this).install(errorText, error);
}

bool CNTService::Uninstall(std::string& errorText, std::uint32_t& error, std::uint32_t timeout) {
    return CNTServiceInstaller(*this).uninstall(errorText, error, timeout);
}

bool CNTService::InstallEventSource(std::string& errorText, std::uint32_t& error) {
    return CNTServiceInstaller(*this).installEventSource(errorText, error);
}

bool CNTService::ApplyServiceSettings(const std::string& serviceName, std::string& errorText, std::uint32_t& error) {
    return CNTServiceInstaller(*this).applyServiceSettings(serviceName, errorText, error);
}

bool CNTService::BuildDependencyList(std::string& buffer) {
    return CNTServiceInstaller(*this).buildDependencyList(buffer);
}

bool CNTService::GrantServiceLogonRight(std::string& errorText, std::uint32_t& error) {
    return CNTServiceInstaller(*this).grantServiceLogonRight(errorText, error);
}

bool CNTService::FindInstalledInstances(std::vector<std::string>& serviceNames, std::uint32_t& error) {
    return CNTServiceInstaller(*this).findInstalledInstances(serviceNames, error);
}

bool CNTService::QueryDynamicInformation(std::uint32_t infoLevel, void** info) {
    return CNTServiceInstaller(*this).queryDynamicInformation(infoLevel, info);
}

// Parameters

CNTServiceParameters CNTService::Parameters() const {
    // Built anew on each access, so a service name changed by the command line applies to the next
    // parameter call.
    return CNTServiceParameters(serviceName_, flushRegistryWrites_);
}

bool CNTService::SetParameterString(const std::string& section, const char* valueName, const char* text) {
    return Parameters().setString(section, valueName, text);
}

bool CNTService::SetParameterInt(const std::string& section, const std::string& valueName, std::uint32_t value) {
    return Parameters().setInt(section, valueName, value);
}

bool CNTService::SetParameterStringList(const std::string& section, const std::string& valueName,
                                        const std::vector<std::string>& list) {
    return Parameters().setStringList(section, valueName, list);
}

bool CNTService::SetParameterBinary(const std::string& section, const std::string& valueName,
                                    const std::string& bytes) {
    return Parameters().setBinary(section, valueName, bytes);
}

std::string CNTService::GetParameterString(const std::string& section, const std::string& valueName,
                                           const std::string& defaultText, std::uint32_t& error) {
    return Parameters().getString(section, valueName, defaultText, error);
}

std::uint32_t CNTService::GetParameterInt(const std::string& section, const std::string& valueName,
                                          std::uint32_t defaultValue, std::uint32_t& error) {
    return Parameters().getInt(section, valueName, defaultValue, error);
}

bool CNTService::GetParameterStringList(const std::string& section, const std::string& valueName,
                                        std::vector<std::string>& list) {
    return Parameters().getStringList(section, valueName, list);
}

bool CNTService::GetParameterBinary(const std::string& section, const std::string& valueName, std::string& bytes,
                                    std::uint32_t& error) {
    return Parameters().getBinary(section, valueName, bytes, error);
}

// Status reports

bool CNTService::ReportStatus(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint,
                              std::uint32_t controlsAccepted) {
    // Exit codes are passed as 0. SetStatus uses them only for the stopped state, so
    // ReportStatus(Stopped) reports exit code 0.
    return SetStatus(state, checkPoint, waitHint, controlsAccepted, 0, 0);
}

bool CNTService::ReportCurrentStatus() {
    // Re-sends the stored state. KeepValue leaves the stored checkpoint, wait hint and controls
    // untouched.
    return ReportStatus(CurrentState(), KeepValue, KeepValue, KeepValue);
}

bool CNTService::SetStatus(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint,
                           std::uint32_t controlsAccepted, std::uint32_t win32ExitCode,
                           std::uint32_t serviceSpecificExitCode) {
    // The report is built under the lock but sent after the lock is released, so the platform call
    // never holds statusMutex_ against the other thread.
    platform::ServiceStatus status;
    platform::StatusHandle handle = 0;
    {
        std::lock_guard lock(statusMutex_);
        // The state is stored even when no handle exists, so CurrentState stays accurate in a
        // console run.
        currentState_ = state;
        // The exit codes are kept for StoppedExitCode and are only filled into the report for
        // Stopped.
        if (state == Stopped) {
            status.win32ExitCode = win32ExitCode;
            status.serviceSpecificExitCode = serviceSpecificExitCode;
            stoppedWin32ExitCode_ = win32ExitCode;
            stoppedServiceExitCode_ = serviceSpecificExitCode;
        }
        // Settled states clear the progress fields. Example: a StartPending report with checkpoint
        // 3 and hint 5000, followed by ReportStatus(Running), sends 0 and 0; a later pending
        // report given KeepValue then also sends 0.
        if (state == Stopped || state == Running || state == Paused) {
            checkPoint_ = 0;
            waitHint_ = 0;
        } else {
            // In pending states KeepValue (0xFFFFFFFF) keeps the stored value, so a caller can
            // advance only the checkpoint.
            if (checkPoint != KeepValue) checkPoint_ = checkPoint;
            if (waitHint != KeepValue) waitHint_ = waitHint;
        }
        if (controlsAccepted != KeepValue) controlsAccepted_ = controlsAccepted;
        status.serviceType = Win32OwnProcess;
        status.currentState = state;
        // Pending states advertise no controls, but controlsAccepted_ is kept, so the next settled
        // report restores it.
        status.controlsAccepted = isPending(state) ? 0 : controlsAccepted_;
        status.checkPoint = checkPoint_;
        status.waitHint = waitHint_;
        // Copied under the lock because RegisterControlHandler writes the handle under the same
        // lock.
        handle = statusHandle_;
    }
    // No handle means a console run or a report before registration. The state has still been
    // stored.
    if (handle == 0) return false;
    return platform::setServiceStatus(handle, status);
}

std::uint32_t CNTService::CurrentState() const {
    std::lock_guard lock(statusMutex_);
    return currentState_;
}

std::uint32_t CNTService::CheckPoint() const {
    std::lock_guard lock(statusMutex_);
    return checkPoint_;
}

std::uint32_t CNTService::WaitHint() const {
    std::lock_guard lock(statusMutex_);
    return waitHint_;
}

std::uint32_t CNTService::StoppedExitCode() const {
    std::lock_guard lock(statusMutex_);
    // Example: Win32 code 1066 with service code 7 gives 7, while Win32 code 5 gives 5.
    return stoppedWin32ExitCode_ == platform::win32::ErrorServiceSpecificError ? stoppedServiceExitCode_
                                                                               : stoppedWin32ExitCode_;
}

// Dispatcher and controls

void CNTService::ServiceMainEntry(std::uint32_t argc, char** argv) {
    // argc arrives unsigned and is narrowed to int for ServiceMain. With no published object the
    // call does nothing, and no stopped status is reported.
    if (CNTService* service = instance_.load()) service->DispatchServiceMain(static_cast<int>(argc), argv);
}

std::uint32_t CNTService::HandlerExEntry(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                         void* /*context*/) {
    CNTService* service = instance_.load();
    // Without a service object the control is answered with the not-implemented code.
    return service ? service->ControlHandler(control, eventType, eventData)
                   : static_cast<std::uint32_t>(platform::win32::ErrorCallNotImplemented);
}

bool CNTService::ConsoleHandlerEntry(std::uint32_t ctrlType) {
    CNTService* service = instance_.load();
    // False reports the signal as not handled when no service object exists.
    return service != nullptr && service->OnConsoleControl(ctrlType);
}

bool CNTService::RegisterControlHandler() {
    std::lock_guard lock(statusMutex_);
    // Written under statusMutex_ so that SetStatus on the signal thread never reads a half-written
    // handle. A handle of 0 counts as failure.
    statusHandle_ = platform::registerServiceCtrlHandlerEx(serviceName_, HandlerExEntry, nullptr);
    return statusHandle_ != 0;
}

std::uint32_t CNTService::ControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData) {
    // Stays 0 for every code except 11, 12 and 13, whose handlers supply the result. Code 0
    // returns the not-implemented code at once, with no status report.
    std::uint32_t result = 0;
    switch (control) {
        case 0:
            return platform::win32::ErrorCallNotImplemented;
        case 1:
            OnStop();
            break;
        case 2:
            OnPause();
            break;
        case 3:
            OnContinue();
            break;
        case 4:
            OnInterrogate();
            break;
        case 5:
            OnShutdown();
            break;
        case 6:
            OnParamChange();
            break;
        case 7:
            OnNetBindAdd();
            break;
        case 8:
            OnNetBindRemove();
            break;
        case 9:
            OnNetBindEnable();
            break;
        case 10:
            OnNetBindDisable();
            break;
        case 11:
            result = OnDeviceEvent(eventType, eventData);
            break;
        case 12:
            result = OnHardwareProfileChange(eventType, eventData);
            break;
        case 13:
            result = OnPowerEvent(eventType, eventData);
            break;
        case 14:
            OnSessionChange(eventType, eventData);
            break;
        case 15:
            OnPreShutdown();
            break;
        case 16:
            OnTimeChange(eventData);
            break;
        case 32:
            OnTriggerEvent();
            break;
        default:
            // Every code without its own case lands here, including 17 to 31 and all codes above
            // 32.
            OnUserControl(control);
            break;
    }
    // Sent after every handled control, so the manager sees any state the operation stored, such
    // as a pending state set in OnStop. The result of the report is ignored.
    ReportCurrentStatus();
    return result;
}

void CNTService::DispatchServiceMain(int argc, char** argv) {
    // Registered before ServiceMain so that reports from the body have a handle. A failed
    // registration is not checked; SetStatus then returns false.
    RegisterControlHandler();
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;
    try {
        // CNTServiceTerminateException does not derive from std::exception, so only its own
        // handler catches it. catch (...) must stay last.
        ServiceMain(argc, argv);
    } catch (const CNTServiceTerminateException& e) {
        win32ExitCode = e.Win32ExitCode();
        serviceExitCode = e.ServiceSpecificExitCode();
    } catch (const std::exception& e) {
        ReportUnhandledException(std::string("Unhandled exception in CNTService::DispatchServiceMain: ") + e.what());
        win32ExitCode = platform::win32::ErrorExceptionInService;
    } catch (...) {
        ReportUnhandledException("Unhandled exception in CNTService::DispatchServiceMain");
        win32ExitCode = platform::win32::ErrorExceptionInService;
    }
    // Reached whether ServiceMain returned or threw. Passing 0 for controls (not KeepValue) also
    // sets the stored controls to 0.
    SetStatus(Stopped, 0, 0, 0, win32ExitCode, serviceExitCode);
}

void CNTService::ReportUnhandledException(const std::string& text) {
    // The file log when the body got as far as installing it; else the event
    // log, which needs nothing of the body; else standard error, which systemd
    // writes to its journal.
    try {
        // An installed NoopLog means no real log is in place yet. Any other log type receives the
        // text.
        if (dynamic_cast<stdext::NoopLog*>(&stdext::getLog()) == nullptr) {
            stdext::getLog().error(text);
            return;
        }
        // Falls through to standard error when event logging is off or the event report fails.
        if (eventLogging_ && eventLogSource_.ReportText(platform::eventlog::Error, MapEventId(0x40000010), text)) {
            return;
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    } catch (...) {
        // Nowhere left to report to; the stop report with its exit code follows.
    }
}

bool CNTService::RunAsService() {
    // The service manager's name buffer holds 255 characters.
    if (serviceName_.size() >= 256) {
        platform::setLastError(platform::win32::ErrorInvalidName);
        return false;
    }
    // The table ends with a null entry. serviceName_ is a member, so its c_str stays valid for the
    // whole dispatcher call.
    const platform::ServiceTableEntry table[] = {{serviceName_.c_str(), ServiceMainEntry}, {nullptr, nullptr}};
    // Blocks until the service has stopped. The dispatcher calls ServiceMainEntry in between.
    return platform::startServiceCtrlDispatcher(table);
}

void CNTService::RunConsole() {
    // Matching ignores case, and the program name at index 0 is never removed.
    static constexpr std::string_view consoleSwitches[] = {"-debug",       "/debug",       "-app",     "/app",
                                                           "-application", "/application", "-console", "/console"};
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    try {
        const std::vector<std::string> all = platform::processArguments();
        // A count of 0x40000000 or more ends the run with the out-of-memory code, the same result
        // as a failed allocation below.
        if (all.size() >= 0x40000000) throw CNTServiceTerminateException(platform::win32::ErrorOutOfMemory, 0);
        for (std::size_t i = 0; i < all.size(); ++i) {
            bool isConsoleSwitch = false;
            if (i > 0) {
                const std::string upper = stdext::toUpper(all[i]);
                for (const auto s : consoleSwitches) {
                    // Uppercasing both sides makes, for example, "-Debug" and "/CONSOLE" match.
                    if (upper == stdext::toUpper(std::string(s))) isConsoleSwitch = true;
                }
            }
            if (!isConsoleSwitch) arguments.push_back(all[i]);
        }
        // The pointers point into the strings of arguments, which must not change afterwards. Like
        // a C main's argv, the list ends with a null pointer.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        // Allocation failures become the terminate exception, so the caller receives the
        // out-of-memory code in that single type.
        throw CNTServiceTerminateException(platform::win32::ErrorOutOfMemory, 0);
    }

    // Installed only after the arguments are built, so an early throw leaves no handler behind.
    platform::setConsoleCtrlHandler(ConsoleHandlerEntry, true);
    // Taking the handler away again waits for a stop request in progress, so
    // no OnStop runs once this returns.
    struct RemoveHandler {
        ~RemoveHandler() { platform::setConsoleCtrlHandler(ConsoleHandlerEntry, false); }
    } removeHandler;
    // Exceptions from ServiceMain propagate to the caller, and no stopped status is reported. The
    // guard still removes the handler as the stack unwinds.
    ServiceMain(static_cast<int>(arguments.size()), argv.data());
}

bool CNTService::OnConsoleControl(std::uint32_t ctrlType) {
    switch (ctrlType) {
        case CtrlCEvent:
        case CtrlBreakEvent:
        case CtrlCloseEvent:
            OnStop();
            return true;
        default:
            return false;
    }
}

// The body and the control operations

void CNTService::ServiceMain(int /*argc*/, char** /*argv*/) {}
void CNTService::OnStop() {
    // The default only writes an event. A derived service must override this to make ServiceMain
    // return.
    WriteEvent(platform::eventlog::Information, 0x40000003, displayName_);
}
void CNTService::OnPause() {
    WriteEvent(platform::eventlog::Information, 0x40000004, displayName_);
}
void CNTService::OnContinue() {
    WriteEvent(platform::eventlog::Information, 0x40000005, displayName_);
}
void CNTService::OnInterrogate() {
    // Sends the stored status. When reached through ControlHandler, the status is then reported a
    // second time.
    ReportCurrentStatus();
}
void CNTService::OnShutdown() {
    WriteEvent(platform::eventlog::Information, 0x40000009, displayName_);
}
void CNTService::OnParamChange() {}
std::uint32_t CNTService::OnHardwareProfileChange(std::uint32_t, void*) {
    return 0;
}
std::uint32_t CNTService::OnPowerEvent(std::uint32_t, void*) {
    return 0;
}
void CNTService::OnNetBindAdd() {}
void CNTService::OnNetBindRemove() {}
void CNTService::OnNetBindEnable() {}
void CNTService::OnNetBindDisable() {}
std::uint32_t CNTService::OnDeviceEvent(std::uint32_t, void*) {
    return 0;
}
void CNTService::OnUserControl(std::uint32_t) {}
void CNTService::OnSessionChange(std::uint32_t, void*) {}
void CNTService::OnPreShutdown() {}
void CNTService::OnTimeChange(void*) {}
void CNTService::OnTriggerEvent() {}

void CNTService::WriteEvent(std::uint16_t type, std::uint32_t eventId, const std::string& text) {
    // Event ids pass through MapEventId, so a derived class can remap them.
    if (eventLogging_) eventLogSource_.ReportText(type, MapEventId(eventId), text);
}

// Texts

void CNTService::ShowHelp() {}

void CNTService::ShowMessage(const std::string& text) {
    // The display name always comes first, so line is never empty. A line end is added only when
    // the text lacks one, so a trailing "\n" is not doubled.
    std::string line = displayName_ + ": " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void CNTService::TraceMessage(const std::string& text) {
    TraceMessage(text.c_str());
}
// Both overloads end here, and the base traces nothing. A derived class overrides this overload to
// capture every trace.
void CNTService::TraceMessage(const char* /*text*/) {}

std::string CNTService::LoadMessageText(std::uint32_t messageId, const std::string& first) {
    // Only the framework table is consulted, so an id outside it gives an empty text.
    return insertTexts(frameworkMessage(messageId), first, nullptr);
}

std::string CNTService::LoadMessageText(std::uint32_t messageId, const std::string& first, const std::string& second) {
    return insertTexts(frameworkMessage(messageId), first, &second);
}

std::string CNTService::GetSystemErrorText(std::uint32_t error) {
    return platform::win32ErrorText(static_cast<int>(error));
}

std::string CNTService::FormatErrorMessage(std::uint32_t messageId, std::uint32_t error, bool forEventLog) {
    // Example with error 5 and message id 8: style 0 gives "5"; 1 gives "5 (<system text>)"; 2
    // gives the system text alone; 3 gives "Failed to delete the service: 5"; 4 inserts "5
    // (<system text>)" into that pattern; 5 inserts the system text.
    const std::uint32_t style = forEventLog ? eventMessageStyle_ : displayMessageStyle_;
    // For the event log only styles 0 to 2 give a text. Any higher style gives an empty one.
    if (forEventLog && style > 2) return {};
    const std::string number = std::to_string(error);
    switch (style) {
        case 0:
            return number;
        case 1:
            // Message 15 is also passed through MapMessageId, so a remapping of ids applies to
            // this pattern too.
            return LoadMessageText(MapMessageId(15), number, GetSystemErrorText(error));
        case 2:
            return GetSystemErrorText(error);
        case 3:
            return LoadMessageText(messageId, number);
        case 4:
            return LoadMessageText(messageId, LoadMessageText(MapMessageId(15), number, GetSystemErrorText(error)));
        case 5:
            return LoadMessageText(messageId, GetSystemErrorText(error));
        default:
            return {};
    }
}

std::uint32_t CNTService::MapMessageId(std::uint32_t messageId) {
    // Maps each id to itself. Overriding this redirects every message id the class looks up,
    // including 15; an id that is not in the framework table gives an empty text.
    return messageId;
}
std::uint32_t CNTService::MapEventId(std::uint32_t eventId) {
    // Maps each id to itself. Overriding this changes every event id passed to the event log,
    // including the one for unhandled exceptions.
    return eventId;
}
