/*
 * Installs, removes and controls one service through platform::serviceManager(), with the settings
 * of its CNTService, and reports failures as traced text, as error text for the caller and, when
 * logging is on, as event log entries. Installation creates the service under the database lock,
 * wipes the credentials, then registers the event source and applies the optional settings;
 * removal stops the service, deletes it and takes away its event source. The source name is
 * recorded under the service's own key at installation, so removal finds it even when the display
 * name given later differs. State changes send one request, then poll the status until the wanted
 * state or the timeout.
 */
#include "server/CNTServiceInstaller.h"

#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"
#include "stdext/StringUtils.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace {

using namespace platform::service;
namespace scm = platform::scm;
namespace win32 = platform::win32;

// With this timeout, stopBeforeRemoval and waitForState poll without limit; any other value bounds
// the sum of their sleeps, which may pass it by one interval.
constexpr std::uint32_t NoLimit = 0xFFFFFFFF;

// The service's own key, which keeps the name of the event source registered
// with it: removal takes away that source, whatever names its command line
// gives.
constexpr const char* ServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* EventSourceValue = "EventSource";
// Write access is needed to set or delete the recorded value; reading alone opens with KeyRead.
constexpr std::uint32_t ReadWrite = platform::registry::KeyRead | platform::registry::KeyWrite;

// Records sourceName with the service; 0 or the registry's error.
long recordEventSource(const std::string& serviceName, const std::string& sourceName) {
    platform::RegistryKey key;
    if (long error = platform::RegistryKey::localMachine().createKey(ServicesKey + serviceName, ReadWrite, key);
        error != 0) {
        return error;
    }
    // The value is stored with a terminating NUL appended, the form recordedEventSource insists on
    // before it strips it.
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
    // Anything but a non-empty, NUL-terminated Sz value counts as no record, so removal falls back
    // to the source name of the moment.
    if (key.queryValue(EventSourceValue, type, data) != 0 || type != platform::registry::Sz || data.empty() ||
        data.back() != '\0') {
        return {};
    }
    // Drops the terminator written by recordEventSource: a stored "Svc" plus NUL gives "Svc".
    data.pop_back();
    return data;
}

// Whether an installed service other than serviceName records sourceName:
// services installed with one display name share its source.
bool sourceUsedByAnother(const std::string& serviceName, const std::string& sourceName) {
    std::vector<platform::ServiceDefinition> services;
    // Not knowing is no reason to take the source away from under another.
    if (platform::serviceManager().enumerateServices(services) != 0) return true;
    // Reads each installed service's record in turn; the service being removed is skipped by name,
    // so its own record never counts.
    return std::any_of(services.begin(), services.end(), [&](const platform::ServiceDefinition& service) {
        return service.serviceName != serviceName && recordedEventSource(service.serviceName) == sourceName;
    });
}

// A missing key or value is ignored: the source itself has already been dealt with by the time the
// record is dropped.
void forgetEventSource(const std::string& serviceName) {
    platform::RegistryKey key;
    if (platform::RegistryKey::localMachine().openKey(ServicesKey + serviceName, ReadWrite, key) == 0) {
        (void)key.deleteValue(EventSourceValue);
    }
}

