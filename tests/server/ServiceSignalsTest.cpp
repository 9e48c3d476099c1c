// Real signals sent to a service in a child process (service_probe).
#include "platform/Process.h"
#include "support/ChildProcess.h"
#include "support/NotifySocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testing_support::ChildProcess;
using testing_support::NotifySocket;
using testing_support::TempDir;

// The probe binary is looked up in the same folder as the running test executable, so both have to
// be built into one output folder.
std::string probePath() {
    return (platform::executablePath().parent_path() / "service_probe").string();
}

// Counts whole-line matches only; the tests use it where a stop may show up among other lines in
// an order they do not fix, so only the number of occurrences is checked.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Every datagram sent by a child that has ended.
std::vector<std::string> drain(NotifySocket& socket) {
    // Reads until pending() reports nothing left; callers use it only after wait(), when the child
    // can send nothing more, so the list is complete.
    std::vector<std::string> datagrams;
    while (socket.pending()) datagrams.push_back(socket.receive());
    return datagrams;
}

// Outside systemd: no notification socket, no invocation id.
const std::map<std::string, const char*> console = {{"NOTIFY_SOCKET", nullptr}, {"INVOCATION_ID", nullptr}};

TEST(ServiceSignals, ConsoleSignalsBecomeConsoleControls) {
    struct Case {
        int signal;
        std::string control;
    };
    // Each case starts its own probe, because a console stop ends the process. SIGHUP and SIGTERM
    // both are expected to arrive as control 2.
    const Case cases[] = {
        {SIGINT, "console 0"},   // Ctrl+C
        {SIGQUIT, "console 1"},  // Ctrl+Break
        {SIGHUP, "console 2"},   // the console closes
        {SIGTERM, "console 2"},
    };
    for (const auto& c : cases) {
        // The expected first line shows that both spellings of the console option are taken out of
        // the arguments: ServiceMain sees the program path, "first" and "second" only.
        ChildProcess probe(probePath(), {"-console", "first", "-Console", "second"}, console);
        EXPECT_EQ(probe.readLine(), "main " + probePath() + " first second");
        EXPECT_EQ(probe.readLine(), "ready");
        probe.signal(c.signal);
        // Returns the lines before "main returns"; the expected pair shows the console control is
        // printed before OnStop's "stop" and nothing else comes between.
        const auto lines = probe.readUntil("main returns");
        EXPECT_EQ(lines, (std::vector<std::string>{c.control, "stop"})) << c.signal;
        EXPECT_EQ(probe.wait(), 0) << c.signal;
    }
}

TEST(ServiceSignals, AConsoleStopBeforeTheBodyRunsIsNotLost) {
    // With PROBE_EARLY_STOP in a console run the probe sends itself SIGINT in main before
    // ProcessShellCommand starts; the signal must still lead to exactly one console control and
    // one stop.
    ChildProcess probe(probePath(), {"-console"},
                       {{"NOTIFY_SOCKET", nullptr}, {"INVOCATION_ID", nullptr}, {"PROBE_EARLY_STOP", "1"}});
    const auto lines = probe.readUntil("main returns");
    EXPECT_EQ(count(lines, "console 0"), 1u);
    EXPECT_EQ(count(lines, "stop"), 1u);
    EXPECT_EQ(probe.wait(), 0);
}

