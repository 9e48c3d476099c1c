// Installing, removing and controlling the service through the service
// manager.
#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"
#include "stdext/StringUtils.h"

#include <chrono>
#include <new>
#include <thread>

namespace {

using namespace platform::service;
namespace scm = platform::scm;
namespace win32 = platform::win32;

// A timeout equal to this value makes the wait loops in Uninstall and ChangeServiceState poll
// until the state is reached or a query fails.
constexpr std::uint32_t NoLimit = 0xFFFFFFFF;

// The service's own key, which keeps the name of the event source registered
// with it: removal takes away that source, whatever names its command line
// gives.
constexpr const char* ServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* EventSourceValue = "EventSource";
constexpr std::uint32_t ReadWrite = platform::registry::KeyRead | platform::registry::KeyWrite;

// Records sourceName with the service; 0 or the registry's error.
long recordEventSource(const std::string& serviceName, const std::string& sourceName) {
    platform::RegistryKey key;
    // The service's key is opened, or created when absent, with read and write access.
    if (long error = platform::RegistryKey::localMachine().createKey(ServicesKey + serviceName, ReadWrite, key);
        error != 0) {
        return error;
    }
    // The value is stored with an explicit trailing NUL that recordedEventSource requires and
    // strips, so a source "Svc" is written as four bytes and read back as "Svc".
    return key.setValue(EventSourceValue, platform::registry::Sz, sourceName + '\0');
}

// The source recorded with the service, or empty when none is (a service
// installed before sources were recorded, or without event logging).
std::string recordedEventSource(const std::string& serviceName) {
    platform::RegistryKey key;
    if (platform::RegistryKey::localMachine().openKey(ServicesKey + serviceName, platform::registry::KeyRead, key) !=
        0) {
        return {};
    }
    std::uint32_t type = 0;
    std::string data;
    // Anything but a string value ending in NUL reads as no record, which makes Uninstall fall
    // back to the source name of the current run.
    if (key.queryValue(EventSourceValue, type, data) != 0 || type != platform::registry::Sz || data.empty() ||
        data.back() != '\0') {
        return {};
    }
    data.pop_back();
    return data;
}

// Errors opening the key or deleting the value are ignored; the value only matters to a later
// removal.
void forgetEventSource(const std::string& serviceName) {
    platform::RegistryKey key;
    if (platform::RegistryKey::localMachine().openKey(ServicesKey + serviceName, ReadWrite, key) == 0) {
        (void)key.deleteValue(EventSourceValue);
    }
}

// Entries are indexed by request: 0 start, 1 pause, 2 continue, 3 stop; start and continue both
// wait for Running.
struct StateRequest {
    std::uint32_t desiredState;
    std::uint32_t messageId;  // when the request itself fails
    std::uint32_t eventId;
};

// Start, pause, continue, stop.
constexpr StateRequest stateRequests[] = {
    {Running, 19, 0xC000000A},
    {Paused, 21, 0xC000000D},
    {Running, 20, 0xC000000C},
    {Stopped, 22, 0xC000000B},
};

// Blocks the calling thread; both wait loops call it between status queries.
void sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Holds the install lock while it lives.
class DatabaseLock {
public:
    explicit DatabaseLock(platform::ServiceManager& manager) : manager_(manager) {}
    ~DatabaseLock() {
        if (held_) manager_.unlockDatabase();
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    // held_ becomes true only when lockDatabase returns 0, so the destructor releases only a lock
    // this object took.
    int lock() {
        const int result = manager_.lockDatabase();
        held_ = result == 0;
        return result;
    }

private:
    platform::ServiceManager& manager_;
    bool held_ = false;
};

}  // namespace

// Always returns false so callers can write return Fail(...); the error is stored first, and the
// text is traced even when errorText is null.
bool CNTService::Fail(std::uint32_t messageId, std::uint32_t error, std::string* errorText, std::uint32_t& errorOut) {
    errorOut = error;
    const std::string text = FormatErrorMessage(MapMessageId(messageId), error, false);
    TraceMessage(text);
    if (errorText != nullptr) *errorText = text;
    return false;
}

void CNTService::FailureEvent(std::uint32_t messageId, std::uint32_t eventId, std::uint32_t error) {
    // With event logging off, failures are only traced through Fail.
    if (!eventLogging_) return;
    eventLogSource_.ReportText(platform::eventlog::Error, MapEventId(eventId),
                               FormatErrorMessage(MapMessageId(messageId), error, true));
}

bool CNTService::Install(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerCreateService | scm::ManagerLock); result != 0) {
        return Fail(1, static_cast<std::uint32_t>(result), &errorText, error);
    }
    // The lock lives until Install returns, so it covers the creation, the event source and the
    // settings, and is released on every return path.
    DatabaseLock lock(manager);
    if (int result = lock.lock(); result != 0) return Fail(2, static_cast<std::uint32_t>(result), &errorText, error);
    std::string dependencyList;
    // Only running out of memory fails here.
    if (!BuildDependencyList(dependencyList)) return Fail(25, win32::ErrorOutOfMemory, &errorText, error);

    platform::ServiceDefinition definition;
    definition.serviceName = serviceName_;
    definition.displayName = displayName_;
    definition.description = description_;
    definition.serviceType = serviceType_;
    definition.startType = startType_;
    definition.errorControl = errorControl_;
    definition.commandLine = binaryPath_;
    definition.loadOrderGroup = loadOrderGroup_;
    definition.dependencies = dependencies_;
    definition.accountName = accountName_;
    const int created = manager.createService(definition);
    // The account's name and password are not kept once they are handed over.
    CNTServiceCommandLineInfo::Wipe(definition.accountName);
    CNTServiceCommandLineInfo::Wipe(accountName_);
    CNTServiceCommandLineInfo::Wipe(accountPassword_);
    if (created != 0) return Fail(3, static_cast<std::uint32_t>(created), &errorText, error);

    // From here a failure returns false with the service already created; nothing in this method
    // deletes it.
    if (eventLogging_ && !InstallEventSource(errorText, error)) return false;
    if (!ApplyServiceSettings(serviceName_, errorText, error)) return false;
    WriteEvent(platform::eventlog::Information, 0x40000002, displayName_);
    return true;
}

