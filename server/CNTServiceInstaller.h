#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CNTService;

// Installation, removal and control of one service through the service
// manager (platform::serviceManager()), with the settings the service holds.
// A cheap value: CNTService makes one for each call of its installation
// members, which forward to it; where one step takes another (Install takes
// the dependency list, the event source and the settings) it goes back
// through the service's virtual member, so a derived service may replace it.
// Errors as CNTService's members document them.
class CNTServiceInstaller {
public:
    explicit CNTServiceInstaller(CNTService& service) : service_(service) {}

    bool install(std::string& errorText, std::uint32_t& error);
    bool uninstall(std::string& errorText, std::uint32_t& error, std::uint32_t timeout);
    bool installEventSource(std::string& errorText, std::uint32_t& error);
    bool applyServiceSettings(const std::string& serviceName, std::string& errorText, std::uint32_t& error);
    bool buildDependencyList(std::string& buffer);
    bool changeServiceState(std::uint32_t request, std::uint32_t& error, std::uint32_t timeout,
                            std::uint32_t pollInterval);
    bool grantServiceLogonRight(std::string& errorText, std::uint32_t& error);
    bool findInstalledInstances(std::vector<std::string>& serviceNames, std::uint32_t& error);
    bool queryDynamicInformation(std::uint32_t infoLevel, void** info);

    // "Message n": the error, its text for the user (traced, and stored in
    // errorText when given); always false.
    bool fail(std::uint32_t messageId, std::uint32_t error, std::string* errorText, std::uint32_t& errorOut);
    // The failure event of an operation, with the error text for the event log.
    void failureEvent(std::uint32_t messageId, std::uint32_t eventId, std::uint32_t error);

private:
    // Sends the start, pause, continue or stop request; 0 or the error.
    int requestStateChange(std::uint32_t request);
    // Waits until the service is in desiredState; 0 or the error.
    int waitForState(std::uint32_t desiredState, std::uint32_t timeout, std::uint32_t pollInterval);
    // Stops a running service before its removal and waits at most timeout ms.
    bool stopBeforeRemoval(std::string& errorText, std::uint32_t& error, std::uint32_t timeout);
    bool removeEventSource(std::string& errorText, std::uint32_t& error);

    CNTService& service_;
};
