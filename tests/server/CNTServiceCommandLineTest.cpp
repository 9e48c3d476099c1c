/*
 * Checks how CNTService reads its switches into CNTServiceCommandLineInfo, and how
 * ProcessShellCommand then carries out the chosen action. The parse helper puts in place process
 * arguments that exist only during one ParseCommandLine call, so each case sees its own switches
 * behind a fixed program path. The ShellCommand fixture points the program data folder and the
 * event log file into a temporary directory. It also routes service-manager calls to a
 * FakeServiceManager, so installs, controls and removals show up in the fake's service map and
 * call list. What a run writes to standard error is captured with its result code and compared
 * with it as one value.
 */
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"
#include "support/FakeServiceManager.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Info = CNTServiceCommandLineInfo;
using testing_support::FakeServiceManager;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace service = platform::service;

// Parses the arguments after the program name as the program entry does:
// help unless a switch selects another action.
void parse(CNTService& s, Info& info, const std::vector<std::string>& arguments) {
    // The program path goes first so the given arguments sit after it, where a real program's
    // arguments would be.
    std::vector<std::string> all{"/usr/bin/Halcyra"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // ParseCommandLine takes no argument list, so these scoped process arguments are what it
    // reads, and only until parse returns.
    platform::ScopedProcessArguments scoped(all);
    // Preset to help so that a command line with no action switch ends in help, because a fresh
    // Info starts at RunAsService (see ParseParamIgnoresWhatIsNotASwitch).
    info.action = Info::ShowHelp;
    s.ParseCommandLine(info);
}

// Allows every optional name switch and counts help and console runs instead of doing them, so a
// test can see which action ProcessShellCommand took.
class CommandLineService : public CNTService {
public:
    CommandLineService() : CNTService("Corvane", "Corvane", service::AcceptStop, "Corvane Service Module") {
        // These two values reach the installed definition unchanged: start type 2 and error
        // control 1.
        startType_ = 2;
        errorControl_ = 1;
        // With one of these false, the matching switch is dropped; setDisplayNameSwitchAllowed
        // turns the display name one off again for a single test.
        allowExtraArguments_ = allowServiceName_ = allowDescription_ = allowDisplayName_ = true;
    }
    int helpShown = 0;
    int consoleRuns = 0;
    bool terminateConsole = false;
    void ShowHelp() override { ++helpShown; }
    void ServiceMain(int, char**) override {
        ++consoleRuns;
        // Lets a console run end through a terminate exception, whose first code 1460 is what
        // ProcessShellCommand then returns.
        if (terminateConsole) throw CNTServiceTerminateException(1460, 3);
    }
    void setDisplayNameSwitchAllowed(bool allowed) { allowDisplayName_ = allowed; }
};

TEST(CommandLine, SwitchesSetTheirFields) {
    // The defaults are what a parse leaves untouched: a 5000 ms time-out and empty names.
    struct Case {
        std::vector<std::string> arguments;
        std::uint32_t action;
        std::uint32_t timeout = 5000;
        std::string serviceName = {};
        std::string displayName = {};
        std::string description = {};
        std::string extraArguments = {};
    };
    // A switch takes exactly one '-' or '/' prefix, is matched without regard to case, and the
    // last action switch wins. The -T: value is read from its leading digits after spaces, so "
    // 42ms" gives 42; text gives 0, -1 wraps to 0xFFFFFFFF and 99999999999 is held at 2147483647.
    // A name switch with text and no action switch selects RunAsService, and an empty one is
    // ignored.
    const Case cases[] = {
        {{}, Info::ShowHelp},
        {{"install"}, Info::ShowHelp},    // no prefix: not a switch
        {{"--install"}, Info::ShowHelp},  // only one prefix character is removed
        {{"-install"}, Info::InstallService},
        {{"/INSTALL"}, Info::InstallService},
        {{"-InStAlL"}, Info::InstallService},
        {{"-install", "/start"}, Info::StartService},  // the last action wins
        {{"-start", "-install"}, Info::InstallService},
        {{"-pause"}, Info::PauseService},
        {{"/Continue"}, Info::ContinueService},
        {{"-stop"}, Info::StopService},
        {{"-remove"}, Info::UninstallService},
        {{"/uninstall"}, Info::UninstallService},
        {{"-debug"}, Info::RunConsole},
        {{"-app"}, Info::RunConsole},
        {{"/application"}, Info::RunConsole},
        {{"-CONSOLE"}, Info::RunConsole},
        {{"-install", "-help"}, Info::ShowHelp},
        {{"/?"}, Info::ShowHelp},
        {{"-installx"}, Info::ShowHelp},
        {{"-T:"}, Info::ShowHelp, 5000},  // no value: ignored
        {{"-t:10000"}, Info::ShowHelp, 10000},
        {{"/T:abc"}, Info::ShowHelp, 0},
        {{"-T:-1"}, Info::ShowHelp, 0xFFFFFFFF},
        {{"-T:  42ms"}, Info::ShowHelp, 42},
        {{"-T:99999999999"}, Info::ShowHelp, 2147483647},
        {{"-stop", "-SN:Other"}, Info::StopService, 5000, "Other"},
        // The name switches alone select the run under the service manager.
        {{"/SN:Other"}, Info::RunAsService, 5000, "Other"},
        {{"-sdn:Display Name"}, Info::RunAsService, 5000, "", "Display Name"},
        {{"-SD:Worklist Service"}, Info::RunAsService, 5000, "", "", "Worklist Service"},
        {{"-SCL:-x \"y z\""}, Info::RunAsService, 5000, "", "", "", "-x \"y z\""},
        {{"-SN:"}, Info::ShowHelp},
        {{"-SN:a", "-SN:b"}, Info::RunAsService, 5000, "b"},
        {{"-silent"}, Info::ShowHelp},
    };
    // A new service and Info for each case, so no switch from an earlier case carries over.
    for (const auto& c : cases) {
        CommandLineService s;
        Info info;
        parse(s, info, c.arguments);
        // Each failure is labelled with the first argument so the failing row can be found in the
        // table.
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(info.action, c.action) << label;
        EXPECT_EQ(info.timeout, c.timeout) << label;
        EXPECT_EQ(info.serviceName, c.serviceName) << label;
        EXPECT_EQ(info.displayName, c.displayName) << label;
        EXPECT_EQ(info.description, c.description) << label;
        EXPECT_EQ(info.extraArguments, c.extraArguments) << label;
    }
}

TEST(CommandLine, FlagsAndAccountSwitches) {
    CommandLineService s;
    Info info;
    // Silent, auto-start and the logon-right switch only set flags, -U: and -p: fill the account,
    // and "plain" and "-x" match nothing and change nothing.
    parse(s, info, {"-Silent", "/AUTO", "-enableservicelogonright", "-U:Worklist", "-p:Secret", "plain", "-x"});
    EXPECT_EQ(info.action, Info::ShowHelp);  // the account switches select nothing
    EXPECT_TRUE(info.silent);
    EXPECT_TRUE(info.autoStart);
    EXPECT_TRUE(info.grantLogonRight);
    EXPECT_EQ(info.userName, "Worklist");
    EXPECT_EQ(info.password, "Secret");
}

TEST(CommandLine, ParseParamIgnoresWhatIsNotASwitch) {
    Info info;
    // The test expects neither call to change action, actionGiven or serviceName when false is
    // given as the second argument, even for "SN:x", which would be a switch with its prefix.
    info.ParseParam("install", false, true);
    info.ParseParam("SN:x", false, false);
    EXPECT_EQ(info.action, Info::RunAsService);
    EXPECT_FALSE(info.actionGiven);
    EXPECT_EQ(info.serviceName, "");
}

class ShellCommand : public ::testing::Test {
protected:
    // Each run parses into fresh switches, as each start of the program does.
    std::uint32_t run(const std::vector<std::string>& arguments) {
        // A new Info for each run so a run never inherits switches from the one before; info_
        // outlives the run so a test can check afterwards that the account texts were wiped.
        info_ = std::make_unique<Info>();
        parse(service_, *info_, arguments);
        return service_.ProcessShellCommand(*info_);
    }

    // A run with what it wrote to standard error.
    struct Result {
        std::uint32_t code;
        std::string error;
        // Comparing code and text as one value lets a failure print both through PrintTo.
        bool operator==(const Result&) const = default;
        friend void PrintTo(const Result& result, std::ostream* out) { *out << result.code << " " << result.error; }
    };
    Result runCapturing(const std::vector<std::string>& arguments) {
        // The gtest capture collects everything written to standard error until GetCapturedStderr
        // returns it.
        testing::internal::CaptureStderr();
        const std::uint32_t code = run(arguments);
        return {code, testing::internal::GetCapturedStderr()};
    }

    TempDir root_;
    // The fields are built in declaration order: the temporary directory before the variables that
    // name paths inside it, and the fake manager and its scope before the service, so the service
    // is constructed with the fake already in place.
    ScopedEnv programData_{"PROGRAMDATA", root_.path().c_str()};
    ScopedEnv events_{"CORVANE_EVENTLOG_FILE", (root_ / "events.log").c_str()};
    FakeServiceManager manager_;
    // Sends service-manager calls to manager_ until the fixture is destroyed.
    platform::ScopedServiceManager scoped_{manager_};
    CommandLineService service_;
    std::unique_ptr<Info> info_;
};

TEST_F(ShellCommand, HelpAndConsoleRuns) {
    // Help returns 0 after one ShowHelp call, and an ordinary console run also returns 0.
    EXPECT_EQ(run({"-help"}), 0u);
    EXPECT_EQ(service_.helpShown, 1);
    EXPECT_EQ(run({"-console"}), 0u);
    EXPECT_EQ(service_.consoleRuns, 1);
    service_.terminateConsole = true;
    // The terminate exception's first code becomes the run's result.
    EXPECT_EQ(run({"-console"}), 1460u);
}

TEST_F(ShellCommand, InstallRegistersTheProgramWithItsSwitches) {
    // Each name switch reaches the created definition, and the -SCL: text is added to its command
    // line.
    EXPECT_EQ(
        run({"-install", "-SN:Other", "-SDN:Other Display", "-SD:Other Description", "-SCL:-x %h $HOME", "-auto"}), 0u);
    ASSERT_EQ(manager_.services.count("Other"), 1u);
    const auto& definition = manager_.services["Other"].definition;
    EXPECT_EQ(definition.displayName, "Other Display");
    EXPECT_EQ(definition.startType, 2u);
    EXPECT_EQ(definition.errorControl, 1u);
    // The program path is quoted by quoteServiceArgument and the name switches are written back,
    // each in quotes, so the installed service gets the same names. The -SCL: text follows
    // unquoted with each % and $ doubled, so "-x %h $HOME" becomes "-x %%h $$HOME".
    EXPECT_EQ(definition.commandLine,
              platform::quoteServiceArgument(platform::executablePath().string(), false) +
                  " \"/SN:Other\" \"/SDN:Other Display\" \"/SD:Other Description\" -x %%h $$HOME");
    EXPECT_EQ(manager_.services["Other"].settings[platform::scm::ConfigDescription].text, "Other Description");
    // The install also renames this object: its service name and its event log source follow the
    // switches.
    EXPECT_EQ(service_.ServiceName(), "Other");
    EXPECT_EQ(service_.EventLogSource().SourceName(), "Other Display");
}

TEST_F(ShellCommand, TheAccountIsUsedAndThePasswordNeverKept) {
    // The password switch is refused with a message, but the install still succeeds under the
    // given account.
    EXPECT_EQ(
        runCapturing({"-install", "-U:root", "-P:secret", "-EnableServiceLogonRight"}),
        (Result{0u, "Corvane: The password switch is ignored: the service runs under its account without one.\n"}));
    EXPECT_EQ(manager_.services["Corvane"].definition.accountName, "root");
    // Neither text remains readable in the switches or the service.
    EXPECT_EQ(info_->userName, std::string(4, '\0'));
    EXPECT_EQ(info_->password, std::string(6, '\0'));
    // The service's copy of the name is wiped the same way, and its password was never set, so it
    // stays empty.
    EXPECT_EQ(service_.AccountName(), std::string(4, '\0'));
    EXPECT_EQ(service_.AccountPassword(), "");
}

TEST_F(ShellCommand, AnUnknownAccountCannotBeGrantedTheLogonRight) {
    // With the logon right asked for, the account is looked up first; the lookup fails with 1332
    // and the run ends before anything is created.
    EXPECT_EQ(runCapturing({"-install", "-U:no-such-account-corvane", "-EnableServiceLogonRight"}),
              (Result{1332u,
                      "Corvane: Failed to look up the account: 1332 (No mapping between account names and security "
                      "IDs was done.)\n"}));
    EXPECT_TRUE(manager_.services.empty());  // not installed
}

TEST_F(ShellCommand, ASecondInstallFailsWith1073AndSaysSoUnlessSilent) {
    // The first install succeeds, so the second one meets the existing entry.
    ASSERT_EQ(run({"-install"}), 0u);
    EXPECT_EQ(runCapturing({"-install"}),
              (Result{1073u, "Corvane: Failed to create the service: 1073 (The specified service already exists.)\n"}));
    // With -silent the code stays 1073 but nothing is written to standard error.
    EXPECT_EQ(runCapturing({"-install", "-silent"}), (Result{1073u, ""}));
}

TEST_F(ShellCommand, ControlCharactersInNamesAreRefused) {
    // Each switch holds a newline, a carriage return or a 0x01 byte; each is refused with 87
    // before the manager is called, with or without -silent.
    for (const std::string argument :
         {"-SN:a\nb", "-SDN:x\ry", "-SD:Description\n[Service]", "-SCL:\x01", "-U:user\nExecStartPre=/bin/sh"}) {
        const Result said = runCapturing({"-install", argument});
        EXPECT_EQ(said.code, 87u) << argument;
        EXPECT_NE(said.error.find("holds a control character"), std::string::npos);
        EXPECT_EQ(runCapturing({"-install", "-silent", argument}), (Result{87u, ""})) << argument;
    }
    // None of the ten runs reached the fake at all.
    EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(ShellCommand, AnOverlongNameSwitchIsRefused) {
    // " \"/SN:" and "\"" with the name, and the NUL, must fit 2048 bytes.
    EXPECT_EQ(runCapturing({"-install", "-SN:" + std::string(2041, 'n')}),
              (Result{87u, "Corvane: Failed to create the service: 87 (The parameter is incorrect.)\n"}));
    // The refusal comes as 87 from the creation step, with nothing installed.
    EXPECT_TRUE(manager_.services.empty());
    // One byte shorter the total is 6 + 2040 + 1 + 1 = 2048 bytes, exactly the limit, so the
    // install goes through.
    EXPECT_EQ(run({"-install", "-SN:" + std::string(2040, 'n')}), 0u);
}

TEST_F(ShellCommand, TheNameSwitchesApplyToEveryAction) {
    // -SN: chooses the service that -stop controls: the fake records one control call with code 1
    // and moves "Other" to Stopped.
    manager_.add("Other", service::Running);
    EXPECT_EQ(run({"-SN:Other", "-stop"}), 0u);
    EXPECT_EQ(manager_.calls, std::vector<std::string>{"control Other 1"});
    EXPECT_EQ(manager_.services["Other"].state, service::Stopped);
}

TEST_F(ShellCommand, ADisplayNameSwitchThatIsNotAllowedChangesNothing) {
    // With the switch disallowed, -SDN: is dropped, so the display name and the event source keep
    // the constructor's name while -stop still runs.
    service_.setDisplayNameSwitchAllowed(false);
    manager_.add("Corvane", service::Running);
    EXPECT_EQ(run({"-SDN:Other", "-stop"}), 0u);
    EXPECT_EQ(service_.DisplayName(), "Corvane");
    EXPECT_EQ(service_.EventLogSource().SourceName(), "Corvane");
}

TEST_F(ShellCommand, ARemovalWhoseStopRequestFailedEndsWithThatError) {
    ASSERT_EQ(run({"-install"}), 0u);
    manager_.services["Corvane"].state = service::Running;
    // The stop request fails with 1061, but the deletion still happens; the run returns 1061 and,
    // unlike the other failures, writes nothing to standard error.
    manager_.services["Corvane"].stopControlError = platform::win32::ErrorServiceCannotAcceptCtrl;
    EXPECT_EQ(runCapturing({"-uninstall"}), (Result{1061u, ""}));  // the removal itself succeeded
    EXPECT_TRUE(manager_.services.empty());
}

// An action the service manager refuses ends with its error and says so.
struct FailedAction {
    // Used as the suffix of each generated test name.
    const char* name;
    bool corvaneRunning;  // else no service is installed
    std::vector<std::string> arguments;
    std::uint32_t code;
    const char* error;
};

// Builds on the fixture so each parameter gets the fake manager and the temporary folders.
class ShellCommandFailure : public ShellCommand, public testing::WithParamInterface<FailedAction> {};

TEST_P(ShellCommandFailure, ShowsItsMessage) {
    const FailedAction& action = GetParam();
    // Only the service with the default name is ever added, so -SN:Missing, or an empty manager,
    // gives the missing-service error 1060.
    if (action.corvaneRunning) manager_.add("Corvane", service::Running);
    EXPECT_EQ(runCapturing(action.arguments), (Result{action.code, action.error}));
}

// The last argument names each generated test after its name field.
INSTANTIATE_TEST_SUITE_P(
    Actions, ShellCommandFailure,
    testing::Values(
        FailedAction{"PauseNotAccepted",
                     true,
                     {"-pause"},
                     1052u,
                     "Corvane: Failed to pause the service: 1052 (The requested control is not valid for this "
                     "service.)\n"},
        FailedAction{"StartOfAMissingService",
                     true,
                     {"-start", "-SN:Missing"},
                     1060u,
                     "Corvane: Failed to start the service: 1060 (The specified service does not exist as an "
                     "installed service.)\n"},
        FailedAction{"RemovalOfAMissingService",
                     false,
                     {"-uninstall"},
                     1060u,
                     "Corvane: Failed to open the service for its removal: 1060 (The specified service does not "
                     "exist as an installed service.)\n"}),
    [](const testing::TestParamInfo<FailedAction>& info) { return info.param.name; });

}  // namespace