// One row per request number 0 to 3, the index changeServiceState and requestStateChange use: the
// state to wait for, and the message and event reported when sending the request fails.
struct StateRequest {
    // Continue waits for Running, like start, so both end at once on a service that already runs.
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

void sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Holds the install lock while it lives.
class DatabaseLock {
public:
    explicit DatabaseLock(platform::ServiceManager& manager) : manager_(manager) {}
    // Unlocks only after a successful lock, so each return from install after lock() releases the
    // database once and a failed lock is never undone.
    ~DatabaseLock() {
        if (held_) manager_.unlockDatabase();
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    // 0 on success, else the manager's error, which install reports as message 2.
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

bool CNTServiceInstaller::fail(std::uint32_t messageId, std::uint32_t error, std::string* errorText,
                               std::uint32_t& errorOut) {
    errorOut = error;
    // The text is always traced; errorText may be null, as in changeServiceState, whose callers
    // get only the error code.
    const std::string text = service_.FormatErrorMessage(service_.MapMessageId(messageId), error, false);
    service_.TraceMessage(text);
    if (errorText != nullptr) *errorText = text;
    return false;
}

// Does nothing when the service logs no events; otherwise writes an error entry with the mapped
// event id and the formatted text.
void CNTServiceInstaller::failureEvent(std::uint32_t messageId, std::uint32_t eventId, std::uint32_t error) {
    if (!service_.eventLogging_) return;
    service_.eventLogSource_.ReportText(platform::eventlog::Error, service_.MapEventId(eventId),
                                        service_.FormatErrorMessage(service_.MapMessageId(messageId), error, true));
}

// The steps run in a fixed order, the database lock held until return: connect, lock, dependency
// list, create, wipe credentials, event source, settings, information event. Each later step goes
// through the service's own member, so a derived service can take part.
bool CNTServiceInstaller::install(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerCreateService | scm::ManagerLock); result != 0) {
        return fail(1, static_cast<std::uint32_t>(result), &errorText, error);
    }
    DatabaseLock lock(manager);
    if (int result = lock.lock(); result != 0) return fail(2, static_cast<std::uint32_t>(result), &errorText, error);
    std::string dependencyList;
    // Any false from the dependency list is reported as message 25 with ErrorOutOfMemory.
    if (!service_.BuildDependencyList(dependencyList)) return fail(25, win32::ErrorOutOfMemory, &errorText, error);

    CNTService& s = service_;
    platform::ServiceDefinition definition;
    definition.serviceName = s.serviceName_;
    definition.displayName = s.displayName_;
    definition.description = s.description_;
    definition.serviceType = s.serviceType_;
    definition.startType = s.startType_;
    definition.errorControl = s.errorControl_;
    definition.commandLine = s.binaryPath_;
    definition.loadOrderGroup = s.loadOrderGroup_;
    definition.dependencies = s.dependencies_;
    definition.accountName = s.accountName_;
    const int created = manager.createService(definition);
    // The account's name and password are not kept once they are handed over.
    CNTServiceCommandLineInfo::Wipe(definition.accountName);
    CNTServiceCommandLineInfo::Wipe(s.accountName_);
    CNTServiceCommandLineInfo::Wipe(s.accountPassword_);
    // Checked only after the wipe, so the credentials are cleared on a failed creation too.
    if (created != 0) return fail(3, static_cast<std::uint32_t>(created), &errorText, error);

