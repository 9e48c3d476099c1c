// The program's command line against the systemd back end: a temporary unit
// folder and a systemctl that records its calls, with the service_probe
// program standing for the server's program.
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "support/ChildProcess.h"
#include "support/FakeSystemctl.h"
#include "support/FileText.h"
#include "support/NotifySocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::ChildProcess;
using testing_support::FakeSystemctl;
using testing_support::NotifySocket;
using testing_support::readFile;
using testing_support::TempDir;

// The probe is looked for in the folder of the running test program, so both must be built into
// the same folder.
std::string probePath() {
    return (platform::executablePath().parent_path() / "service_probe").string();
}

// Each test gets a fresh fake systemctl with its own unit folder and a fresh temporary root, so
// unit files, recorded calls and the event log never carry over from one test to the next.
class SystemdInstall : public ::testing::Test {
protected:
    // Runs the probe with the arguments; returns its exit status and output.
    std::pair<int, std::string> run(const std::vector<std::string>& arguments) {
        ChildProcess probe(probePath(), arguments, environment());
        const int status = probe.wait();
        return {status, probe.rest()};
    }

    // The probe is pointed at the fake systemctl, the temporary unit folder, the temporary root
    // and an event log file inside it; null entries stand for variables the probe must not
    // inherit. The pointers refer to members, so the map is only usable while the fixture lives.
    std::map<std::string, const char*> environment() const {
        return {{"CORVANE_SYSTEMCTL", program_.c_str()},
                {"CORVANE_SYSTEMD_UNIT_DIR", units_.c_str()},
                {"PROGRAMDATA", root_.path().c_str()},
                {"CORVANE_EVENTLOG_FILE", events_.c_str()},
                {"NOTIFY_SOCKET", nullptr},
                {"INVOCATION_ID", nullptr}};
    }

    // The expected unit file, byte for byte; between tests only ExecStart changes: the quoted
    // probe path, followed by any extra arguments.
    std::string unitText(const std::string& execStart) const {
        return "[Unit]\n"
               "Description=Signal test service\n"
               "\n"
               "[Service]\n"
               "Type=notify\n"
               "NotifyAccess=main\n"
               "ExecStart=" +
               execStart +
               "\n"
               "KillMode=mixed\n"
               "TimeoutStopSec=630\n"
               "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
               "\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n";
    }

    // Members are initialised in declaration order, so systemctl_ and root_ must stay above the
    // three strings that are built from them.
    FakeSystemctl systemctl_;
    TempDir root_;
    std::string program_ = systemctl_.program();
    std::string units_ = systemctl_.unitFolder().string();
    std::string events_ = (root_ / "events.log").string();
};

TEST_F(SystemdInstall, InstallWritesTheUnitAndASecondInstallExitsWith1073) {
    const auto [status, output] = run({"-install"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(readFile(systemctl_.unitFolder() / "CorvaneProbe.service"),
              unitText(platform::quoteServiceArgument(probePath(), false)));
    // Without -auto the unit is left disabled.
    EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"daemon-reload"});
    // The install is also written to the event log file named by CORVANE_EVENTLOG_FILE as a
    // tab-separated line; only this part of the line is checked, so the fields before it may be
    // anything.
    const std::string events = readFile(events_);
    EXPECT_NE(events.find("\tinformation\t0x40000002\tCorvane Probe\t\"Corvane Probe\" was successfully installed."),
              std::string::npos);

    const auto [again, message] = run({"-install"});
    // An exit status keeps only the low byte of the error code: 1073 = 4 × 256 + 49, hence 49.
    EXPECT_EQ(again, 49);  // 1073
    EXPECT_EQ(message, "Corvane Probe: Failed to create the service: 1073 (The specified service already exists.)\n");
    // -silent drops the message but keeps the exit status.
    const auto [silent, nothing] = run({"-install", "-silent"});
    EXPECT_EQ(silent, 49);
    EXPECT_EQ(nothing, "");
}

TEST_F(SystemdInstall, RemovingAMissingServiceExitsWith1060) {
    const auto [status, output] = run({"-uninstall"});
    // 1060 = 4 × 256 + 36.
    EXPECT_EQ(status, 36);  // 1060
    EXPECT_EQ(output,
              "Corvane Probe: Failed to open the service for its removal: 1060 (The specified service does not exist "
              "as an installed service.)\n");
}