bool CNTService::InstallEventSource(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    // The message table lives in the program itself: it is the message file.
    std::string messageFile = messageFile_;
    // The executable path serves as the message file when messageFile_ is empty; an unresolvable
    // path fails before any source is installed.
    if (messageFile.empty()) {
        messageFile = platform::executablePath().string();
        if (messageFile.empty()) {
            return Fail(4, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, error);
        }
    }
    const std::string sourceName = eventLogSource_.SourceName();
    if (!CNTEventLogSource::Install(eventLogSource_.LogName(), sourceName, messageFile, categoryMessageFile_,
                                    parameterMessageFile_, typesSupported_, categoryCount_)) {
        return Fail(4, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, error);
    }
    // A name the store cannot hold as a key (far beyond what systemd takes)
    // leaves no record; its removal then takes the source it is given.
    if (long result = recordEventSource(serviceName_, sourceName); result != 0) {
        TraceMessage("The event source cannot be recorded with the service: " +
                     GetSystemErrorText(static_cast<std::uint32_t>(result)));
    }
    // A failed record is only traced and still returns true.
    return true;
}

bool CNTService::ApplyServiceSettings(const std::string& serviceName, std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    struct Setting {
        bool set;
        std::uint32_t level;
        platform::ServiceConfigValue value;
        std::uint32_t messageId;
    };
    // Each setting is sent only when its member is non-zero or non-empty; the message id tells
    // which one failed.
    const Setting settings[] = {
        {!description_.empty(), scm::ConfigDescription, {description_, 0, {}}, 26},
        {failureActionsOnNonCrashFailures_ != 0,
         scm::ConfigFailureActionsFlag,
         {{}, failureActionsOnNonCrashFailures_, {}},
         27},
        {delayedAutoStart_ != 0, scm::ConfigDelayedAutoStartInfo, {{}, delayedAutoStart_, {}}, 28},
        {!requiredPrivileges_.empty(), scm::ConfigRequiredPrivilegesInfo, {{}, 0, requiredPrivileges_}, 29},
        {preShutdownTimeout_ != 0, scm::ConfigPreshutdownInfo, {{}, preShutdownTimeout_, {}}, 30},
        {launchProtection_ != 0, scm::ConfigLaunchProtected, {{}, launchProtection_, {}}, 32},
    };
    platform::ServiceManager& manager = platform::serviceManager();
    for (const auto& setting : settings) {
        if (!setting.set) continue;
        // The first failure stops the loop, and settings applied before it stay in place.
        if (int result = manager.changeServiceConfig2(serviceName, setting.level, setting.value); result != 0) {
            return Fail(setting.messageId, static_cast<std::uint32_t>(result), &errorText, error);
        }
    }
    return true;
}