    // A failure from here on returns false with the service left created. The event source is
    // registered only when event logging is on.
    if (s.eventLogging_ && !s.InstallEventSource(errorText, error)) return false;
    if (!s.ApplyServiceSettings(s.serviceName_, errorText, error)) return false;
    s.WriteEvent(platform::eventlog::Information, 0x40000002, s.displayName_);
    return true;
}

bool CNTServiceInstaller::installEventSource(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    const CNTService& s = service_;
    // The message table lives in the program itself: it is the message file.
    std::string messageFile = s.messageFile_;
    // An empty messageFile_ falls back to the running program's path; an empty path as well is
    // message 4 with the last error.
    if (messageFile.empty()) {
        messageFile = platform::executablePath().string();
        if (messageFile.empty()) {
            return fail(4, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, error);
        }
    }
    // The source name is the one the log source holds now, which applyNames sets from a display
    // name given on the command line.
    const std::string sourceName = s.eventLogSource_.SourceName();
    if (!CNTEventLogSource::Install(s.eventLogSource_.LogName(), sourceName, messageFile, s.categoryMessageFile_,
                                    s.parameterMessageFile_, s.typesSupported_, s.categoryCount_)) {
        return fail(4, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, error);
    }
    // A name the store cannot hold as a key (far beyond what systemd takes)
    // leaves no record; its removal then takes the source it is given.
    if (long result = recordEventSource(s.serviceName_, sourceName); result != 0) {
        service_.TraceMessage("The event source cannot be recorded with the service: " +
                              service_.GetSystemErrorText(static_cast<std::uint32_t>(result)));
    }
    // True even when the record could not be written, since the source itself is registered.
    return true;
}

bool CNTServiceInstaller::applyServiceSettings(const std::string& serviceName, std::string& errorText,
                                               std::uint32_t& error) {
    errorText.clear();
    error = 0;
    struct Setting {
        bool set;
        std::uint32_t level;
        platform::ServiceConfigValue value;
        std::uint32_t messageId;
    };
    const CNTService& s = service_;
    // Each row: whether to apply it, the configuration level, its value and the message for a
    // failure. A row applies only when its value is non-empty or non-zero, so a
    // preShutdownTimeout_ of 0, say, leaves that setting as the manager has it.
    const Setting settings[] = {
        {!s.description_.empty(), scm::ConfigDescription, {s.description_, 0, {}}, 26},
        {s.failureActionsOnNonCrashFailures_ != 0,
         scm::ConfigFailureActionsFlag,
         {{}, s.failureActionsOnNonCrashFailures_, {}},
         27},
        {s.delayedAutoStart_ != 0, scm::ConfigDelayedAutoStartInfo, {{}, s.delayedAutoStart_, {}}, 28},
        {!s.requiredPrivileges_.empty(), scm::ConfigRequiredPrivilegesInfo, {{}, 0, s.requiredPrivileges_}, 29},
        {s.preShutdownTimeout_ != 0, scm::ConfigPreshutdownInfo, {{}, s.preShutdownTimeout_, {}}, 30},
        {s.launchProtection_ != 0, scm::ConfigLaunchProtected, {{}, s.launchProtection_, {}}, 32},
    };
    platform::ServiceManager& manager = platform::serviceManager();
    for (const auto& setting : settings) {
        if (!setting.set) continue;
        // Stops at the first failing row; rows applied before it stay applied.
        if (int result = manager.changeServiceConfig2(serviceName, setting.level, setting.value); result != 0) {
            return fail(setting.messageId, static_cast<std::uint32_t>(result), &errorText, error);
        }
    }
    return true;
}

// Builds a double-NUL-terminated list: dependencies A and B give A NUL B NUL NUL, and no
// dependencies give a single NUL.
bool CNTServiceInstaller::buildDependencyList(std::string& buffer) {
    try {
        buffer.clear();
        for (const auto& dependency : service_.dependencies_) {
            buffer += dependency;
            buffer += '\0';
        }
        buffer += '\0';
    } catch (const std::bad_alloc&) {
        // An allocation failure leaves a partial buffer and ErrorOutOfMemory as the last error.
        platform::setLastError(win32::ErrorOutOfMemory);
        return false;
    }
    return true;
}

// Order: connect, open, stop, delete, event source. Each manager failure is both written as a
// failure event and returned as message text.
bool CNTServiceInstaller::uninstall(std::string& errorText, std::uint32_t& error, std::uint32_t timeout) {
    errorText.clear();
    error = 0;
    const std::string& serviceName = service_.serviceName_;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerConnect); result != 0) {
        failureEvent(5, 0xC0000006, static_cast<std::uint32_t>(result));
        return fail(5, static_cast<std::uint32_t>(result), &errorText, error);
    }
    // Opening first makes a missing service fail here, before any attempt to stop it.
    if (int result = manager.openService(serviceName); result != 0) {
        failureEvent(6, 0xC0000007, static_cast<std::uint32_t>(result));
        return fail(6, static_cast<std::uint32_t>(result), &errorText, error);
    }
    // Deletion follows only once the service has stopped or its status could not be read; a
    // timeout ends removal with message 7.
    if (!stopBeforeRemoval(errorText, error, timeout)) return false;
    if (int result = manager.deleteService(serviceName); result != 0) {
        failureEvent(8, 0xC0000008, static_cast<std::uint32_t>(result));
        return fail(8, static_cast<std::uint32_t>(result), &errorText, error);
    }
    // Without event logging no source was registered, so none is removed.
    return !service_.eventLogging_ || removeEventSource(errorText, error);
}

