/*
 * Tests a service-control layer that turns Windows-style service calls into the service manager's
 * notification protocol: each accepted status becomes a text datagram sent to the socket that
 * NOTIFY_SOCKET names. startServiceCtrlDispatcher runs the table's body on the calling thread and
 * returns after it ends; inside it, the body registers a handler, gets a status handle and reports
 * through setServiceStatus. The handle and the registration last only while the dispatcher runs.
 * Bodies are plain function pointers, so they leave what they saw in the global record, which each
 * test resets first.
 */
#include "platform/LastError.h"
#include "platform/ServiceControl.h"
#include "support/NotifySocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::ServiceStatus;
using testing_support::NotifySocket;
using testing_support::ScopedEnv;
namespace service = platform::service;
namespace win32 = platform::win32;

TEST(ServiceControl, StatusesBecomeNotificationDatagrams) {
    struct Case {
        std::uint32_t state;
        std::uint32_t checkPoint;
        std::uint32_t waitHint;
        std::string expected;
    };
    // waitHint is in milliseconds and becomes EXTEND_TIMEOUT_USEC in microseconds: 10000 gives
    // 10000000, and 0xFFFFFFFE (4294967294) gives 4294967294000 with no 32-bit wrap; a zero hint
    // adds no line. Pause and continue states carry neither a checkpoint nor a timeout, and an
    // unknown state gives empty text.
    const Case cases[] = {
        {service::StartPending, 1, 10000, "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000"},
        {service::StartPending, 0, 0, "STATUS=start pending (checkpoint 0)"},
        {service::Running, 0, 0, "READY=1\nSTATUS=running"},
        {service::StopPending, 3, 30000,
         "STOPPING=1\nSTATUS=stop pending (checkpoint 3)\nEXTEND_TIMEOUT_USEC=30000000"},
        {service::StopPending, 2, 0xFFFFFFFE,
         "STOPPING=1\nSTATUS=stop pending (checkpoint 2)\n"
         "EXTEND_TIMEOUT_USEC=4294967294000"},
        {service::Stopped, 0, 0, "STATUS=stopped"},
        {service::PausePending, 1, 100, "STATUS=pause pending"},
        {service::Paused, 0, 0, "STATUS=paused"},
        {service::ContinuePending, 1, 100, "STATUS=continue pending"},
        {99, 0, 0, ""},
    };
    for (const auto& c : cases) {
        ServiceStatus status;
        status.currentState = c.state;
        status.checkPoint = c.checkPoint;
        status.waitHint = c.waitHint;
        EXPECT_EQ(platform::notificationText(status), c.expected) << c.state;
    }
}

void neverRuns(std::uint32_t, char**) {
    ADD_FAILURE() << "the body ran outside the service manager";
}

TEST(ServiceControl, TheDispatcherFailsOutsideTheServiceManager) {
    // With both variables unset the process is not under the service manager, so the dispatcher
    // refuses with ErrorFailedServiceControllerConnect and never calls the body. An empty
    // NOTIFY_SOCKET is refused too, and registering outside a dispatcher yields the zero handle.
    ScopedEnv notify("NOTIFY_SOCKET", nullptr);
    ScopedEnv invocation("INVOCATION_ID", nullptr);
    EXPECT_FALSE(platform::startedByServiceManager());
    // The table ends with an all-null entry.
    const platform::ServiceTableEntry table[] = {{"Corvane", neverRuns}, {nullptr, nullptr}};
    EXPECT_FALSE(platform::startServiceCtrlDispatcher(table));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorFailedServiceControllerConnect);
    ScopedEnv empty("NOTIFY_SOCKET", "");
    EXPECT_FALSE(platform::startServiceCtrlDispatcher(table));
    EXPECT_EQ(platform::registerServiceCtrlHandlerEx("Corvane", nullptr, nullptr), 0u);
}

std::uint32_t ignoreControl(std::uint32_t, std::uint32_t, void*, void*) {
    return 0;
}

// What the body saw, for the test to check after the dispatcher returned.
struct BodyRecord {
    std::vector<std::string> arguments;
    platform::StatusHandle handle = 0;
    bool nestedDispatcherFailed = false;
    int nestedError = 0;
    std::vector<bool> reports;
};
// Shared by the test and the bodies because a body's signature carries no context.
BodyRecord record;

