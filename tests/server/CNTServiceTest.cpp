/*
 * Exercises CNTService's run under a dispatcher, its status reports, control dispatch, console
 * run, event and message texts, and its store of parameters. UnderDispatcher unsets NOTIFY_SOCKET
 * and sets INVOCATION_ID so RunAsService runs the body in this process, while a status observer
 * collects each status the service reports for field-by-field comparison. TestService takes its
 * ServiceMain body from a std::function and records each operation the framework calls, so a
 * control code can be traced to its handler. Event tests point the event log file variable at a
 * temporary file and compare its lines without their time stamps.
 */
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "server/CNTService.h"
#include "support/FileText.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using platform::ServiceStatus;
using testing_support::eventsWithoutTime;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace service = platform::service;
namespace win32 = platform::win32;
// Given for a status field to keep its stored value; the test's own comments call it -1.
constexpr std::uint32_t Keep = CNTService::KeepValue;

// A service whose body and operations the test chooses, recording the
// operations the framework calls.
class TestService : public CNTService {
public:
    // Every test service shares one display name and description; only the service name can vary.
    explicit TestService(const char* name = "Corvane")
        : CNTService(name, "Corvane Display", service::AcceptStop, "Corvane Service Module") {}

    // When the body is empty, ServiceMain returns at once.
    std::function<void(TestService&, int, char**)> body;
    std::vector<std::string> calls;

    void ServiceMain(int argc, char** argv) override {
        if (body) body(*this, argc, argv);
    }
    void OnStop() override { calls.push_back("OnStop"); }
    void OnPause() override { calls.push_back("OnPause"); }
    void OnContinue() override { calls.push_back("OnContinue"); }
    void OnInterrogate() override {
        calls.push_back("OnInterrogate");
        // Calls the base as well, whose own status report is the first of the two that control
        // code 4 produces.
        CNTService::OnInterrogate();
    }
    void OnShutdown() override { calls.push_back("OnShutdown"); }
    void OnParamChange() override { calls.push_back("OnParamChange"); }
    // Returns 1000 plus the event type so a test can see the value pass through ControlHandler:
    // event type 5 gives 1005.
    std::uint32_t OnHardwareProfileChange(std::uint32_t eventType, void*) override {
        calls.push_back("OnHardwareProfileChange");
        return 1000 + eventType;
    }
    std::uint32_t OnPowerEvent(std::uint32_t eventType, void*) override {
        calls.push_back("OnPowerEvent");
        return 2000 + eventType;
    }
    void OnNetBindAdd() override { calls.push_back("OnNetBindAdd"); }
    void OnNetBindRemove() override { calls.push_back("OnNetBindRemove"); }
    void OnNetBindEnable() override { calls.push_back("OnNetBindEnable"); }
    void OnNetBindDisable() override { calls.push_back("OnNetBindDisable"); }
    std::uint32_t OnDeviceEvent(std::uint32_t eventType, void*) override {
        calls.push_back("OnDeviceEvent");
        return 3000 + eventType;
    }
    void OnUserControl(std::uint32_t control) override { calls.push_back("OnUserControl " + std::to_string(control)); }
    void OnSessionChange(std::uint32_t, void*) override { calls.push_back("OnSessionChange"); }
    void OnPreShutdown() override { calls.push_back("OnPreShutdown"); }
    void OnTimeChange(void*) override { calls.push_back("OnTimeChange"); }
    void OnTriggerEvent() override { calls.push_back("OnTriggerEvent"); }

    // The display and event styles choose how FormatErrorMessage builds its two texts.
    void setStyles(std::uint32_t display, std::uint32_t event) {
        displayMessageStyle_ = display;
        eventMessageStyle_ = event;
    }
};

// Runs a service under an in-process dispatcher (systemd's invocation id set,
// no notification socket) and records every status the platform sees.
class UnderDispatcher : public ::testing::Test {
protected:
    bool run(CNTService& s) { return s.RunAsService(); }

    // With no notification socket but an invocation id, RunAsService runs in process; unsetting
    // both makes it fail with 1063.
    ScopedEnv notify_{"NOTIFY_SOCKET", nullptr};
    ScopedEnv invocation_{"INVOCATION_ID", "test"};
    std::vector<ServiceStatus> reported_;
    // Records every status the platform sees, in order, for the whole fixture.
    platform::ScopedServiceStatusObserver observer_{[this](const ServiceStatus& s) { reported_.push_back(s); }};
};