bool CNTService::BuildDependencyList(std::string& buffer) {
    try {
        buffer.clear();
        for (const auto& dependency : dependencies_) {
            buffer += dependency;
            buffer += '\0';
        }
        // The list ends with an extra NUL: dependencies "a" and "b" give "a\0b\0\0", and none
        // gives a single NUL.
        buffer += '\0';
    } catch (const std::bad_alloc&) {
        // Sets the platform's last error so a caller can read it as it does after other platform
        // failures.
        platform::setLastError(win32::ErrorOutOfMemory);
        return false;
    }
    return true;
}

bool CNTService::Uninstall(std::string& errorText, std::uint32_t& error, std::uint32_t timeout) {
    errorText.clear();
    error = 0;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerConnect); result != 0) {
        FailureEvent(5, 0xC0000006, static_cast<std::uint32_t>(result));
        return Fail(5, static_cast<std::uint32_t>(result), &errorText, error);
    }
    if (int result = manager.openService(serviceName_); result != 0) {
        FailureEvent(6, 0xC0000007, static_cast<std::uint32_t>(result));
        return Fail(6, static_cast<std::uint32_t>(result), &errorText, error);
    }
    platform::ServiceStatus status;
    // If this first status query fails, the stop is skipped and deletion is tried directly.
    if (manager.queryStatus(serviceName_, status) == 0 && status.currentState != Stopped) {
        if (int result = manager.controlService(serviceName_, ControlStop); result != 0) {
            // Recorded, and the removal goes on: the service may stop all the same.
            Fail(16, static_cast<std::uint32_t>(result), &errorText, error);
        }
        std::uint32_t waited = 0;
        int result = manager.queryStatus(serviceName_, status);
        // With timeout 1000 the fourth sleep makes waited 1000, not over the limit, so the state
        // is queried again; the fifth makes it 1250 and ends with the timeout code. A timeout of 0
        // ends after one sleep.
        while (result == 0 && status.currentState != Stopped) {
            sleepMs(250);
            waited += 250;
            if (timeout != NoLimit && waited > timeout) {
                result = win32::ErrorTimeout;
                break;
            }
            result = manager.queryStatus(serviceName_, status);
        }
        if (result != 0) return Fail(7, static_cast<std::uint32_t>(result), &errorText, error);
    }
    if (int result = manager.deleteService(serviceName_); result != 0) {
        FailureEvent(8, 0xC0000008, static_cast<std::uint32_t>(result));
        return Fail(8, static_cast<std::uint32_t>(result), &errorText, error);
    }
    if (eventLogging_) {
        // The source registered at installation; the display name given now
        // may name another service's source, or none at all.
        std::string sourceName = recordedEventSource(serviceName_);
        // Without a record the source named by the current display name is removed.
        if (sourceName.empty()) sourceName = eventLogSource_.SourceName();
        if (!CNTEventLogSource::Uninstall(eventLogSource_.LogName(), sourceName)) {
            return Fail(9, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, error);
        }
        // The record is removed only after the source was uninstalled, so a failed removal leaves
        // it for another attempt.
        forgetEventSource(serviceName_);
    }
    return true;
}

