/*
 * Drives CNTService's install, state change, removal and lookup methods directly against a
 * FakeServiceManager and a registry store kept under a temporary program data folder. Install
 * creates the service, applies its settings, adds the display name as a source in the Application
 * log's Sources value and writes an event. Uninstall stops a running service, deletes it, and
 * drops the source only when no other listed service still records it. Each test sets one failure
 * on the fake or in the store, then checks the error code, the text built from it and what stays
 * installed.
 */
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "server/CNTService.h"
#include "support/FakeServiceManager.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using testing_support::eventsWithoutTime;
using testing_support::FakeServiceManager;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace service = platform::service;
namespace win32 = platform::win32;

// The largest 32-bit value, given as the time-out of waits that must end by reaching the state
// rather than by running out of time.
constexpr std::uint32_t NoLimit = 0xFFFFFFFF;

// Opens protected fields so a test can set the account, binary path, dependencies and pre-shutdown
// time-out before Install reads them.
class InstallService : public CNTService {
public:
    // Shown as "Corvane", whatever its name.
    explicit InstallService(const std::string& serviceName = "Corvane")
        : CNTService(serviceName.c_str(), "Corvane", service::AcceptStop, "Corvane Service Module") {}
    // Sets both account fields, so a test can later check that Install wipes them.
    void setAccount(const std::string& name, const std::string& password) {
        accountName_ = name;
        accountPassword_ = password;
    }
    void setBinaryPath(const std::string& path) { binaryPath_ = path; }
    void setDependencies(std::vector<std::string> dependencies) { dependencies_ = std::move(dependencies); }
    void setPreShutdownTimeout(std::uint32_t ms) { preShutdownTimeout_ = ms; }
};

class Installation : public ::testing::Test {
protected:
    // Returns the Sources value of the Application event log key, or "<missing>" when the key or
    // the value cannot be read. Names are NUL-separated and end in a double NUL, so one
    // seven-letter source reads as nine bytes.
    std::string sourcesValue() {
        platform::RegistryKey key;
        if (platform::RegistryKey::localMachine().openKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                                                          platform::registry::KeyRead, key) != 0) {
            return "<missing>";
        }
        std::uint32_t type = 0;
        std::string data;
        return key.queryValue("Sources", type, data) == 0 ? data : "<missing>";
    }

    // The service installed and running, for a removal to stop first.
    FakeServiceManager::Service& installRunning() {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(service_.Install(text_, error_));
        FakeServiceManager::Service& installed = manager_.services["Corvane"];
        // Set directly on the fake, so the next Uninstall has to stop the service before deleting
        // it.
        installed.state = service::Running;
        return installed;
    }

    TempDir root_;
    ScopedEnv programData_{"PROGRAMDATA", root_.path().c_str()};
    std::filesystem::path events_ = root_ / "events.log";
    ScopedEnv eventFile_{"CORVANE_EVENTLOG_FILE", events_.c_str()};
    FakeServiceManager manager_;
    platform::ScopedServiceManager scoped_{manager_};
    InstallService service_;
    std::string text_;
    // Starts at 99 so a test can see a successful Install overwrite it with 0.
    std::uint32_t error_ = 99;
};

TEST_F(Installation, InstallCreatesTheServiceRegistersTheSourceAndWritesTheEvent) {
    // A set binary path becomes the command line exactly as given, without the quoting that the
    // command-line install adds.
    service_.setBinaryPath("/usr/bin/Halcyra");
    service_.setDependencies({"network-online"});
    ASSERT_TRUE(service_.Install(text_, error_));
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(text_, "");
    const auto& installed = manager_.services["Corvane"];
    EXPECT_EQ(installed.definition.commandLine, "/usr/bin/Halcyra");
    EXPECT_EQ(installed.definition.dependencies, std::vector<std::string>{"network-online"});
    EXPECT_EQ(installed.settings.at(platform::scm::ConfigDescription).text, "Corvane Service Module");
    // The service database lock is not left held after the install.
    EXPECT_FALSE(manager_.locked);  // released
    EXPECT_EQ(sourcesValue(), std::string("Corvane\0\0", 9));
    EXPECT_EQ(eventsWithoutTime(events_),
              std::vector<std::string>{"information\t0x40000002\tCorvane\t\"Corvane\" was successfully installed.\t"
                                       "Corvane"});
    // The dependencies come back as a double-NUL list: 14 characters, their NUL and the closing
    // NUL make 16 bytes.
    std::string dependencyList;
    ASSERT_TRUE(service_.BuildDependencyList(dependencyList));
    EXPECT_EQ(dependencyList, std::string("network-online\0\0", 16));
}