// Exit codes default to 0, which every report except a stopped one carries.
ServiceStatus status(std::uint32_t state, std::uint32_t controls, std::uint32_t checkPoint, std::uint32_t waitHint,
                     std::uint32_t win32ExitCode = 0, std::uint32_t serviceExitCode = 0) {
    // Field order: service type, state, controls, Win32 exit code, service exit code, checkpoint,
    // wait hint.
    return {service::Win32OwnProcess, state, controls, win32ExitCode, serviceExitCode, checkPoint, waitHint};
}

TEST_F(UnderDispatcher, StatusReportsFollowTheStoredFields) {
    struct Step {
        std::function<bool(CNTService&)> report;
        ServiceStatus expected;
    };
    // The steps share stored fields. The 3 given with StopPending is stored although pending
    // reports show 0 controls, and it comes back when SetStatus reports Running with Keep. The 9,
    // 9 given with Running are dropped because a running report zeroes checkpoint and wait hint.
    // The exit codes 1063 and 4 are dropped because the state is not stopped.
    const Step steps[] = {
        // Pending states report controls 0 and store checkpoint and wait hint.
        {[](CNTService& s) { return s.ReportStatus(service::StartPending, 1, 10000); },
         status(service::StartPending, 0, 1, 10000)},
        {[](CNTService& s) { return s.ReportStatus(service::StartPending, 2, Keep); },
         status(service::StartPending, 0, 2, 10000)},
        // Running clears checkpoint and wait hint and shows the controls.
        {[](CNTService& s) { return s.ReportStatus(service::Running); }, status(service::Running, 1, 0, 0)},
        {[](CNTService& s) { return s.ReportCurrentStatus(); }, status(service::Running, 1, 0, 0)},
        // -1 keeps what is stored, also the controls.
        {[](CNTService& s) { return s.ReportStatus(service::StopPending, 5, 7000, 3); },
         status(service::StopPending, 0, 5, 7000)},
        {[](CNTService& s) { return s.ReportStatus(service::StopPending, Keep, Keep, Keep); },
         status(service::StopPending, 0, 5, 7000)},
        {[](CNTService& s) { return s.ReportStatus(service::ContinuePending, Keep, 1); },
         status(service::ContinuePending, 0, 5, 1)},
        // Exit codes only with stopped.
        {[](CNTService& s) { return s.SetStatus(service::Running, 9, 9, Keep, 1063, 4); },
         status(service::Running, 3, 0, 0)},
        {[](CNTService& s) { return s.SetStatus(service::PausePending, 4, 100, Keep, 1063, 4); },
         status(service::PausePending, 0, 4, 100)},
        {[](CNTService& s) { return s.ReportStatus(service::Paused, 7, 7); }, status(service::Paused, 3, 0, 0)},
    };
    TestService s;
    // The body runs inside RunAsService, so each step's report passes through the dispatcher to
    // the observer.
    s.body = [&](TestService& self, int, char**) {
        for (const auto& step : steps) EXPECT_TRUE(step.report(self));
    };
    ASSERT_TRUE(run(s));
    // One report per step plus the stopped report that the framework sends after the body returns.
    ASSERT_EQ(reported_.size(), std::size(steps) + 1);
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(reported_[i], steps[i].expected) << "step " << i;
    // The framework's own stopped report after the body: controls become 0.
    EXPECT_EQ(reported_.back(), status(service::Stopped, 0, 0, 0));
    EXPECT_EQ(s.CurrentState(), service::Stopped);
    EXPECT_EQ(s.StoppedExitCode(), 0u);
}

