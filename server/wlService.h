#pragma once

#include "server/CNTService.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

class QCoreApplication;
class Halcyra;

// The program's service: the body that runs the worklist server under
// systemd or in a console, on the service framework.
//
// ServiceMain first takes the workspace's lock (wlServiceEnvironment::
// lockWorkspace) and holds it while it runs: a start on a workspace that
// another process serves ends before it touches anything there, with the
// event and one line on standard error. Then it installs the log file,
// prepares the workspace (folders, files of the previous version, the
// default mapping.xml and dictionaries.xml), loads configuration.xml and
// mapping.xml, creates the exchange folders, starts the central server
// (Halcyra) and runs the Qt event loop until a stop request; then it stops
// the server in attempts of 3 s, reporting a rising checkpoint, and gives up
// after checkpoint 200.
//
// A start that fails (the workspace in use, configuration or mapping not
// loaded, a folder that cannot be created or written, the log file that
// cannot be opened, the server not started, the ProgramData root that cannot
// be made) writes the event "Failed to start service: <reason>" and ends the
// body with CNTServiceTerminateException(1066, StartFailed): the console run
// exits with status 1 and systemd sees the service fail.
//
// Threads: ServiceMain runs on the main thread; OnStop on the framework's
// signal thread, at any moment, also before the event loop exists or runs.
// A stop request is never lost: OnStop sets a flag that ServiceMain reads
// before it enters the loop, and quits a running loop with a queued call.
class wlService : public CNTService {
public:
    // The service-specific exit codes (with the Win32 code 1066).
    static constexpr std::uint32_t StartFailed = 1;
    static constexpr std::uint32_t StopFailed = 2;

    // Checkpoints of the stop attempts: given up once one passes this.
    static constexpr std::uint32_t LastStopCheckPoint = 200;
    // One stop attempt waits this long for the server.
    static constexpr std::uint32_t StopAttemptMs = 3000;
    // After giving up, the process waits this long more before it ends
    // without the server thread.
    static constexpr std::uint32_t FinalStopWaitMs = 30000;

    // Service "Corvane", display name "Corvane", description "Corvane Service
    // Module", stop accepted, started on demand (automatic start only with
    // the switch "auto"), the installation switches for name, display name,
    // description and extra arguments allowed.
    wlService();
    ~wlService() override;

    // No argument but the program: the run under systemd; otherwise help
    // unless a switch selects another action.
    void ParseCommandLine(CNTServiceCommandLineInfo& info) override;
    void ServiceMain(int argc, char** argv) override;
    void OnStop() override;
    // Writes helpText(<the program's file name>) to standard output.
    void ShowHelp() override;

    // The usage text, with programName in the usage line.
    static std::string helpText(const std::string& programName);

    // The stop attempts after the event loop: reports stop pending with
    // checkPoint and a wait hint of 30 s, then calls stop(StopAttemptMs)
    // until it returns true, reporting each failure with the checkpoint
    // raised by one. False once the checkpoint passes LastStopCheckPoint.
    using StopAttempt = std::function<bool(std::uint32_t timeoutMs)>;
    using StopReport = std::function<void(std::uint32_t checkPoint, std::uint32_t waitHint)>;
    static bool stopInAttempts(const StopAttempt& stop, const StopReport& report, std::uint32_t checkPoint);

private:
    // Steps 6 to 16 of the body: true when the server ran and stopped.
    bool runServer(int argc, char** argv);
    // The server has not stopped after every attempt: waits FinalStopWaitMs
    // more, then reports stopped with StopFailed and ends the process.
    void abandonServer(Halcyra& server);
    bool stopRequested();
    // The checkpoint once a stop request has made both of its reports.
    std::uint32_t stopCheckPointOfRequest();
    // Runs a step that prepares folders; a failure is logged and ends the
    // start with the event "Failed to start service: <its reason>".
    bool prepareFolders(void (*step)());
    void reportStartFailure(const std::string& text);
    void reportEvent(std::uint16_t type, std::uint32_t eventId, const std::string& text);

    // Raised by OnStop, read by ServiceMain when it stops the server.
    std::atomic<std::uint32_t> stopCheckPoint_{0};

    // Guards app_ and stopRequested_ against OnStop, and holds the stop
    // attempts back until OnStop has made its reports.
    std::mutex appMutex_;
    QCoreApplication* app_ = nullptr;
    bool stopRequested_ = false;
};
