#pragma once

#include <cstdint>
#include <string>

// The switches of the program's command line, as CNTService::ParseCommandLine
// reads them and CNTService::ProcessShellCommand performs them.
//
// A switch starts with '-' or '/'; names match in any case. Action switches:
// install, start, pause, continue, stop, remove/uninstall,
// debug/app/application/console, help/?; the last one wins. Flags: silent,
// auto, EnableServiceLogonRight. Value switches (at least one character after
// the prefix; the value keeps its case): T: time-out in milliseconds, SCL:
// extra arguments, SD: description, SN: service name, SDN: display name,
// P: password, U: user name. Anything else is ignored.
class CNTServiceCommandLineInfo {
public:
    enum Action : std::uint32_t {
        RunAsService = 0,
        StartService = 1,
        PauseService = 2,
        ContinueService = 3,
        StopService = 4,
        InstallService = 5,
        UninstallService = 6,
        RunConsole = 7,
        ShowHelp = 8,
    };

    CNTServiceCommandLineInfo() = default;
    // Overwrites the password and user name before releasing them.
    virtual ~CNTServiceCommandLineInfo();
    CNTServiceCommandLineInfo(const CNTServiceCommandLineInfo&) = delete;
    CNTServiceCommandLineInfo& operator=(const CNTServiceCommandLineInfo&) = delete;

    // Applies one argument, its '-' or '/' already removed when isSwitch is
    // set. An argument that is not a switch changes nothing; isLast has no
    // effect.
    virtual void ParseParam(const std::string& param, bool isSwitch, bool isLast);

    // Overwrites every character of the text with a zero byte; its length
    // stays.
    static void Wipe(std::string& text);

    std::uint32_t action = RunAsService;
    bool actionGiven = false;  // an action switch was among the arguments
    std::uint32_t timeout = 5000;
    bool silent = false;
    std::string extraArguments;
    std::string serviceName;
    std::string displayName;
    std::string description;
    std::string userName;
    std::string password;
    bool autoStart = false;
    bool grantLogonRight = false;
};