TEST_F(UnderDispatcher, ControlCodesReachTheirOperations) {
    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        std::vector<std::string> calls;
        std::size_t reports;
    };
    // Code 0 returns 120 and calls nothing, and codes 11 to 13 return their handler's value for
    // event type 5. Code 32 goes to OnTriggerEvent, and the other codes from 17 up go to
    // OnUserControl with the code. Each handled control reports the current status once, and code
    // 4 twice.
    const Case cases[] = {
        {0, 120, {}, 0},
        {1, 0, {"OnStop"}, 1},
        {2, 0, {"OnPause"}, 1},
        {3, 0, {"OnContinue"}, 1},
        {4, 0, {"OnInterrogate"}, 2},  // once by OnInterrogate, once after it
        {5, 0, {"OnShutdown"}, 1},
        {6, 0, {"OnParamChange"}, 1},
        {7, 0, {"OnNetBindAdd"}, 1},
        {8, 0, {"OnNetBindRemove"}, 1},
        {9, 0, {"OnNetBindEnable"}, 1},
        {10, 0, {"OnNetBindDisable"}, 1},
        {11, 3005, {"OnDeviceEvent"}, 1},
        {12, 1005, {"OnHardwareProfileChange"}, 1},
        {13, 2005, {"OnPowerEvent"}, 1},
        {14, 0, {"OnSessionChange"}, 1},
        {15, 0, {"OnPreShutdown"}, 1},
        {16, 0, {"OnTimeChange"}, 1},
        {17, 0, {"OnUserControl 17"}, 1},
        {31, 0, {"OnUserControl 31"}, 1},
        {32, 0, {"OnTriggerEvent"}, 1},
        {33, 0, {"OnUserControl 33"}, 1},
        {128, 0, {"OnUserControl 128"}, 1},
        {200, 0, {"OnUserControl 200"}, 1},
        {255, 0, {"OnUserControl 255"}, 1},
    };
    TestService s;
    s.body = [&](TestService& self, int, char**) {
        // Reported as Running first, so every report the controls cause can be checked against
        // Running with controls 1.
        self.ReportStatus(service::Running);
        for (const auto& c : cases) {
            self.calls.clear();
            const std::size_t before = reported_.size();
            // Every control gets event type 5, which the event handlers add to their base value.
            EXPECT_EQ(self.ControlHandler(c.control, 5, nullptr), c.result) << c.control;
            EXPECT_EQ(self.calls, c.calls) << c.control;
            EXPECT_EQ(reported_.size() - before, c.reports) << c.control;
            for (std::size_t i = before; i < reported_.size(); ++i) {
                EXPECT_EQ(reported_[i], status(service::Running, 1, 0, 0)) << c.control;
            }
        }
    };
    ASSERT_TRUE(run(s));
}

TEST_F(UnderDispatcher, TheBodyGetsTheServiceNameAsItsArgument) {
    TestService s;
    std::vector<std::string> arguments;
    // argv holds only the service name.
    s.body = [&](TestService&, int argc, char** argv) { arguments.assign(argv, argv + argc); };
    ASSERT_TRUE(run(s));
    EXPECT_EQ(arguments, std::vector<std::string>{"Corvane"});
}

TEST_F(UnderDispatcher, ATerminateExceptionGivesTheExitCodes) {
    struct Case {
        std::uint32_t win32;
        std::uint32_t specific;
        std::uint32_t exitCode;
    };
    // Both codes reach the stopped report. The stored exit code is the Win32 code unless that is
    // 1066, when the service-specific code is used instead: 1460 gives 1460, 1066 with 7 gives 7.
    for (const Case c : {Case{1460, 7, 1460}, Case{1066, 7, 7}, Case{0, 0, 0}}) {
        // Emptied for each case so the last report belongs to this run.
        reported_.clear();
        TestService s;
        s.body = [&](TestService&, int, char**) { throw CNTServiceTerminateException(c.win32, c.specific); };
        ASSERT_TRUE(run(s));
        ASSERT_FALSE(reported_.empty());
        EXPECT_EQ(reported_.back(), status(service::Stopped, 0, 0, 0, c.win32, c.specific));
        EXPECT_EQ(s.StoppedExitCode(), c.exitCode);
    }
}

TEST_F(UnderDispatcher, AnyOtherExceptionIsLoggedAndEndsTheServiceWith1064) {
    // Gathers log lines in memory so the test can look up the exception's line.
    testing_support::ScopedMemoryLog log;
    TestService s;
    s.body = [](TestService&, int, char**) { throw std::runtime_error("boom"); };
    ASSERT_TRUE(run(s));
    EXPECT_TRUE(log->hasLine("ERROR", "Unhandled exception in CNTService::DispatchServiceMain: boom"));
    EXPECT_EQ(reported_.back(), status(service::Stopped, 0, 0, 0, 1064));
    // Exit code 1064 becomes process exit status 40 through toExitStatus.
    EXPECT_EQ(platform::toExitStatus(s.StoppedExitCode()), 40);
}

