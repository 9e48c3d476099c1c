/*
 * Tests a systemd-backed service manager that accepts Win32-style service calls. Pure helpers
 * quote ExecStart arguments and build unit text. The Systemd fixture points the manager at a fake
 * systemctl and a temporary unit folder through environment variables. Each test then checks which
 * systemctl commands ran, which files the unit folder holds, and how systemctl exit statuses and
 * show output turn into win32 error codes and service states.
 */
#include "platform/LastError.h"
#include "platform/ServiceManager.h"
#include "platform/SystemdServiceManager.h"
#include "support/FakeSystemctl.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::ServiceDefinition;
using testing_support::FakeSystemctl;
using testing_support::readFile;
using testing_support::ScopedEnv;
namespace scm = platform::scm;
namespace service = platform::service;
namespace win32 = platform::win32;

// Each case gives a raw argument, whether quoting is forced, and the expected text. Spaces,
// semicolons, single quotes and the empty string force double quotes. Inside them, backslash and
// double quote get a backslash. Percent doubles to %% and dollar to $$ whether quoted or not, so
// "/SN:100%" forced becomes "\"/SN:100%%\"".
TEST(ServiceManager, ArgumentsAreQuotedBySystemdsRules) {
    struct Case {
        std::string argument;
        bool always;
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/bin/Halcyra", false, "/usr/bin/Halcyra"},
        {"/opt/My Programs/Halcyra", false, "\"/opt/My Programs/Halcyra\""},
        {"/SN:Other", true, "\"/SN:Other\""},
        {"/SD:say \"hi\" \\ there", true, "\"/SD:say \\\"hi\\\" \\\\ there\""},
        {"/SN:100%", true, "\"/SN:100%%\""},
        {"$HOME", false, "$$HOME"},
        {";", false, "\";\""},
        {"", false, "\"\""},
        {"it's", false, "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::quoteServiceArgument(c.argument, c.always), c.expected);
    // escapeServiceArguments only doubles % and $ and leaves existing quotes alone, so a command
    // line that is already quoted keeps its quoting.
    EXPECT_EQ(platform::escapeServiceArguments("-x \"a b\" %h $X"), "-x \"a b\" %%h $$X");
}

TEST(ServiceManager, TheUnitRunsTheProgramAsANotifyService) {
    ServiceDefinition definition;
    definition.serviceName = "Corvane";
    definition.displayName = "Corvane";
    definition.description = "Corvane Service Module";
    definition.commandLine = "/usr/bin/Halcyra";
    // A minimal definition gives the full fixed unit: no Requires, After or User lines, and the
    // description taken as it is.
    EXPECT_EQ(platform::systemdUnitText(definition),
              "[Unit]\n"
              "Description=Corvane Service Module\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=/usr/bin/Halcyra\n"
              "KillMode=mixed\n"
              "TimeoutStopSec=630\n"
              "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // With the description empty, the display name becomes Description with its % doubled. Each
    // dependency gets ".service" appended and is listed in both Requires and After, and
    // accountName adds a User line after ExecStart.
    definition.description.clear();
    definition.displayName = "50% Display";
    definition.accountName = "worklist";
    definition.dependencies = {"postgresql", "network-online"};
    EXPECT_EQ(platform::systemdUnitText(definition),
              "[Unit]\n"
              "Description=50%% Display\n"
              "Requires=postgresql.service network-online.service\n"
              "After=postgresql.service network-online.service\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=/usr/bin/Halcyra\n"
              "User=worklist\n"
              "KillMode=mixed\n"
              "TimeoutStopSec=630\n"
              "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// Members are initialised in declaration order. So the fake systemctl exists first, both ScopedEnv
// members then set the variables to its program and unit folder, and only then is the manager
// made.
class Systemd : public ::testing::Test {
protected:
    // Most tests use this definition. Its AutoStart default is the start type that leads to an
    // enable call.
    ServiceDefinition definition(std::uint32_t startType = scm::AutoStart) {
        ServiceDefinition d;
        d.serviceName = "Corvane";
        d.displayName = "Corvane";
        d.description = "Corvane Service Module";
        d.commandLine = "/usr/bin/Halcyra";
        d.startType = startType;
        return d;
    }
    // The unit file is named after serviceName plus ".service", inside the fake's unit folder.
    std::filesystem::path unit() const { return systemctl_.unitFolder() / "Corvane.service"; }

    FakeSystemctl systemctl_;
    ScopedEnv program_{"CORVANE_SYSTEMCTL", systemctl_.program().c_str()};
    ScopedEnv units_{"CORVANE_SYSTEMD_UNIT_DIR", systemctl_.unitFolder().c_str()};
    std::unique_ptr<platform::ServiceManager> manager_ = platform::makeSystemdServiceManager();
};

TEST_F(Systemd, CreatingWritesTheUnitAndEnablesIt) {
    ASSERT_EQ(manager_->connect(scm::ManagerCreateService | scm::ManagerLock), 0);
    ASSERT_EQ(manager_->lockDatabase(), 0);
    // The lock is not re-entrant: a second lockDatabase while it is held is refused with
    // ErrorServiceDatabaseLocked.
    EXPECT_EQ(manager_->lockDatabase(), win32::ErrorServiceDatabaseLocked);
    ASSERT_EQ(manager_->createService(definition()), 0);
    manager_->unlockDatabase();
    // The file written is exactly systemdUnitText of the definition, with mode 0644.
    EXPECT_EQ(readFile(unit()), platform::systemdUnitText(definition()));
    struct stat info {};
    ASSERT_EQ(::stat(unit().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // An auto-start service is enabled, and that is the only systemctl call; "--" stops the unit
    // name being read as an option.
    EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"enable -- Corvane.service"});
    // Only the unit and the lock file: no temporary file is left.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(systemctl_.unitFolder())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);

    // A second create for the same name is refused with ErrorServiceExists before systemctl runs,
    // so the call count stays at one.
    EXPECT_EQ(manager_->createService(definition()), win32::ErrorServiceExists);
    EXPECT_EQ(systemctl_.calls().size(), 1u);
}

TEST_F(Systemd, ADemandStartServiceIsOnlyMadeKnown) {
    ASSERT_EQ(manager_->createService(definition(scm::DemandStart)), 0);
    // A demand-start service is not enabled; systemd is only told to reload its units.
    EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"daemon-reload"});
}

TEST_F(Systemd, AFailedEnableLeavesNoUnit) {
    // With every systemctl run failing, the enable fails. The unit that was written is removed
    // again, and the result is ErrorInternalError.
    systemctl_.setExitStatus(1);
    EXPECT_EQ(manager_->createService(definition()), win32::ErrorInternalError);
    EXPECT_FALSE(std::filesystem::exists(unit()));
}

TEST_F(Systemd, NamesThatAreNoUnitNamesAreRefused) {
    // Refused names: empty, with a path, with a space or slash, with a newline, a lone dot, and
    // 248 characters. The 247-character name below is accepted; 247 plus the 8 of ".service" make
    // 255.
    for (const std::string& name :
         std::vector<std::string>{"", "../etc/passwd", "a b", "a/b", "x\ny", ".", std::string(248, 'n')}) {
        auto d = definition();
        d.serviceName = name;
        EXPECT_EQ(manager_->createService(d), win32::ErrorInvalidName) << name;
        EXPECT_EQ(manager_->openService(name), win32::ErrorInvalidName) << name;
    }
    auto d = definition();
    d.serviceName = std::string(247, 'n');
    EXPECT_EQ(manager_->createService(d), 0);
    d = definition();
    // Dependency names are checked with the same rule as service names.
    d.dependencies = {"bad name"};
    EXPECT_EQ(manager_->createService(d), win32::ErrorInvalidName);
}

TEST_F(Systemd, StatusStartStopAndDeleteGoThroughSystemctl) {
    // Before the unit exists, both opening and querying report ErrorServiceDoesNotExist.
    EXPECT_EQ(manager_->openService("Corvane"), win32::ErrorServiceDoesNotExist);
    platform::ServiceStatus status;
    EXPECT_EQ(manager_->queryStatus("Corvane", status), win32::ErrorServiceDoesNotExist);
    ASSERT_EQ(manager_->createService(definition()), 0);
    EXPECT_EQ(manager_->openService("Corvane"), 0);

    struct Case {
        std::string show;
        int result;
        std::uint32_t state;
    };
    // Each case is fake show output and the expected result. active and reloading map to Running,
    // and failed maps to Stopped like inactive. A not-found LoadState means the service does not
    // exist, and an unknown ActiveState gives ErrorInternalError.
    const Case cases[] = {
        {"LoadState=loaded\nActiveState=active\n", 0, service::Running},
        {"LoadState=loaded\nActiveState=reloading\n", 0, service::Running},
        {"LoadState=loaded\nActiveState=activating\n", 0, service::StartPending},
        {"LoadState=loaded\nActiveState=deactivating\n", 0, service::StopPending},
        {"LoadState=loaded\nActiveState=inactive\n", 0, service::Stopped},
        {"LoadState=loaded\nActiveState=failed\n", 0, service::Stopped},
        {"LoadState=not-found\nActiveState=inactive\n", win32::ErrorServiceDoesNotExist, 0},
        {"LoadState=loaded\nActiveState=strange\n", win32::ErrorInternalError, 0},
    };
    for (const auto& c : cases) {
        systemctl_.setShow(c.show);
        EXPECT_EQ(manager_->queryStatus("Corvane", status), c.result) << c.show;
        if (c.result == 0) {
            EXPECT_EQ(status.currentState, c.state) << c.show;
        }
    }

    EXPECT_EQ(manager_->startService("Corvane"), 0);
    EXPECT_EQ(manager_->controlService("Corvane", service::ControlStop), 0);
    // Only the stop control is mapped; pause is refused with ErrorInvalidServiceControl.
    EXPECT_EQ(manager_->controlService("Corvane", service::ControlPause), win32::ErrorInvalidServiceControl);
    EXPECT_EQ(manager_->deleteService("Corvane"), 0);
    EXPECT_FALSE(std::filesystem::exists(unit()));
    // A second delete finds no unit and ends before any systemctl call, since the last call is
    // still the first delete's daemon-reload.
    EXPECT_EQ(manager_->deleteService("Corvane"), win32::ErrorServiceDoesNotExist);
    const auto calls = systemctl_.calls();
    // The last five calls are: the final status query, start and stop with --no-block so systemctl
    // does not wait for the job, then disable and reload from the delete.
    const std::vector<std::string> tail(calls.end() - 5, calls.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"show --property=LoadState --property=ActiveState -- Corvane.service",
                                        "start --no-block -- Corvane.service", "stop --no-block -- Corvane.service",
                                        "disable -- Corvane.service", "daemon-reload"}));
}

TEST_F(Systemd, SystemctlsExitStatusBecomesTheError) {
    ASSERT_EQ(manager_->createService(definition()), 0);
    // Pairs of systemctl exit status and the error it must become; any status not listed here
    // falls to ErrorInternalError, as 1 shows.
    const std::pair<int, int> cases[] = {
        {4, win32::ErrorAccessDenied}, {5, win32::ErrorServiceDoesNotExist}, {1, win32::ErrorInternalError}};
    for (const auto& [status, error] : cases) {
        systemctl_.setExitStatus(status);
        EXPECT_EQ(manager_->startService("Corvane"), error) << status;
    }
}

TEST_F(Systemd, TheDescriptionIsRewrittenInTheUnit) {
    ASSERT_EQ(manager_->createService(definition()), 0);
    platform::ServiceConfigValue value;
    value.text = "Corvane Service Module";
    // An unchanged description is not rewritten and triggers no reload.
    EXPECT_EQ(manager_->changeServiceConfig2("Corvane", scm::ConfigDescription, value), 0);
    EXPECT_EQ(systemctl_.calls().size(), 1u);  // unchanged: nothing to reload
    value.text = "Another 100% description";
    // A new description is written into the unit with its % doubled, followed by a daemon-reload.
    EXPECT_EQ(manager_->changeServiceConfig2("Corvane", scm::ConfigDescription, value), 0);
    auto expected = definition();
    expected.description = value.text;
    EXPECT_EQ(readFile(unit()), platform::systemdUnitText(expected));
    EXPECT_EQ(systemctl_.calls().back(), "daemon-reload");
    // Config kinds other than the description are refused with ErrorCallNotImplemented.
    EXPECT_EQ(manager_->changeServiceConfig2("Corvane", scm::ConfigPreshutdownInfo, value),
              win32::ErrorCallNotImplemented);
}

TEST_F(Systemd, ServicesAreListedWithTheirCommandLines) {
    auto d = definition();
    d.commandLine = "/usr/bin/Halcyra \"/SN:Other\"";
    d.serviceName = "Other";
    // Note that the first call creates the default definition, not d. The notes.txt file that
    // follows is not a ".service" file and must not be listed.
    ASSERT_EQ(manager_->createService(definition()), 0);
    ASSERT_EQ(manager_->createService(d), 0);
    std::ofstream(systemctl_.unitFolder() / "notes.txt") << "not a unit";
    std::vector<ServiceDefinition> services;
    ASSERT_EQ(manager_->enumerateServices(services), 0);
    ASSERT_EQ(services.size(), 2u);
    std::sort(services.begin(), services.end(),
              [](const auto& a, const auto& b) { return a.serviceName < b.serviceName; });
    EXPECT_EQ(services[0].serviceName, "Corvane");
    EXPECT_EQ(services[0].commandLine, "/usr/bin/Halcyra");
    // The command line is read back as written, with its quotes.
    EXPECT_EQ(services[1].commandLine, "/usr/bin/Halcyra \"/SN:Other\"");
}

TEST(SystemdWithoutManager, OnlyInstallingWorksWithoutARunningSystemd) {
    // The test is skipped where systemd runs. With CORVANE_SYSTEMCTL unset, connecting to create
    // and lock succeeds because installing only writes units, but a plain connect fails.
    if (std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
    ScopedEnv program("CORVANE_SYSTEMCTL", nullptr);
    auto manager = platform::makeSystemdServiceManager();
    EXPECT_EQ(manager->connect(scm::ManagerCreateService | scm::ManagerLock), 0);
    EXPECT_EQ(manager->connect(scm::ManagerConnect), win32::ErrorFailedServiceControllerConnect);
}

TEST(ServiceManager, AccountsAreLookedUp) {
    // root exists on every Linux system; an unknown name and the empty name both give
    // ErrorNoneMapped.
    EXPECT_EQ(platform::lookupAccountName("root"), 0);
    EXPECT_EQ(platform::lookupAccountName("no-such-account-corvane"), win32::ErrorNoneMapped);
    EXPECT_EQ(platform::lookupAccountName(""), win32::ErrorNoneMapped);
}

}  // namespace