bool CNTServiceInstaller::stopBeforeRemoval(std::string& errorText, std::uint32_t& error, std::uint32_t timeout) {
    const std::string& serviceName = service_.serviceName_;
    platform::ServiceManager& manager = platform::serviceManager();
    platform::ServiceStatus status;
    // A status that cannot be read, or a stopped service, goes straight on to deletion.
    if (manager.queryStatus(serviceName, status) != 0 || status.currentState == Stopped) return true;
    if (int result = manager.controlService(serviceName, ControlStop); result != 0) {
        // Recorded, and the removal goes on: the service may stop all the same.
        fail(16, static_cast<std::uint32_t>(result), &errorText, error);
    }
    // Polls every 250 ms and compares only after sleeping: with a timeout of 1000 the sleeps total
    // 250, 500, 750, 1000, then 1250 exceeds it, so up to 1250 ms plus queries; a timeout of 0
    // still sleeps once.
    std::uint32_t waited = 0;
    int result = manager.queryStatus(serviceName, status);
    while (result == 0 && status.currentState != Stopped) {
        sleepMs(250);
        waited += 250;
        if (timeout != NoLimit && waited > timeout) {
            result = win32::ErrorTimeout;
            break;
        }
        result = manager.queryStatus(serviceName, status);
    }
    // A failed query and the timeout both end here as message 7.
    if (result != 0) return fail(7, static_cast<std::uint32_t>(result), &errorText, error);
    return true;
}

bool CNTServiceInstaller::removeEventSource(std::string& errorText, std::uint32_t& error) {
    const std::string& serviceName = service_.serviceName_;
    const CNTEventLogSource& source = service_.eventLogSource_;
    // The source registered at installation; the display name given now
    // may name another service's source, or none at all.
    std::string sourceName = recordedEventSource(serviceName);
    // Without a record, the source name given now is taken.
    if (sourceName.empty()) sourceName = source.SourceName();
    // Uninstall runs only when no other service records the source, a failed enumeration counting
    // as such a record; a shared source stays registered while this service's record is still
    // dropped below.
    if (!sourceUsedByAnother(serviceName, sourceName) && !CNTEventLogSource::Uninstall(source.LogName(), sourceName)) {
        const auto failure = static_cast<std::uint32_t>(platform::getLastWin32Error());
        // Gone already (removed by hand, or with a service that shared it):
        // what the removal is to achieve holds.
        if (failure != static_cast<std::uint32_t>(win32::ErrorFileNotFound)) return fail(9, failure, &errorText, error);
    }
    forgetEventSource(serviceName);
    return true;
}