TEST_F(UnderDispatcher, WithoutAFileLogTheExceptionGoesToTheEventLog) {
    TempDir dir;
    ScopedEnv events("CORVANE_EVENTLOG_FILE", (dir / "events.log").c_str());
    TestService s;
    // A thrown int is not a std::exception, yet it also ends the run with 1064, and its message
    // goes to the event file under the display name.
    s.body = [](TestService&, int, char**) { throw 42; };
    ASSERT_TRUE(run(s));
    EXPECT_EQ(eventsWithoutTime(dir / "events.log"),
              std::vector<std::string>{"error\t0x40000010\tCorvane Display\tUnhandled exception in "
                                       "CNTService::DispatchServiceMain.\tUnhandled exception in "
                                       "CNTService::DispatchServiceMain"});
    EXPECT_EQ(s.StoppedExitCode(), 1064u);
}

TEST_F(UnderDispatcher, AServiceNameOfTwoHundredFiftySixCharactersIsRefused) {
    // 255 characters is the longest name accepted; 256 is refused with ErrorInvalidName before the
    // body could run.
    const std::string tooLong(256, 'n');
    TestService refused(tooLong.c_str());
    refused.body = [](TestService&, int, char**) { ADD_FAILURE() << "ran"; };
    EXPECT_FALSE(refused.RunAsService());
    EXPECT_EQ(platform::getLastWin32Error(), win32::ErrorInvalidName);

    const std::string longest(255, 'n');
    TestService accepted(longest.c_str());
    bool ran = false;
    accepted.body = [&](TestService&, int, char**) { ran = true; };
    EXPECT_TRUE(accepted.RunAsService());
    EXPECT_TRUE(ran);
}

TEST(CNTService, OutsideTheServiceManagerTheRunFailsWith1063) {
    // Unsetting both makes RunAsService fail with 1063 without running the body.
    ScopedEnv notify("NOTIFY_SOCKET", nullptr);
    ScopedEnv invocation("INVOCATION_ID", nullptr);
    TestService s;
    s.body = [](TestService&, int, char**) { ADD_FAILURE() << "ran"; };
    EXPECT_FALSE(s.RunAsService());
    EXPECT_EQ(platform::getLastWin32Error(), win32::ErrorFailedServiceControllerConnect);
}

TEST(CNTService, AConsoleRunDropsTheConsoleSwitchesAndReportsNothing) {
    // Console switches are dropped whether they start with '-' or '/' and in any case, while
    // "-debugx" and the bare "console" are kept.
    platform::ScopedProcessArguments arguments(
        {"/usr/bin/Halcyra", "-CONSOLE", "first", "/App", "-debugx", "/Application", "-Debug", "console", "last"});
    std::vector<ServiceStatus> reported;
    platform::ScopedServiceStatusObserver observer([&](const ServiceStatus& s) { reported.push_back(s); });
    TestService s;
    std::vector<std::string> seen;
    bool reportResult = true;
    s.body = [&](TestService& self, int argc, char** argv) {
        seen.assign(argv, argv + argc);
        EXPECT_EQ(argv[argc], nullptr);
        reportResult = self.ReportStatus(service::Running);
    };
    s.RunConsole();
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/Halcyra", "first", "-debugx", "console", "last"}));
    // In a console run ReportStatus returns false and the observer sees nothing, yet the state is
    // still stored.
    EXPECT_FALSE(reportResult);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(s.CurrentState(), service::Running);  // stored all the same
}

TEST(CNTService, ConsoleControlsStopTheService) {
    TestService s;
    // Console control types 0, 1 and 2 call OnStop and return true; 5 and 6 return false and call
    // nothing.
    for (const std::uint32_t type : {0u, 1u, 2u}) {
        s.calls.clear();
        EXPECT_TRUE(s.OnConsoleControl(type));
        EXPECT_EQ(s.calls, std::vector<std::string>{"OnStop"});
    }
    s.calls.clear();
    EXPECT_FALSE(s.OnConsoleControl(5));  // logoff: the default handling
    EXPECT_FALSE(s.OnConsoleControl(6));
    EXPECT_TRUE(s.calls.empty());
}

TEST(CNTService, TheLastConstructedServiceIsTheProcessWideOne) {
    // Each construction makes the new object the instance; destroying the second one leaves null
    // rather than the first one.
    TestService first;
    EXPECT_EQ(CNTService::Instance(), &first);
    {
        TestService second;
        EXPECT_EQ(CNTService::Instance(), &second);
    }
    // The first object still exists, but Instance no longer points to it.
    EXPECT_EQ(CNTService::Instance(), nullptr);
}

