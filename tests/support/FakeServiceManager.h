#pragma once

#include "platform/LastError.h"
#include "platform/ServiceManager.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// An in-process service manager whose services change state only when they
// are asked and polled, so that every case of installing, removing and
// controlling a service can be played without systemd. Put it in place with
// platform::ScopedServiceManager. One thread at a time.
class FakeServiceManager final : public platform::ServiceManager {
public:
    struct Service {
        platform::ServiceDefinition definition;
        std::uint32_t state = platform::service::Stopped;
        // How the service behaves.
        int startPolls = 0;        // status queries in start pending before it runs
        int stopPolls = 0;         // status queries in stop pending before it has stopped
        bool ignoresStop = false;  // a stop request leaves it running
        int stopControlError = 0;  // a stop request fails with this code (and the service stops all the same)
        std::map<std::uint32_t, platform::ServiceConfigValue> settings;  // from changeServiceConfig2
        int pendingPolls = 0;
    };

    std::map<std::string, Service> services;
    std::vector<std::string> calls;  // "start <name>", "control <name> <code>", "create <name>", "delete <name>"
    int connectError = 0;
    int lockError = 0;
    int enumerateError = 0;                 // enumerateServices fails with it
    std::set<std::uint32_t> refusedLevels;  // changeServiceConfig2 levels that fail with 120
    bool locked = false;

    Service& add(const std::string& name, std::uint32_t state = platform::service::Stopped) {
        Service& service = services[name];
        service.definition.serviceName = name;
        service.state = state;
        return service;
    }

    int connect(std::uint32_t) override { return connectError; }

    int lockDatabase() override {
        if (lockError != 0) return lockError;
        if (locked) return platform::win32::ErrorServiceDatabaseLocked;
        locked = true;
        return 0;
    }
    void unlockDatabase() override { locked = false; }

    int createService(const platform::ServiceDefinition& definition) override {
        calls.push_back("create " + definition.serviceName);
        if (services.count(definition.serviceName) != 0) return platform::win32::ErrorServiceExists;
        services[definition.serviceName].definition = definition;
        return 0;
    }

    int openService(const std::string& name) override {
        return services.count(name) != 0 ? 0 : platform::win32::ErrorServiceDoesNotExist;
    }

    int queryStatus(const std::string& name, platform::ServiceStatus& status) override {
        auto it = services.find(name);
        if (it == services.end()) return platform::win32::ErrorServiceDoesNotExist;
        Service& service = it->second;
        if (service.state == platform::service::StartPending && service.pendingPolls-- <= 0) {
            service.state = platform::service::Running;
        } else if (service.state == platform::service::StopPending && service.pendingPolls-- <= 0) {
            service.state = platform::service::Stopped;
        }
        status = platform::ServiceStatus{};
        status.serviceType = platform::service::Win32OwnProcess;
        status.currentState = service.state;
        return 0;
    }

    int startService(const std::string& name) override {
        calls.push_back("start " + name);
        auto it = services.find(name);
        if (it == services.end()) return platform::win32::ErrorServiceDoesNotExist;
        if (it->second.state != platform::service::Stopped) return platform::win32::ErrorServiceAlreadyRunning;
        it->second.state = platform::service::StartPending;
        it->second.pendingPolls = it->second.startPolls;
        return 0;
    }

    int controlService(const std::string& name, std::uint32_t control) override {
        calls.push_back("control " + name + " " + std::to_string(control));
        auto it = services.find(name);
        if (it == services.end()) return platform::win32::ErrorServiceDoesNotExist;
        Service& service = it->second;
        if (control != platform::service::ControlStop) return platform::win32::ErrorInvalidServiceControl;
        if (service.state == platform::service::Stopped) return platform::win32::ErrorServiceNotActive;
        if (!service.ignoresStop) {
            service.state = platform::service::StopPending;
            service.pendingPolls = service.stopPolls;
        }
        return service.stopControlError;
    }

    int deleteService(const std::string& name) override {
        calls.push_back("delete " + name);
        return services.erase(name) != 0 ? 0 : platform::win32::ErrorServiceDoesNotExist;
    }

    int changeServiceConfig2(const std::string& name, std::uint32_t infoLevel,
                             const platform::ServiceConfigValue& value) override {
        auto it = services.find(name);
        if (it == services.end()) return platform::win32::ErrorServiceDoesNotExist;
        if (refusedLevels.count(infoLevel) != 0) return platform::win32::ErrorCallNotImplemented;
        it->second.settings[infoLevel] = value;
        return 0;
    }

    int enumerateServices(std::vector<platform::ServiceDefinition>& list) override {
        list.clear();
        if (enumerateError != 0) return enumerateError;
        for (const auto& [name, service] : services) list.push_back(service.definition);
        return 0;
    }
};

}  // namespace testing_support