TEST_F(Installation, TheAccountIsWipedAlsoWhenTheCreationFails) {
    // The existing entry makes creation fail with 1073, yet the name and password are still
    // overwritten with NULs of their lengths, 8 and 6.
    manager_.add("Corvane");
    service_.setAccount("worklist", "secret");
    EXPECT_FALSE(service_.Install(text_, error_));
    EXPECT_EQ(error_, 1073u);
    EXPECT_EQ(service_.AccountName(), std::string(8, '\0'));
    EXPECT_EQ(service_.AccountPassword(), std::string(6, '\0'));
}

TEST_F(Installation, ADuplicateLeavesTheInstalledServiceAndItsSourceAlone) {
    ASSERT_TRUE(service_.Install(text_, error_));
    // Marks the entry so the test can see that the failed second install did not overwrite it.
    manager_.services["Corvane"].definition.commandLine = "original";
    const std::string sources = sourcesValue();
    EXPECT_FALSE(service_.Install(text_, error_));
    EXPECT_EQ(error_, 1073u);
    EXPECT_EQ(text_, "Failed to create the service: 1073 (The specified service already exists.)");
    EXPECT_EQ(manager_.services["Corvane"].definition.commandLine, "original");
    EXPECT_EQ(sourcesValue(), sources);
    // The failed second install writes no event of its own.
    EXPECT_EQ(eventsWithoutTime(events_).size(), 1u);  // one installed event
}

TEST_F(Installation, AnEventSourceThatCannotBeRegisteredLeavesTheServiceInstalled) {
    // The registry store cannot be made: a file stands where its folder would.
    std::filesystem::create_directories(root_ / "Corvane");
    std::ofstream(root_ / "Corvane" / "registry") << "in the way";
    // The source step comes after creation, and its failure with 3 does not undo the creation.
    EXPECT_FALSE(service_.Install(text_, error_));
    EXPECT_EQ(error_, static_cast<std::uint32_t>(win32::ErrorPathNotFound));
    EXPECT_EQ(text_, "Failed to register the event source: 3 (The system cannot find the path specified.)");
    EXPECT_EQ(manager_.services.count("Corvane"), 1u);
}

TEST_F(Installation, ManagerFailuresGiveTheirMessages) {
    // Each stage of the manager has its own message: the connect failure gives 1063, and the lock
    // failure gives 1055 with no service created.
    manager_.connectError = win32::ErrorFailedServiceControllerConnect;
    EXPECT_FALSE(service_.Install(text_, error_));
    EXPECT_EQ(text_,
              "Failed to connect to systemd to install the service: 1063 (The service process could not "
              "connect to the service controller.)");
    manager_.connectError = 0;
    // The connect error is cleared first so the install gets as far as the lock.
    manager_.lockError = win32::ErrorServiceDatabaseLocked;
    EXPECT_FALSE(service_.Install(text_, error_));
    EXPECT_EQ(text_, "Failed to lock the service database: 1055 (The service database is locked.)");
    EXPECT_TRUE(manager_.services.empty());
}

TEST_F(Installation, ASettingTheManagerCannotTakeFailsTheInstallation) {
    service_.setPreShutdownTimeout(1000);
    manager_.refusedLevels = {platform::scm::ConfigPreshutdownInfo};  // as systemd refuses it
    EXPECT_FALSE(service_.Install(text_, error_));
    // Error 120 from the refused setting ends the install after creation, so the service stays in
    // the map.
    EXPECT_EQ(error_, 120u);
    EXPECT_EQ(text_,
              "Failed to set the pre-shutdown time-out of the service: 120 (This function is not supported "
              "on this system.)");
    EXPECT_EQ(manager_.services.count("Corvane"), 1u);
    // With the refusal lifted and the map emptied, the same install goes through and stores the
    // 1000 ms time-out.
    manager_.refusedLevels.clear();
    manager_.services.clear();
    ASSERT_TRUE(service_.Install(text_, error_));
    EXPECT_EQ(manager_.services["Corvane"].settings.at(platform::scm::ConfigPreshutdownInfo).number, 1000u);
}