TEST_F(SystemdInstall, InstallAndRemove) {
    ASSERT_EQ(run({"-install"}).first, 0);
    // setShow fixes what the fake's show call reports; removal asks for LoadState and ActiveState
    // before it disables the unit, and reloads after the unit file is gone, in the order the
    // recorded calls list.
    systemctl_.setShow("LoadState=loaded\nActiveState=inactive\n");
    // The slash form of the option is accepted like the dash form.
    const auto [status, output] = run({"/remove"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(std::filesystem::exists(systemctl_.unitFolder() / "CorvaneProbe.service"));
    EXPECT_EQ(systemctl_.calls(),
              (std::vector<std::string>{"daemon-reload",
                                        "show --property=LoadState --property=ActiveState -- CorvaneProbe.service",
                                        "disable -- CorvaneProbe.service", "daemon-reload"}));
}

TEST_F(SystemdInstall, AServiceInstalledUnderAnotherNameRunsInServiceMode) {
    ASSERT_EQ(run({"-install", "-SN:Other"}).first, 0);
    // -SN:Other names the unit file and is also written into ExecStart, so the started program is
    // told which service it is.
    const std::string execStart = platform::quoteServiceArgument(probePath(), false) + " \"/SN:Other\"";
    EXPECT_EQ(readFile(systemctl_.unitFolder() / "Other.service"), unitText(execStart));
    EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"daemon-reload"});

    // Started as systemd would start it: the program with "/SN:Other".
    NotifySocket socket;
    auto environment = this->environment();
    // The path is kept in a named string, so the pointer stored in the map stays valid while the
    // child is started.
    const std::string socketPath = socket.path();
    environment["NOTIFY_SOCKET"] = socketPath.c_str();
    ChildProcess service(probePath(), {"/SN:Other"}, environment);
    EXPECT_EQ(service.readLine(), "main Other");
    EXPECT_EQ(service.readLine(), "ready");
    // While the start is pending, the first notification extends the start timeout by 10,000,000
    // µs, which is 10 s; READY=1 comes as a separate, later message.
    EXPECT_EQ(socket.receive(), "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=running");
    // SIGTERM ends service mode: the probe prints stop before main returns and exits with 0.
    service.signal(SIGTERM);
    EXPECT_EQ(service.readUntil("main returns"), std::vector<std::string>{"stop"});
    EXPECT_EQ(service.wait(), 0);
}

TEST_F(SystemdInstall, StartingWaitsForTheStateAndTimesOut) {
    ASSERT_EQ(run({"-install"}).first, 0);
    systemctl_.setShow("LoadState=loaded\nActiveState=active\n");
    // With ActiveState=active the service already runs, so no start request is recorded, which the
    // count below confirms.
    EXPECT_EQ(run({"-start"}).first, 0);  // already running: nothing sent
    systemctl_.setShow("LoadState=loaded\nActiveState=activating\n");
    // The reported state stays activating, so the stop request is sent once and the wait with -T:0
    // times out at once; 1460 = 5 × 256 + 180.
    const auto [status, output] = run({"-stop", "-T:0"});
    EXPECT_EQ(status, 180);  // 1460 & 0xFF
    EXPECT_EQ(output,
              "Corvane Probe: Failed to stop the service: 1460 (This operation returned because the timeout period "
              "expired.)\n");
    const auto calls = systemctl_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start --no-block -- CorvaneProbe.service"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop --no-block -- CorvaneProbe.service"), 1);
}

TEST_F(SystemdInstall, WithoutARunningSystemdControlFailsClearly) {
    // The folder is present where systemd runs; the test runs only where it is missing, so that
    // with CORVANE_SYSTEMCTL taken away no real service control can be reached.
    if (std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
    auto environment = this->environment();
    environment["CORVANE_SYSTEMCTL"] = nullptr;
    ChildProcess probe(probePath(), {"-start"}, environment);
    // 1063 = 4 × 256 + 39.
    EXPECT_EQ(probe.wait(), 39);  // 1063
    EXPECT_EQ(probe.rest(),
              "Corvane Probe: Failed to start the service: 1063 (The service process could not connect to the service "
              "controller.)\n");
}

}  // namespace