TEST(ServiceSignals, UnderSystemdSigtermStopsTheServiceAndOtherSignalsAreIgnored) {
    NotifySocket socket;
    // A NOTIFY_SOCKET pointing at the test's own socket and no arguments make the probe run as a
    // service, so ServiceMain gets the service name as its only argument.
    ChildProcess probe(probePath(), {}, {{"NOTIFY_SOCKET", socket.path().c_str()}, {"INVOCATION_ID", nullptr}});
    EXPECT_EQ(probe.readLine(), "main CorvaneProbe");
    EXPECT_EQ(probe.readLine(), "ready");
    // ServiceMain's wait hint of 10000 ms arrives in microseconds: 10000 × 1000 = 10000000.
    EXPECT_EQ(socket.receive(), "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=running");
    // Only SIGTERM may stop it: the lines up to "main returns" must hold no console line for
    // SIGINT, SIGHUP or SIGQUIT.
    probe.signal(SIGINT);
    probe.signal(SIGHUP);
    probe.signal(SIGQUIT);
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.readUntil("main returns"), std::vector<std::string>{"stop"});
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.rest(), "");
    // OnStop's report, then the handler's report of the current status, which
    // is stop pending again or, when the body has ended by then, stopped.
    // Nothing but stopped follows stopped.
    const auto rest = drain(socket);
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[0], "STOPPING=1\nSTATUS=stop pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    const auto firstStopped = std::find(rest.begin(), rest.end(), "STATUS=stopped");
    ASSERT_NE(firstStopped, rest.end());
    // Every datagram before the first stopped one must be a copy of OnStop's stop-pending report.
    for (auto it = rest.begin(); it != firstStopped; ++it) EXPECT_EQ(*it, rest[0]);
    for (auto it = firstStopped; it != rest.end(); ++it) EXPECT_EQ(*it, "STATUS=stopped");
    // At most OnStop's report, the handler's report and one closing stopped.
    EXPECT_LE(rest.size(), 3u);
}

// Under systemd the early stop is SIGTERM, raised before ProcessShellCommand; it must still
// produce exactly one stop.
TEST(ServiceSignals, AStopBeforeTheHandlerIsRegisteredIsDeliveredOnceItIs) {
    NotifySocket socket;
    ChildProcess probe(
        probePath(), {},
        {{"NOTIFY_SOCKET", socket.path().c_str()}, {"INVOCATION_ID", nullptr}, {"PROBE_EARLY_STOP", "1"}});
    const auto lines = probe.readUntil("main returns");
    EXPECT_EQ(count(lines, "stop"), 1u);
    EXPECT_EQ(probe.wait(), 0);
    const auto datagrams = drain(socket);
    // rfind with position 0 serves as a starts-with test; at least one, since the handler may
    // repeat the stop-pending report.
    EXPECT_GE(std::count_if(datagrams.begin(), datagrams.end(),
                            [](const std::string& d) { return d.rfind("STOPPING=1\n", 0) == 0; }),
              1);
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(datagrams.back(), "STATUS=stopped");
}

// No notification socket and no arguments: the probe still chooses RunAsService, the run fails and
// the exit status keeps only the low byte of the error code.
TEST(ServiceSignals, OutsideSystemdTheServiceRunFailsWith1063AndSaysNothing) {
    ChildProcess probe(probePath(), {}, console);
    EXPECT_EQ(probe.wait(), 39);  // 1063 & 0xFF
    EXPECT_EQ(probe.rest(), "");
}

TEST(ServiceSignals, AnExceptionInTheBodyEndsTheServiceWithAnErrorAndAnEvent) {
    NotifySocket socket;
    TempDir dir;
    // CORVANE_EVENTLOG_FILE sends the event log into the temporary folder, where the test reads it
    // back.
    const auto events = dir / "events.log";
    ChildProcess probe(probePath(), {},
                       {{"NOTIFY_SOCKET", socket.path().c_str()},
                        {"INVOCATION_ID", nullptr},
                        {"CORVANE_EVENTLOG_FILE", events.c_str()},
                        {"PROBE_THROW", "1"}});
    EXPECT_EQ(probe.readLine(), "main CorvaneProbe");
    EXPECT_EQ(probe.wait(), 40);  // 1064 & 0xFF: an exception in the service
    EXPECT_EQ(socket.receive(), "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    // No READY datagram: the exception comes between the start-pending report and Running, so the
    // next report is stopped.
    EXPECT_EQ(socket.receive(), "STATUS=stopped");
    std::ifstream in(events);
    std::string line;
    // Only the first line of the event file is checked.
    ASSERT_TRUE(std::getline(in, line));
    // The time stamp varies; the rest is exact.
    EXPECT_EQ(line.substr(line.find('\t')),
              "\terror\t0x40000010\tCorvane Probe\tUnhandled exception in CNTService::DispatchServiceMain: probe "
              "failure.\tUnhandled exception in CNTService::DispatchServiceMain: probe failure");
}

}  // namespace