TEST_F(Installation, StartingARunningServiceSendsNothing) {
    manager_.add("Corvane", service::Running);
    // The first argument 0 asks for Running; a service already running needs no start call, even
    // with a time-out of 0.
    EXPECT_TRUE(service_.ChangeServiceState(0, error_, 0, 250));
    EXPECT_EQ(error_, 0u);
    EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(Installation, StartAndStopWaitForTheState) {
    // The poll counts on the fake make the state change take several queries, so
    // ChangeServiceState has to wait and poll instead of returning after the request.
    manager_.add("Corvane").startPolls = 2;
    manager_.services["Corvane"].stopPolls = 1;
    EXPECT_TRUE(service_.ChangeServiceState(0, error_, NoLimit, 1));
    EXPECT_EQ(manager_.services["Corvane"].state, service::Running);
    EXPECT_TRUE(service_.ChangeServiceState(3, error_, 5000, 1));
    EXPECT_EQ(manager_.services["Corvane"].state, service::Stopped);
    // One request for each change: a start, then control code 1 for the stop.
    EXPECT_EQ(manager_.calls, (std::vector<std::string>{"start Corvane", "control Corvane 1"}));
}

TEST_F(Installation, ATimeOutOfZeroFailsAfterOnePoll) {
    manager_.add("Corvane").startPolls = 5;
    // Five polls are needed but the time-out is 0, so the wait gives up with 1460 and writes an
    // error event with the desired state (4 here) and the error text.
    EXPECT_FALSE(service_.ChangeServiceState(0, error_, 0, 250));
    EXPECT_EQ(error_, 1460u);
    EXPECT_EQ(eventsWithoutTime(events_),
              std::vector<std::string>{
                  "error\t0xC000000E\tCorvane\tFailed to wait for service to change to desired state, Desired "
                  "State: 4, Error: 1460 (This operation returned because the timeout period expired.).\t4\t1460 "
                  "(This operation returned because the timeout period expired.)"});
}

TEST_F(Installation, ControlFailuresWriteTheirEvents) {
    // Stopping a missing service gives 1060, pausing a service that accepts only stop gives 1052,
    // and a failed connect gives 1063. Each failure writes one error event, and the three events
    // have different ids.
    EXPECT_FALSE(service_.ChangeServiceState(3, error_, 1000, 250));
    EXPECT_EQ(error_, 1060u);
    manager_.add("Corvane", service::Running);
    EXPECT_FALSE(service_.ChangeServiceState(1, error_, 1000, 250));
    EXPECT_EQ(error_, 1052u);
    manager_.connectError = win32::ErrorFailedServiceControllerConnect;
    EXPECT_FALSE(service_.ChangeServiceState(0, error_, 1000, 250));
    EXPECT_EQ(error_, 1063u);
    const auto events = eventsWithoutTime(events_);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].substr(0, 17), "error\t0xC0000007\t");
    EXPECT_EQ(events[1].substr(0, 17), "error\t0xC000000D\t");
    EXPECT_EQ(events[2].substr(0, 17), "error\t0xC0000006\t");
}

TEST_F(Installation, RemovingAStoppedServiceSendsNoControl) {
    ASSERT_TRUE(service_.Install(text_, error_));
    // Clears the install's calls so only the removal's calls are left to compare.
    manager_.calls.clear();
    EXPECT_TRUE(service_.Uninstall(text_, error_, 1000));
    // A stopped service is deleted with no stop control sent first.
    EXPECT_EQ(manager_.calls, std::vector<std::string>{"delete Corvane"});
    EXPECT_EQ(sourcesValue(), std::string("\0", 1));  // the source is taken out of the list
}

TEST_F(Installation, RemovingARunningServiceStopsItFirst) {
    // The fake needs three polls to stop, and with no limit the removal waits them out and then
    // deletes.
    installRunning().stopPolls = 3;
    EXPECT_TRUE(service_.Uninstall(text_, error_, NoLimit));
    EXPECT_EQ(manager_.calls.back(), "delete Corvane");
    EXPECT_TRUE(manager_.services.empty());
}

TEST_F(Installation, AServiceThatDoesNotStopStaysInstalled) {
    // A service that ignores stop makes the 500 ms wait run out with 1460, and the removal stops
    // there with the service still installed.
    installRunning().ignoresStop = true;
    EXPECT_FALSE(service_.Uninstall(text_, error_, 500));
    EXPECT_EQ(error_, 1460u);
    EXPECT_EQ(text_,
              "Failed to wait for the service to stop before its removal: 1460 (This operation returned "
              "because the timeout period expired.)");
    EXPECT_EQ(manager_.services.count("Corvane"), 1u);
}