// The base operations write their events with the display name.
class BaseService : public CNTService {
public:
    // A null description gives an empty Description.
    BaseService() : CNTService("Corvane", "Corvane Display", service::AcceptStop, nullptr) {}
    bool mapShutdown = false;
    void disableEvents() { eventLogging_ = false; }
    // Renumbers only the stopped event, and only while mapShutdown is set; all other ids pass
    // through unchanged.
    std::uint32_t MapEventId(std::uint32_t id) override { return mapShutdown && id == 0x40000003 ? 0x40000009 : id; }
};

TEST(CNTService, TheBaseOperationsWriteTheirEvents) {
    TempDir dir;
    const auto events = dir / "events.log";
    ScopedEnv eventFile("CORVANE_EVENTLOG_FILE", events.c_str());
    BaseService s;
    EXPECT_EQ(s.Description(), "");
    // Only stop, pause, continue and shutdown write events, in that order; codes 6 and 4 write
    // none.
    for (const std::uint32_t control : {1u, 2u, 3u, 5u, 6u, 4u}) s.ControlHandler(control, 0, nullptr);
    s.mapShutdown = true;
    s.OnStop();  // renumbered by MapEventId
    s.disableEvents();
    s.OnStop();
    EXPECT_EQ(
        eventsWithoutTime(events),
        (std::vector<std::string>{
            "information\t0x40000003\tCorvane Display\t\"Corvane Display\" stopped successfully.\tCorvane Display",
            "information\t0x40000004\tCorvane Display\t\"Corvane Display\" paused successfully.\tCorvane Display",
            "information\t0x40000005\tCorvane Display\t\"Corvane Display\" continued successfully.\tCorvane "
            "Display",
            "information\t0x40000009\tCorvane Display\t\"Corvane Display\" was successfully shutdown.\tCorvane "
            "Display",
            "information\t0x40000009\tCorvane Display\t\"Corvane Display\" was successfully shutdown.\tCorvane "
            "Display",
        }));
}

TEST(CNTService, ErrorTextsFollowTheMessageStyle) {
    TestService s;
    const std::string system = "The specified service already exists.";
    struct Case {
        std::uint32_t style;
        std::string display;
        std::string event;
    };
    // Styles 0 to 2 give the number, the number with its text, or the text alone. Styles 3 to 5
    // put the message before the same forms on display and give nothing for the event, and style 6
    // gives nothing.
    const Case cases[] = {
        {0, "1073", "1073"},
        {1, "1073 (" + system + ")", "1073 (" + system + ")"},
        {2, system, system},
        {3, "Failed to create the service: 1073", ""},
        {4, "Failed to create the service: 1073 (" + system + ")", ""},
        {5, "Failed to create the service: " + system, ""},
        {6, "", ""},
    };
    for (const auto& c : cases) {
        s.setStyles(c.style, c.style);
        // Message id 3 is the creation failure, and the last argument picks the event text over
        // the display text.
        EXPECT_EQ(s.FormatErrorMessage(3, 1073, false), c.display) << c.style;
        EXPECT_EQ(s.FormatErrorMessage(3, 1073, true), c.event) << c.style;
    }
    // The defaults: display style 4, event style 1.
    TestService defaults;
    EXPECT_EQ(defaults.FormatErrorMessage(6, 1060, false),
              "Failed to open the service for its removal: 1060 (The specified service does not exist as an "
              "installed service.)");
    EXPECT_EQ(defaults.FormatErrorMessage(6, 1060, true),
              "1060 (The specified service does not exist as an installed service.)");
    // An error without a known text, a message id without a text.
    EXPECT_EQ(defaults.FormatErrorMessage(3, 4242, false), "Failed to create the service: 4242 ()");
    EXPECT_EQ(defaults.FormatErrorMessage(14, 5, false), "");
}

TEST(CNTService, MessageTextsInsertOnceWithoutRescanning) {
    TestService s;
    // Each insert is put in once and not scanned again: a "%2" in the first insert and a "%1" in
    // the second stay as they are.
    EXPECT_EQ(s.LoadMessageText(15, "%2", "text"), "%2 (text)");
    EXPECT_EQ(s.LoadMessageText(15, "1", "%1"), "1 (%1)");
    EXPECT_EQ(s.LoadMessageText(11, "x"), "Failed to stop the service: x");
    EXPECT_EQ(s.LoadMessageText(99, "x"), "");
    // Every id from 1 to 35 except 14 has a text, while 99, outside that range, has none.
    for (std::uint32_t id = 1; id <= 35; ++id) {
        if (id != 14) {
            EXPECT_NE(s.LoadMessageText(id, "x", "y"), "") << id;
        }
    }
    EXPECT_EQ(s.GetSystemErrorText(1460), "This operation returned because the timeout period expired.");
}

