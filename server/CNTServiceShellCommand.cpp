/*
 * Turns the process's command line into a CNTServiceCommandLineInfo and carries out the action it
 * names against one CNTService. parseCommandLine fills the info; processShellCommand then refuses
 * values holding control characters, copies the permitted names onto the service and dispatches to
 * the service run, state changes, installation, removal, the console run or help, returning a code
 * fit as the exit status. Installation builds the installed command line from the executable path
 * and the permitted switches, so the service manager later starts the program with the same names.
 */
#include "server/CNTServiceShellCommand.h"

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"
#include "server/CNTServiceInstaller.h"

namespace {

namespace win32 = platform::win32;

// Each piece appended to the installed command line must fit a buffer of
// this size, its terminating NUL included.
constexpr std::size_t MaxPiece = 2048;

// Bytes below 0x20 and DEL count; bytes from 0x80 up, as in UTF-8 text, pass, since the cast keeps
// them unsigned.
bool hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

void CNTServiceShellCommand::parseCommandLine(CNTServiceCommandLineInfo& info) {
    const std::vector<std::string> arguments = platform::processArguments();
    // Argument 0, the program itself, is skipped; a leading - or / marks a switch and is stripped
    // before ParseParam, which also learns whether the argument is the last.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool isSwitch = !argument.empty() && (argument[0] == '-' || argument[0] == '/');
        info.ParseParam(isSwitch ? argument.substr(1) : argument, isSwitch, i + 1 == arguments.size());
    }
    // A service installed with these switches is started with them and
    // nothing else: that is the run under the service manager.
    if (!info.actionGiven && (!info.serviceName.empty() || !info.displayName.empty() || !info.description.empty() ||
                              !info.extraArguments.empty())) {
        // So a command line holding only a service name switch, with no action switch, runs as
        // that service.
        info.action = CNTServiceCommandLineInfo::RunAsService;
    }
}

std::uint32_t CNTServiceShellCommand::processShellCommand(CNTServiceCommandLineInfo& info) {
    // Runs before applyNames, so a refused value never reaches the service's fields.
    if (!checkSwitchValues(info)) return win32::ErrorInvalidParameter;
    // Every action, removal and state changes included, then works on the names given.
    applyNames(info);

    switch (info.action) {
        case CNTServiceCommandLineInfo::RunAsService:
            // systemd learns how the service ended from the exit status.
            return service_.RunAsService() ? service_.StoppedExitCode()
                                           : static_cast<std::uint32_t>(platform::getLastWin32Error());
        case CNTServiceCommandLineInfo::StartService:
        case CNTServiceCommandLineInfo::PauseService:
        case CNTServiceCommandLineInfo::ContinueService:
        case CNTServiceCommandLineInfo::StopService:
            return changeState(info);
        case CNTServiceCommandLineInfo::InstallService:
            return install(info);
        case CNTServiceCommandLineInfo::UninstallService:
            return uninstall(info);
        case CNTServiceCommandLineInfo::RunConsole:
            return runConsole();
        case CNTServiceCommandLineInfo::ShowHelp:
            service_.ShowHelp();
            return 0;
        // An unknown action does nothing and exits with 0.
        default:
            return 0;
    }
}

bool CNTServiceShellCommand::checkSwitchValues(const CNTServiceCommandLineInfo& info) {
    // A control character in a name, description or argument could add
    // directives to a unit file or lines to a log: refused for every action.
    struct Checked {
        const char* switchName;
        const std::string& value;
    };
    for (const Checked& checked :
         {Checked{"SN:", info.serviceName}, Checked{"SDN:", info.displayName}, Checked{"SD:", info.description},
          Checked{"SCL:", info.extraArguments}, Checked{"U:", info.userName}}) {
        if (hasControlCharacter(checked.value)) {
            if (!info.silent) {
                service_.ShowMessage(std::string("The value of the switch ") + checked.switchName +
                                     " holds a control character.");
            }
            return false;
        }
    }
    return true;
}

void CNTServiceShellCommand::applyNames(const CNTServiceCommandLineInfo& info) {
    CNTService& s = service_;
    if (s.allowServiceName_ && !info.serviceName.empty()) s.serviceName_ = info.serviceName;
    if (s.allowDisplayName_ && !info.displayName.empty()) {
        s.displayName_ = info.displayName;
        s.eventLogSource_.SetSourceName(s.displayName_);
    }
    if (s.allowDescription_ && !info.description.empty()) s.description_ = info.description;
}