bool CNTServiceInstaller::changeServiceState(std::uint32_t request, std::uint32_t& error, std::uint32_t timeout,
                                             std::uint32_t pollInterval) {
    error = 0;
    // request indexes stateRequests: 0 start, 1 pause, 2 continue, 3 stop; anything else gives
    // ErrorInvalidParameter with no message or event.
    if (request >= std::size(stateRequests)) {
        error = win32::ErrorInvalidParameter;
        return false;
    }
    const StateRequest& wanted = stateRequests[request];
    const std::string& serviceName = service_.serviceName_;
    platform::ServiceManager& manager = platform::serviceManager();
    // Every manager failure is written as an event and recorded through fail without error text,
    // since these callers take only the code.
    auto failure = [&](std::uint32_t messageId, std::uint32_t eventId, int result) {
        failureEvent(messageId, eventId, static_cast<std::uint32_t>(result));
        return fail(messageId, static_cast<std::uint32_t>(result), nullptr, error);
    };
    if (int result = manager.connect(scm::ManagerConnect); result != 0) return failure(17, 0xC0000006, result);
    if (int result = manager.openService(serviceName); result != 0) return failure(18, 0xC0000007, result);
    platform::ServiceStatus status;
    if (int result = manager.queryStatus(serviceName, status); result != 0) return failure(24, 0xC000000F, result);
    // The request is sent only when the state differs; the wait still runs, so a service already
    // in the state returns true after one query.
    if (status.currentState != wanted.desiredState) {
        if (int result = requestStateChange(request); result != 0) {
            return failure(wanted.messageId, wanted.eventId, result);
        }
    }
    const int result = waitForState(wanted.desiredState, timeout, pollInterval);
    if (result == 0) return true;
    // The timeout or query failure is reported with the wanted state as a number next to the text.
    if (service_.eventLogging_) {
        service_.eventLogSource_.ReportTexts(
            platform::eventlog::Error, service_.MapEventId(0xC000000E), std::to_string(wanted.desiredState),
            service_.FormatErrorMessage(service_.MapMessageId(23), static_cast<std::uint32_t>(result), true));
    }
    return fail(23, static_cast<std::uint32_t>(result), nullptr, error);
}

// Request 0 starts, 1 pauses and 2 continues; every other value stops, and changeServiceState's
// range check limits that to 3.
int CNTServiceInstaller::requestStateChange(std::uint32_t request) {
    const std::string& serviceName = service_.serviceName_;
    platform::ServiceManager& manager = platform::serviceManager();
    return request == 0   ? manager.startService(serviceName)
           : request == 1 ? manager.controlService(serviceName, ControlPause)
           : request == 2 ? manager.controlService(serviceName, ControlContinue)
                          : manager.controlService(serviceName, ControlStop);
}

int CNTServiceInstaller::waitForState(std::uint32_t desiredState, std::uint32_t timeout, std::uint32_t pollInterval) {
    platform::ServiceManager& manager = platform::serviceManager();
    platform::ServiceStatus status;
    std::uint32_t waited = 0;
    for (;;) {
        // Queries before the first sleep, so a service already in desiredState costs no wait.
        const int result = manager.queryStatus(service_.serviceName_, status);
        if (result != 0) return result;
        if (status.currentState == desiredState) return 0;
        sleepMs(pollInterval);
        waited += pollInterval;
        // Checked after each sleep: pollInterval 250 and timeout 500 sleep to 250, 500, then 750
        // exceeds 500 and ends with ErrorTimeout.
        if (timeout != NoLimit && waited > timeout) return win32::ErrorTimeout;
    }
}

// Succeeds when platform::lookupAccountName accepts the account name; any other result is message
// 34.
bool CNTServiceInstaller::grantServiceLogonRight(std::string& errorText, std::uint32_t& error) {
    errorText.clear();
    error = 0;
    if (int result = platform::lookupAccountName(service_.accountName_); result != 0) {
        return fail(34, static_cast<std::uint32_t>(result), &errorText, error);
    }
    return true;
}

bool CNTServiceInstaller::findInstalledInstances(std::vector<std::string>& serviceNames, std::uint32_t& error) {
    serviceNames.clear();
    error = 0;
    platform::ServiceManager& manager = platform::serviceManager();
    if (int result = manager.connect(scm::ManagerConnect | scm::ManagerEnumerateService); result != 0) {
        error = static_cast<std::uint32_t>(result);
        return false;
    }
    // Matching ignores case: the program path and each command line are both upper-cased.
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
        // A substring test: a command line holding this program's path anywhere, for example
        // quoted and followed by /SN:a, counts as an instance.
        if (stdext::toUpper(service.commandLine).find(program) != std::string::npos) {
            serviceNames.push_back(service.serviceName);
        }
    }
    return true;
}

bool CNTServiceInstaller::queryDynamicInformation(std::uint32_t /*infoLevel*/, void** info) {
    if (info != nullptr) *info = nullptr;
    platform::setLastError(win32::ErrorCallNotImplemented);
    return false;
}
