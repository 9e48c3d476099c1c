// The command line: reading the switches and performing the action.
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"

namespace {

namespace win32 = platform::win32;

// Each piece appended to the installed command line must fit a buffer of
// this size, its terminating NUL included.
constexpr std::size_t MaxPiece = 2048;

bool hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

// Index 0 is the program itself and is skipped; isLast is true only for the final argument, so
// with three arguments after the program (size 4) it is set only when i is 3.
void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    const std::vector<std::string> arguments = platform::processArguments();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An empty argument, or one without a leading '-' or '/', is passed whole with isSwitch
        // false, and ParseParam ignores it; "/SN:x" arrives as "SN:x".
        const bool isSwitch = !argument.empty() && (argument[0] == '-' || argument[0] == '/');
        info.ParseParam(isSwitch ? argument.substr(1) : argument, isSwitch, i + 1 == arguments.size());
    }
    // A service installed with these switches is started with them and
    // nothing else: that is the run under the service manager.
    if (!info.actionGiven && (!info.serviceName.empty() || !info.displayName.empty() || !info.description.empty() ||
                              !info.extraArguments.empty())) {
        info.action = CNTServiceCommandLineInfo::RunAsService;
    }
}

// The five values are checked before any member is changed or any action is taken, so a refused
// value leaves the service's names as they were and returns the invalid-parameter code even when
// silent is set.
std::uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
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
                ShowMessage(std::string("The value of the switch ") + checked.switchName +
                            " holds a control character.");
            }
            return win32::ErrorInvalidParameter;
        }
    }

    // A name replaces the built-in one only when the class allows it and the switch gave a value,
    // so an empty value never blanks a name.
    if (allowServiceName_ && !info.serviceName.empty()) serviceName_ = info.serviceName;
    if (allowDisplayName_ && !info.displayName.empty()) {
        displayName_ = info.displayName;
        // The event source is renamed along with the display name, so a later installation
        // registers its source under this name.
        eventLogSource_.SetSourceName(displayName_);
    }
    if (allowDescription_ && !info.description.empty()) description_ = info.description;

    std::uint32_t result = 0;
    std::string errorText;
    switch (info.action) {
        case CNTServiceCommandLineInfo::RunAsService:
            if (!RunAsService()) {
                // The exit status is the platform's last error, read right after the failed call
                // before anything else can change it.
                result = static_cast<std::uint32_t>(platform::getLastWin32Error());
            } else {
                // systemd learns how the service ended from the exit status.
                result = StoppedExitCode();
            }
            break;
        case CNTServiceCommandLineInfo::StartService:
        case CNTServiceCommandLineInfo::PauseService:
        case CNTServiceCommandLineInfo::ContinueService:
        case CNTServiceCommandLineInfo::StopService: {
            // Request and message of start, pause, continue, stop.
            static constexpr std::uint32_t requests[] = {0, 1, 2, 3};
            static constexpr std::uint32_t messages[] = {10, 13, 12, 11};
            // Action values 1 to 4 become indexes 0 to 3: PauseService (2) gives index 1, request
            // 1 and message 13.
            const std::size_t index = info.action - CNTServiceCommandLineInfo::StartService;
            // Polls every 250 ms for up to info.timeout; result receives the error either way, and
            // silent only suppresses the message.
            if (!ChangeServiceState(requests[index], result, info.timeout, 250) && !info.silent) {
                ShowMessage(FormatErrorMessage(MapMessageId(messages[index]), result, false));
            }
            break;
        }
        case CNTServiceCommandLineInfo::InstallService:
            result = InstallFromCommandLine(info);
            break;
        case CNTServiceCommandLineInfo::UninstallService:
            if (!Uninstall(errorText, result, info.timeout) && !info.silent) ShowMessage(errorText);
            break;
        case CNTServiceCommandLineInfo::RunConsole:
            // A normal return from the console run leaves the result at 0; only a terminate
            // exception sets an exit status.
            try {
                RunConsole();
            } catch (const CNTServiceTerminateException& e) {
                // The same exit status as the run under systemd (StoppedExitCode).
                result = e.Win32ExitCode() == static_cast<std::uint32_t>(win32::ErrorServiceSpecificError)
                             ? e.ServiceSpecificExitCode()
                             : e.Win32ExitCode();
            }
            break;
        case CNTServiceCommandLineInfo::ShowHelp:
            ShowHelp();
            break;
        // Any other action value returns 0 without doing anything.
        default:
            break;
    }
    return result;
}

std::uint32_t CNTService::InstallFromCommandLine(CNTServiceCommandLineInfo& info) {
    std::uint32_t result = 0;
    std::string errorText;
    const std::string program = platform::executablePath().string();
    // An empty path means the executable could not be resolved: nothing is installed and the
    // platform's last error becomes the result.
    if (program.empty()) {
        Fail(31, static_cast<std::uint32_t>(platform::getLastWin32Error()), &errorText, result);
        if (!info.silent) ShowMessage(errorText);
        return result;
    }
    // The program path is quoted with the second argument false, the name switches below with
    // true.
    std::string commandLine = platform::quoteServiceArgument(program, false);
    struct NameSwitch {
        bool allowed;
        const char* prefix;
        const std::string& value;
    };
    for (const NameSwitch& name : {NameSwitch{allowServiceName_, "/SN:", info.serviceName},
                                   NameSwitch{allowDisplayName_, "/SDN:", info.displayName},
                                   NameSwitch{allowDescription_, "/SD:", info.description}}) {
        // Disallowed or empty names are left out, matching what ProcessShellCommand applied to the
        // members, so the service runs later with the same names it was installed under.
        if (!name.allowed || name.value.empty()) continue;
        const std::string piece = " " + platform::quoteServiceArgument(name.prefix + name.value, true);
        // The length counts the leading space and any quoting, plus one for the NUL: a
        // 2047-character piece fits, a 2048-character one fails and nothing is installed.
        if (piece.size() + 1 > MaxPiece) {
            Fail(3, win32::ErrorInvalidParameter, &errorText, result);
            if (!info.silent) ShowMessage(errorText);
            return result;
        }
        commandLine += piece;
    }
    if (allowExtraArguments_ && !info.extraArguments.empty()) {
        // The extra arguments are escaped as one string and follow the name switches.
        commandLine += " " + platform::escapeServiceArguments(info.extraArguments);
    }
    // Install reads binaryPath_ as the definition's command line; an earlier return leaves it
    // unchanged.
    binaryPath_ = commandLine;

    if (!info.userName.empty()) {
        // The user name moves into accountName_ and is wiped in info at once; the destructor wipes
        // it again.
        accountName_ = info.userName;
        CNTServiceCommandLineInfo::Wipe(info.userName);
    }
    if (!info.password.empty()) {
        // A systemd service runs under its account without a password; the
        // password is neither kept nor written anywhere.
        CNTServiceCommandLineInfo::Wipe(info.password);
        if (!info.silent)
            ShowMessage("The password switch is ignored: the service runs under its account without one.");
    }
    // Without the switch startType_ keeps whatever it already held.
    if (info.autoStart) startType_ = platform::scm::AutoStart;

    // A failure here sets result, which the next line checks, so the service is then not
    // installed, though the message is still shown.
    if (!accountName_.empty() && info.grantLogonRight && !GrantServiceLogonRight(errorText, result)) {
        if (!info.silent) ShowMessage(errorText);
    }
    if (result == 0 && !Install(errorText, result) && !info.silent) ShowMessage(errorText);
    return result;
}
