#pragma once

#include "platform/ServiceControl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The service manager as a program that installs, removes and controls
// services sees it (OpenSCManager, CreateService, OpenService,
// QueryServiceStatus, StartService, ControlService, DeleteService,
// ChangeServiceConfig2, EnumServicesStatus with QueryServiceConfig), with two
// back ends behind one interface: systemd (the program's) and an in-process
// fake for tests (tests/support/FakeServiceManager.h).
//
// Services are named by their service name; every operation returns 0 or a
// Windows error code: ErrorServiceExists (1073) for a service that is
// installed already, ErrorServiceDoesNotExist (1060) for one that is not,
// ErrorInvalidName (123) for a name the manager cannot take.
namespace platform {

namespace scm {
// Service manager access rights.
inline constexpr std::uint32_t ManagerConnect = 0x0001;
inline constexpr std::uint32_t ManagerCreateService = 0x0002;
inline constexpr std::uint32_t ManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t ManagerLock = 0x0008;
// Start types.
inline constexpr std::uint32_t AutoStart = 2;
inline constexpr std::uint32_t DemandStart = 3;
// Information levels of changeServiceConfig2.
inline constexpr std::uint32_t ConfigDescription = 1;
inline constexpr std::uint32_t ConfigDelayedAutoStartInfo = 3;
inline constexpr std::uint32_t ConfigFailureActionsFlag = 5;
inline constexpr std::uint32_t ConfigRequiredPrivilegesInfo = 6;
inline constexpr std::uint32_t ConfigPreshutdownInfo = 7;
inline constexpr std::uint32_t ConfigLaunchProtected = 12;
}  // namespace scm

// An installed service's configuration.
struct ServiceDefinition {
    std::string serviceName;
    std::string displayName;
    std::string description;
    std::uint32_t serviceType = service::Win32OwnProcess;
    std::uint32_t startType = scm::DemandStart;
    std::uint32_t errorControl = 0;
    // The program and its arguments in the manager's syntax (see
    // quoteServiceArgument).
    std::string commandLine;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;  // service names
    std::string accountName;                // empty: the manager's own account
};

// The value of a changeServiceConfig2 level: a text, a number or a list.
struct ServiceConfigValue {
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::string> list;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Whether the manager can be used with the access rights (OpenSCManager).
    virtual int connect(std::uint32_t access) = 0;
    // Keeps other installers out until unlockDatabase (LockServiceDatabase);
    // ErrorServiceDatabaseLocked while another holds the lock.
    virtual int lockDatabase() = 0;
    virtual void unlockDatabase() = 0;
    virtual int createService(const ServiceDefinition& definition) = 0;
    // Whether the service is installed (OpenService).
    virtual int openService(const std::string& name) = 0;
    // The state (and controls accepted) of an installed service.
    virtual int queryStatus(const std::string& name, ServiceStatus& status) = 0;
    // Asks the service to start; does not wait for it.
    virtual int startService(const std::string& name) = 0;
    // Sends a control (service::ControlStop, ...); does not wait for it.
    virtual int controlService(const std::string& name, std::uint32_t control) = 0;
    virtual int deleteService(const std::string& name) = 0;
    virtual int changeServiceConfig2(const std::string& name, std::uint32_t infoLevel,
                                     const ServiceConfigValue& value) = 0;
    // Every installed service with its configuration.
    virtual int enumerateServices(std::vector<ServiceDefinition>& services) = 0;
};

// The process's service manager: systemd, unless a test has put another in
// place. Not for use while a ScopedServiceManager comes or goes.
ServiceManager& serviceManager();

// Puts a service manager in place for its lifetime (tests).
class ScopedServiceManager {
public:
    explicit ScopedServiceManager(ServiceManager& manager);
    ~ScopedServiceManager();
    ScopedServiceManager(const ScopedServiceManager&) = delete;
    ScopedServiceManager& operator=(const ScopedServiceManager&) = delete;

private:
    ServiceManager* previous_;
};

// The unit file that createService writes for a definition. Pure.
std::string systemdUnitText(const ServiceDefinition& definition);

// One argument of a command line in the manager's (systemd's) syntax: '%' and
// '$' doubled so nothing is expanded, and the argument enclosed in double
// quotes, with '\' and '"' escaped, when always is set or it is empty or
// holds a blank, a quote, a backslash or ';'. Pure.
std::string quoteServiceArgument(std::string_view argument, bool always);

// Arguments kept as written (split by the manager's own rules), with '%' and
// '$' doubled. Pure.
std::string escapeServiceArguments(std::string_view arguments);

// Whether the account exists on this machine (LookupAccountName): 0, or
// ErrorNoneMapped (1332) when it does not.
int lookupAccountName(const std::string& account);

}  // namespace platform