TEST(CNTService, MessagesGoToStandardErrorWithTheDisplayName) {
    TestService s;
    testing::internal::CaptureStderr();
    // Each message goes out with the display name before it and a newline after it.
    s.ShowMessage("Failed to create the service: 1073");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Corvane Display: Failed to create the service: 1073\n");
}

class Parameters : public ::testing::Test {
protected:
    TempDir root_;
    ScopedEnv programData_{"PROGRAMDATA", root_.path().c_str()};
    TestService service_;
    // Parameters live as folders in the registry store under program data: the service's
    // Parameters key, with one folder per section.
    std::filesystem::path section_ = root_.path() /
                                     "Corvane/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/"
                                     "Corvane/Parameters/Network";
};

TEST_F(Parameters, ValuesRoundTripByType) {
    ASSERT_TRUE(service_.SetParameterString("Network", "Host", "worklist.example"));
    ASSERT_TRUE(service_.SetParameterInt("Network", "Port", 104));
    ASSERT_TRUE(service_.SetParameterStringList("Network", "Peers", {"a", "b"}));
    // Binary values keep every byte, including the NUL and 0xFF.
    ASSERT_TRUE(service_.SetParameterBinary("Network", "Key", std::string("\0\x01\xFF", 3)));
    std::uint32_t error = 99;
    EXPECT_EQ(service_.GetParameterString("Network", "Host", "default", error), "worklist.example");
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(service_.GetParameterInt("Network", "Port", 1, error), 104u);
    EXPECT_EQ(error, 0u);
    std::vector<std::string> peers;
    EXPECT_TRUE(service_.GetParameterStringList("Network", "Peers", peers));
    EXPECT_EQ(peers, (std::vector<std::string>{"a", "b"}));
    std::string bytes;
    EXPECT_TRUE(service_.GetParameterBinary("Network", "Key", bytes, error));
    EXPECT_EQ(bytes, std::string("\0\x01\xFF", 3));
}

TEST_F(Parameters, AValueOfAnotherTypeGivesTheDefaultAndError13) {
    ASSERT_TRUE(service_.SetParameterInt("Network", "Port", 104));
    ASSERT_TRUE(service_.SetParameterString("Network", "Host", "x"));
    std::uint32_t error = 0;
    // Reading a value as another type gives the default and sets the error to 13.
    EXPECT_EQ(service_.GetParameterString("Network", "Port", "default", error), "default");
    EXPECT_EQ(error, 13u);
    EXPECT_EQ(service_.GetParameterInt("Network", "Host", 7, error), 7u);
    EXPECT_EQ(error, 13u);
    std::string bytes;
    // The binary and list readers return false for the wrong type instead of a default.
    EXPECT_FALSE(service_.GetParameterBinary("Network", "Host", bytes, error));
    EXPECT_EQ(error, 13u);
    std::vector<std::string> list;
    EXPECT_FALSE(service_.GetParameterStringList("Network", "Host", list));
}

TEST_F(Parameters, ReadingCreatesTheKeysAndMissingValuesGiveTheDefault) {
    std::uint32_t error = 0;
    // A missing value gives the default and ErrorFileNotFound, and the read still creates the
    // section's folder.
    EXPECT_EQ(service_.GetParameterString("Network", "Host", "default", error), "default");
    EXPECT_EQ(error, static_cast<std::uint32_t>(win32::ErrorFileNotFound));
    EXPECT_TRUE(std::filesystem::is_directory(section_));
}

TEST_F(Parameters, NullTextDeletesTheValueAndNullNameTheSection) {
    ASSERT_TRUE(service_.SetParameterString("Network", "Host", "x"));
    // A null text deletes only the value, so the next read falls back to the default.
    ASSERT_TRUE(service_.SetParameterString("Network", "Host", nullptr));
    std::uint32_t error = 0;
    EXPECT_EQ(service_.GetParameterString("Network", "Host", "gone", error), "gone");
    EXPECT_EQ(error, static_cast<std::uint32_t>(win32::ErrorFileNotFound));
    ASSERT_TRUE(service_.SetParameterString("Network", "Host", "x"));
    // A null name deletes the whole section, and deleting it again fails because it is already
    // gone.
    ASSERT_TRUE(service_.SetParameterString("Network", nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(section_));
    EXPECT_FALSE(service_.SetParameterString("Network", nullptr, nullptr));  // already gone
}

}  // namespace