TEST_F(Installation, AFailedStopRequestIsTheResultOfAnOtherwiseGoodRemoval) {
    // The stop request fails, but the deletion still goes ahead: Uninstall returns true and
    // reports the stop error and its text.
    installRunning().stopControlError = win32::ErrorServiceCannotAcceptCtrl;
    EXPECT_TRUE(service_.Uninstall(text_, error_, 5000));
    EXPECT_EQ(error_, 1061u);
    EXPECT_EQ(text_,
              "Failed to send the stop request before removing the service: 1061 (The service cannot accept "
              "control messages at this time.)");
    EXPECT_TRUE(manager_.services.empty());
}

// What the removal of the source is to achieve holds already.
TEST_F(Installation, RemovingWithoutAnEventSourceSucceeds) {
    // Added straight to the fake, so no event source was ever registered for the removal to find.
    manager_.add("Corvane");
    EXPECT_TRUE(service_.Uninstall(text_, error_, 1000));
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(text_, "");
    EXPECT_TRUE(manager_.services.empty());
}

TEST_F(Installation, AnEventSourceThatCannotBeRemovedFailsAfterTheDeletion) {
    manager_.add("Corvane");
    // A key with a subkey cannot be deleted.
    platform::RegistryKey subKey;
    ASSERT_EQ(platform::RegistryKey::localMachine().createKey(
                  "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Corvane\\Sub",
                  platform::registry::KeyRead | platform::registry::KeyWrite, subKey),
              0);
    // The subkey makes the source removal fail with 5 after the service is already deleted, so
    // Uninstall returns false with the service gone.
    EXPECT_FALSE(service_.Uninstall(text_, error_, 1000));
    EXPECT_EQ(error_, 5u);
    EXPECT_EQ(text_, "Failed to remove the event source: 5 (Access is denied.)");
    EXPECT_TRUE(manager_.services.empty());
}

// Services installed under one display name share its source: it goes with
// the last of them.
TEST_F(Installation, ASourceAnotherInstalledServiceRecordsStays) {
    ASSERT_TRUE(service_.Install(text_, error_));
    // A second service with another name but the same display name, so both share one source.
    InstallService other("Other");
    ASSERT_TRUE(other.Install(text_, error_));

    // Removing the first service leaves the source because the other one still records it;
    // removing the second leaves the list as one NUL.
    EXPECT_TRUE(service_.Uninstall(text_, error_, 1000));
    EXPECT_EQ(sourcesValue(), std::string("Corvane\0\0", 9));
    EXPECT_TRUE(other.Uninstall(text_, error_, 1000));
    EXPECT_EQ(sourcesValue(), std::string("\0", 1));
}

// Without the list of installed services nothing says that the source is this
// service's alone: it stays, and the removal of the service succeeds.
TEST_F(Installation, ASourceStaysWhenTheInstalledServicesCannotBeListed) {
    ASSERT_TRUE(service_.Install(text_, error_));
    // With listing refused, the source stays, and the removal still returns true with error 0.
    manager_.enumerateError = win32::ErrorAccessDenied;

    EXPECT_TRUE(service_.Uninstall(text_, error_, 1000));
    EXPECT_EQ(error_, 0u);
    EXPECT_TRUE(manager_.services.empty());
    EXPECT_EQ(sourcesValue(), std::string("Corvane\0\0", 9));
}

TEST_F(Installation, InstancesAreFoundByTheProgramsPath) {
    // Entries match on the program's path at the start of the command line, quoted or not; an
    // entry with another path is left out.
    manager_.add("Corvane").definition.commandLine = platform::executablePath().string();
    manager_.add("Other").definition.commandLine = "\"" + platform::executablePath().string() + "\" \"/SN:Other\"";
    manager_.add("Foreign").definition.commandLine = "/usr/sbin/foreign";
    std::vector<std::string> names;
    ASSERT_TRUE(service_.FindInstalledInstances(names, error_));
    EXPECT_EQ(names, (std::vector<std::string>{"Corvane", "Other"}));
}

TEST_F(Installation, DynamicInformationIsNotAvailable) {
    // Starts non-null so the test can see the call set it to null and set the last error to
    // ErrorCallNotImplemented.
    void* info = &error_;
    EXPECT_FALSE(service_.QueryDynamicInformation(1, &info));
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(platform::getLastWin32Error(), win32::ErrorCallNotImplemented);
}

}  // namespace