std::uint32_t CNTServiceShellCommand::changeState(const CNTServiceCommandLineInfo& info) {
    // Request and message of start, pause, continue, stop.
    static constexpr std::uint32_t requests[] = {0, 1, 2, 3};
    static constexpr std::uint32_t messages[] = {10, 13, 12, 11};
    // Takes the four state actions as following StartService in the order start, pause, continue,
    // stop, matching both arrays index by index.
    const std::size_t index = info.action - CNTServiceCommandLineInfo::StartService;
    std::uint32_t result = 0;
    // Polls every 250 ms; the error code is returned even when silent suppresses the message.
    if (!service_.ChangeServiceState(requests[index], result, info.timeout, 250) && !info.silent) {
        service_.ShowMessage(service_.FormatErrorMessage(service_.MapMessageId(messages[index]), result, false));
    }
    return result;
}

std::uint32_t CNTServiceShellCommand::uninstall(const CNTServiceCommandLineInfo& info) {
    std::uint32_t result = 0;
    std::string errorText;
    // The message shown is the text Uninstall built; the return is its error code, 0 on success.
    if (!service_.Uninstall(errorText, result, info.timeout) && !info.silent) service_.ShowMessage(errorText);
    return result;
}

std::uint32_t CNTServiceShellCommand::runConsole() {
    try {
        service_.RunConsole();
    } catch (const CNTServiceTerminateException& e) {
        // The same exit status as the run under systemd (StoppedExitCode).
        return e.Win32ExitCode() == static_cast<std::uint32_t>(win32::ErrorServiceSpecificError)
                   ? e.ServiceSpecificExitCode()
                   : e.Win32ExitCode();
    }
    return 0;
}

std::uint32_t CNTServiceShellCommand::install(CNTServiceCommandLineInfo& info) {
    std::uint32_t result = 0;
    std::string commandLine;
    // A failure has already been shown and stored in result.
    if (!buildCommandLine(info, commandLine, result)) return result;
    service_.binaryPath_ = commandLine;
    takeAccount(info);
    // autoStart only ever sets AutoStart; without it the service's own start type stays.
    if (info.autoStart) service_.startType_ = platform::scm::AutoStart;

    std::string errorText;
    // The logon right is sought only for a named account and when asked; its failure is shown, and
    // the nonzero result then skips Install.
    if (!service_.accountName_.empty() && info.grantLogonRight && !service_.GrantServiceLogonRight(errorText, result)) {
        if (!info.silent) service_.ShowMessage(errorText);
    }
    if (result == 0 && !service_.Install(errorText, result) && !info.silent) service_.ShowMessage(errorText);
    return result;
}

bool CNTServiceShellCommand::buildCommandLine(const CNTServiceCommandLineInfo& info, std::string& commandLine,
                                              std::uint32_t& result) {
    // Formats through a temporary installer's fail, so the text and trace match installation
    // failures, then shows it unless silent.
    auto failure = [&](std::uint32_t messageId, std::uint32_t error) {
        std::string errorText;
        CNTServiceInstaller(service_).fail(messageId, error, &errorText, result);
        if (!info.silent) service_.ShowMessage(errorText);
        return false;
    };
    const std::string program = platform::executablePath().string();
    if (program.empty()) return failure(31, static_cast<std::uint32_t>(platform::getLastWin32Error()));
    commandLine = platform::quoteServiceArgument(program, false);
    const CNTService& s = service_;
    struct NameSwitch {
        bool allowed;
        const char* prefix;
        const std::string& value;
    };
    for (const NameSwitch& name : {NameSwitch{s.allowServiceName_, "/SN:", info.serviceName},
                                   NameSwitch{s.allowDisplayName_, "/SDN:", info.displayName},
                                   NameSwitch{s.allowDescription_, "/SD:", info.description}}) {
        // Only names the service allows, and that were given, go into the installed command line.
        if (!name.allowed || name.value.empty()) continue;
        std::string piece = " ";
        piece += platform::quoteServiceArgument(name.prefix + name.value, true);
        // The +1 counts the NUL: a piece of 2047 characters, leading space included, passes, and
        // one of 2048 fails with message 3.
        if (piece.size() + 1 > MaxPiece) return failure(3, win32::ErrorInvalidParameter);
        commandLine += piece;
    }
    // Extra arguments are escaped as a whole and not held to MaxPiece.
    if (s.allowExtraArguments_ && !info.extraArguments.empty()) {
        commandLine += ' ';
        commandLine += platform::escapeServiceArguments(info.extraArguments);
    }
    return true;
}

void CNTServiceShellCommand::takeAccount(CNTServiceCommandLineInfo& info) {
    // The user name moves to the service and is wiped from the info at once.
    if (!info.userName.empty()) {
        service_.accountName_ = info.userName;
        CNTServiceCommandLineInfo::Wipe(info.userName);
    }
    if (!info.password.empty()) {
        // A systemd service runs under its account without a password; the
        // password is neither kept nor written anywhere.
        CNTServiceCommandLineInfo::Wipe(info.password);
        if (!info.silent)
            service_.ShowMessage("The password switch is ignored: the service runs under its account without one.");
    }
}