bool CNTService::ChangeServiceState(std::uint32_t request, std::uint32_t& error, std::uint32_t timeout,
                                    std::uint32_t pollInterval) {
    error = 0;
    // An out-of-range request fails without connecting, tracing or reporting an event.
    if (request >= std::size(stateRequests)) {
        error = win32::ErrorInvalidParameter;
        return false;
    }
    const StateRequest& wanted = stateRequests[request];
    platform::ServiceManager& manager = platform::serviceManager();
    auto failure = [&](std::uint32_t messageId, std::uint32_t eventId, int result) {
        FailureEvent(messageId, eventId, static_cast<std::uint32_t>(result));
        return Fail(messageId, static_cast<std::uint32_t>(result), nullptr, error);
    };
    if (int result = manager.connect(scm::ManagerConnect); result != 0) return failure(17, 0xC0000006, result);
    if (int result = manager.openService(serviceName_); result != 0) return failure(18, 0xC0000007, result);
    platform::ServiceStatus status;
    if (int result = manager.queryStatus(serviceName_, status); result != 0) return failure(24, 0xC000000F, result);
    // A service already in the wanted state gets no request, and the first query of the loop
    // returns true.
    if (status.currentState != wanted.desiredState) {
        const int result = request == 0   ? manager.startService(serviceName_)
                           : request == 1 ? manager.controlService(serviceName_, ControlPause)
                           : request == 2 ? manager.controlService(serviceName_, ControlContinue)
                                          : manager.controlService(serviceName_, ControlStop);
        if (result != 0) return failure(wanted.messageId, wanted.eventId, result);
    }
    std::uint32_t waited = 0;
    for (;;) {
        int result = manager.queryStatus(serviceName_, status);
        if (result == 0 && status.currentState == wanted.desiredState) return true;
        if (result == 0) {
            sleepMs(pollInterval);
            waited += pollInterval;
            // With timeout 5000 and pollInterval 250, the 21st sleep makes waited 5250 and ends
            // the wait without a further query.
            if (timeout != NoLimit && waited > timeout) result = win32::ErrorTimeout;
        }
        if (result != 0) {
            if (eventLogging_) {
                eventLogSource_.ReportTexts(
                    platform::eventlog::Error, MapEventId(0xC000000E), std::to_string(wanted.desiredState),
                    FormatErrorMessage(MapMessageId(23), static_cast<std::uint32_t>(result), true));
            }
            // error holds the query's error or the timeout code; ProcessShellCommand formats its
            // message from it.
            return Fail(23, static_cast<std::uint32_t>(result), nullptr, error);
        }
    }
}

bool CNTService::GrantServiceLogonRight(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    // Only checks that the account name can be looked up; no right is changed here.
    if (int result = platform::lookupAccountName(accountName_); result != 0) {
        return Fail(34, static_cast<std::uint32_t>(result), &errorText, error);
    }
    return true;
}

bool CNTService::FindInstalledInstances(std::vector<std::string>& serviceNames, std::uint32_t& error) {
    serviceNames.clear();
    error = 0;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerConnect | scm::ManagerEnumerateService); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return false;
    }
    const std::string program = stdext::toUpper(platform::executablePath().string());
    if (program.empty()) {
        error = static_cast<std::uint32_t>(platform::getLastWin32Error());
        return false;
    }
    std::vector<platform::ServiceDefinition> services;
    if (int result = manager.enumerateServices(services); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return false;
    }
    for (const auto& service : services) {
        // Upper-casing both sides makes the match ignore case, and as a substring match it also
        // accepts a command line naming a longer path that begins with this one.
        if (stdext::toUpper(service.commandLine).find(program) != std::string::npos) {
            serviceNames.push_back(service.serviceName);
        }
    }
    return true;
}

bool CNTService::QueryDynamicInformation(std::uint32_t /*infoLevel*/, void** info) {
    // Always fails with call-not-implemented, after setting a non-null info to null.
    if (info != nullptr) *info = nullptr;
    platform::setLastError(win32::ErrorCallNotImplemented);
    return false;
}
