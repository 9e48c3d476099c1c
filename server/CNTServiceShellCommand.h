#pragma once

#include <cstdint>
#include <string>

class CNTService;
class CNTServiceCommandLineInfo;

// The service's command line: reading the process's arguments into a
// CNTServiceCommandLineInfo and performing the action it selects, as
// CNTService's ParseCommandLine and ProcessShellCommand document. A cheap
// value: CNTService makes one for each call of those members, which forward
// to it; the action goes back through the service's virtual members
// (RunAsService, ChangeServiceState, Install, Uninstall, RunConsole,
// ShowHelp, ShowMessage...), so a derived service may replace them.
class CNTServiceShellCommand {
public:
    explicit CNTServiceShellCommand(CNTService& service) : service_(service) {}

    void parseCommandLine(CNTServiceCommandLineInfo& info);
    std::uint32_t processShellCommand(CNTServiceCommandLineInfo& info);

private:
    // False, with the message unless silent, when a name, description or
    // argument switch holds a control character.
    bool checkSwitchValues(const CNTServiceCommandLineInfo& info);
    // Takes the service name, display name and description the switches give
    // where the service allows them.
    void applyNames(const CNTServiceCommandLineInfo& info);
    std::uint32_t changeState(const CNTServiceCommandLineInfo& info);
    std::uint32_t uninstall(const CNTServiceCommandLineInfo& info);
    std::uint32_t runConsole();
    // The install action.
    std::uint32_t install(CNTServiceCommandLineInfo& info);
    // The installed command line: the program and the switches the service
    // allows; false with the error in result, its message shown unless
    // silent.
    bool buildCommandLine(const CNTServiceCommandLineInfo& info, std::string& commandLine, std::uint32_t& result);
    // Takes the account and wipes the password, which is never kept.
    void takeAccount(CNTServiceCommandLineInfo& info);

    CNTService& service_;
};