void reportingBody(std::uint32_t argc, char** argv) {
    for (std::uint32_t i = 0; i < argc; ++i) record.arguments.emplace_back(argv[i]);
    const platform::ServiceTableEntry table[] = {{"Other", neverRuns}, {nullptr, nullptr}};
    // A dispatcher started from inside a running body fails with ErrorServiceAlreadyRunning.
    record.nestedDispatcherFailed = !platform::startServiceCtrlDispatcher(table);
    record.nestedError = platform::getLastError().code;
    record.handle = platform::registerServiceCtrlHandlerEx("Corvane", ignoreControl, nullptr);
    ServiceStatus status;
    status.serviceType = service::Win32OwnProcess;
    status.currentState = service::StartPending;
    status.checkPoint = 1;
    status.waitHint = 10000;
    record.reports.push_back(platform::setServiceStatus(record.handle, status));
    status.currentState = service::Running;
    status.checkPoint = 0;
    status.waitHint = 0;
    record.reports.push_back(platform::setServiceStatus(record.handle, status));
    // handle + 1 is not the registered handle, so this report fails and sends nothing.
    record.reports.push_back(platform::setServiceStatus(record.handle + 1, status));
    status.currentState = service::Stopped;
    record.reports.push_back(platform::setServiceStatus(record.handle, status));
}

TEST(ServiceControl, TheDispatcherRunsTheBodyHereAndSendsItsReports) {
    NotifySocket socket;
    ScopedEnv notify("NOTIFY_SOCKET", socket.path().c_str());
    std::vector<ServiceStatus> observed;
    platform::ScopedServiceStatusObserver observer([&](const ServiceStatus& s) { observed.push_back(s); });
    record = {};
    const platform::ServiceTableEntry table[] = {{"Corvane", reportingBody}, {nullptr, nullptr}};
    ASSERT_TRUE(platform::startServiceCtrlDispatcher(table));

    // argv holds only the service name from the table.
    EXPECT_EQ(record.arguments, std::vector<std::string>{"Corvane"});
    EXPECT_TRUE(record.nestedDispatcherFailed);
    EXPECT_EQ(record.nestedError, win32::ErrorServiceAlreadyRunning);
    EXPECT_NE(record.handle, 0u);
    EXPECT_EQ(record.reports, (std::vector<bool>{true, true, false, true}));
    // Only the three accepted reports reach the socket and the observer, in the order they were
    // made.
    EXPECT_EQ(socket.receive(), "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=running");
    EXPECT_EQ(socket.receive(), "STATUS=stopped");
    EXPECT_FALSE(socket.pending());
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed[1].currentState, service::Running);

    // The registration ends with the dispatcher.
    ServiceStatus status;
    status.currentState = service::Running;
    EXPECT_FALSE(platform::setServiceStatus(record.handle, status));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorInvalidHandle);
    // After the dispatcher returns, a new registration fails just as it does outside the service
    // manager.
    EXPECT_EQ(platform::registerServiceCtrlHandlerEx("Corvane", ignoreControl, nullptr), 0u);
    EXPECT_EQ(platform::getLastError().code, win32::ErrorFailedServiceControllerConnect);
}

void quietBody(std::uint32_t, char**) {
    const platform::StatusHandle handle = platform::registerServiceCtrlHandlerEx("Corvane", ignoreControl, nullptr);
    ServiceStatus status;
    status.currentState = service::Running;
    record.reports.push_back(platform::setServiceStatus(handle, status));
}

TEST(ServiceControl, WithoutANotificationSocketReportsSucceedSilently) {
    ScopedEnv notify("NOTIFY_SOCKET", nullptr);
    // INVOCATION_ID alone lets the dispatcher run; with no socket to send to, each report still
    // succeeds.
    ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef");
    record = {};
    const platform::ServiceTableEntry table[] = {{"Corvane", quietBody}, {nullptr, nullptr}};
    ASSERT_TRUE(platform::startServiceCtrlDispatcher(table));
    EXPECT_EQ(record.reports, std::vector<bool>{true});
}

TEST(ServiceControl, AnUnreachableNotificationSocketFailsTheReport) {
    testing_support::TempDir dir;
    // A socket path that nobody has bound still lets the dispatcher run, but the send fails and so
    // does the report.
    ScopedEnv notify("NOTIFY_SOCKET", (dir / "nobody-listens").c_str());
    record = {};
    const platform::ServiceTableEntry table[] = {{"Corvane", quietBody}, {nullptr, nullptr}};
    ASSERT_TRUE(platform::startServiceCtrlDispatcher(table));
    EXPECT_EQ(record.reports, std::vector<bool>{false});
}

}  // namespace
