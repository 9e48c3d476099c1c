#include "server/wlService.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "intake/mapping/MappingConfiguration.h"
#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Thread.h"
#include "server/Halcyra.h"
#include "server/wlServiceEnvironment.h"
#include "stdext/Logging/DcmtkLoggerDelegate.h"
#include "stdext/Logging/Log.h"
#include "stdext/Logging/Log4Cplus.h"
#include "stdext/Logging/QtMessageHandler.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

constexpr const char* ProductName = "Corvane";
constexpr const char* ProductVersion = "3.0.0.2";
constexpr const char* CompanyName = "Veltmark";

constexpr std::uint32_t EventStarted = 0x40000001;
constexpr std::uint32_t EventStopped = 0x40000003;
constexpr std::uint32_t EventStartFailed = 0xC000000A;
constexpr std::uint32_t EventStopFailed = 0xC000000B;

constexpr std::uint32_t Keep = CNTService::KeepValue;

// A thread body that ends with an exception is logged in the program log.
void logThreadException(const std::string& threadName, const std::string& what) {
    stdext::getLog().error(fmt::format("Unhandled exception in thread {}: {}", threadName, what));
}

}  // namespace

wlService::wlService() : CNTService(ProductName, ProductName, platform::service::AcceptStop, "Corvane Service Module") {
    serviceType_ = platform::service::Win32OwnProcess;
    // Installed to start on demand: only "-auto" enables the unit, so an
    // installation never starts the server at the next boot unasked.
    startType_ = platform::scm::DemandStart;
    errorControl_ = 1;
    allowExtraArguments_ = allowServiceName_ = allowDescription_ = allowDisplayName_ = true;
}

wlService::~wlService() = default;

void wlService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
    if (platform::processArguments().size() <= 1) {
        info.action = CNTServiceCommandLineInfo::RunAsService;
        return;
    }
    info.action = CNTServiceCommandLineInfo::ShowHelp;
    CNTService::ParseCommandLine(info);
}

std::string wlService::helpText(const std::string& programName) {
    std::string text;
    text += "\n\n";
    text += "*******************************\n";
    text += CompanyName;
    text += "\n\n";
    text += fmt::format("{} {}\n", ProductName, ProductVersion);
    text += "*******************************\n";
    text += "\n\n";
    text += "Usage: " + programName + " [option]\n\n";
    text += "Options:\n\n";
    text += "-help, -?\n\t\tDisplays this help.\n";
    text += "-install\n\t\tInstalls the service.\n";
    text += "-uninstall\n\t\tUninstalls the service.\n";
    text += "-console\n\t\tRun as console application (debug mode)\n";
    text += "\n";
    return text;
}

void wlService::ShowHelp() {
    const std::string text = helpText(platform::executablePath().filename().string());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void wlService::ServiceMain(int argc, char** argv) {
    // Held until the body ends: a second start on this workspace touches
    // nothing of it while this one serves.
    platform::ProcessFileLock workspaceLock;
    try {
        resolveProgramDataPath();
        workspaceLock = wlServiceEnvironment::lockWorkspace();
        wlServiceEnvironment::prepareLogFile();
    } catch (const WorkspaceInUse& e) {
        // The running server's log is not this start's to write: the
        // operator who started it sees why at once, and the event says it.
        const std::string text = std::string("Failed to start service: ") + e.what();
        ShowMessage(text);
        reportStartFailure(text);
        throw CNTServiceTerminateException(platform::win32::ErrorServiceSpecificError, StartFailed);
    } catch (const std::exception& e) {
        // There is no log to say it in: the event is all there is.
        reportStartFailure(std::string("Failed to start service: ") + e.what());
        throw CNTServiceTerminateException(platform::win32::ErrorServiceSpecificError, StartFailed);
    }
    stdext::setLog(std::make_unique<stdext::Log4Cplus>(getLogFile(), stdext::Log4Cplus::DefaultPattern));
    stdext::getLog().setLevel(stdext::LogLevel::Info);
    platform::setThreadExceptionHandler(logThreadException);
    stdext::getLog().info(fmt::format("Starting {} {}", ProductName, ProductVersion));
    if (const std::string warning = wlServiceEnvironment::lockWarning(workspaceLock); !warning.empty()) {
        stdext::getLog().warning(warning);
    }

    Common::attachDcmtkLoggerDelegate(stdext::LogLevel::Info);
    qInstallMessageHandler(qtMessageHandler);

    ReportStatus(platform::service::StartPending, 1, 10000, Keep);

    bool succeeded = false;
    try {
        succeeded = runServer(argc, argv);
    } catch (const std::exception& e) {
        stdext::getLog().error(e.what());
    } catch (...) {
        stdext::getLog().error(fmt::format("Unhandled exception in {}", "wlService::ServiceMain"));
    }
    // Qt's messages must not reach a log that the exit may already have
    // destroyed.
    qInstallMessageHandler(nullptr);
    if (!succeeded) throw CNTServiceTerminateException(platform::win32::ErrorServiceSpecificError, StartFailed);
}

bool wlService::runServer(int argc, char** argv) {
    if (!prepareFolders(wlServiceEnvironment::prepareEnvironment)) return false;

    if (!Config::Settings::instance()->isLoaded()) {
        reportStartFailure(
            "Failed to start service: Unable to initialize settings (see log file for further information)");
        return false;
    }
    if (!MappingConfiguration::instance().isLoaded()) {
        reportStartFailure(
            "Failed to start service: Unable to initialize mapping (see log file for further information)");
        return false;
    }
    if (!prepareFolders(wlServiceEnvironment::createFacilityDirectories)) return false;

    int qtArgc = argc;
    QCoreApplication app(qtArgc, argv);
    {
        std::lock_guard lock(appMutex_);
        app_ = &app;
    }
    // OnStop must not reach the application once it is gone, whichever way
    // this function is left.
    struct ForgetApp {
        wlService& service;
        ~ForgetApp() {
            std::lock_guard lock(service.appMutex_);
            service.app_ = nullptr;
        }
    } forgetApp{*this};

    Halcyra server;
    if (!stopRequested()) ReportStatus(platform::service::StartPending, 2, 10000, Keep);

    if (!server.start()) {
        // The reason goes into the string the message shows: syslog and the
        // journal show nothing else.
        reportStartFailure(std::string("Failed to start service: ") + server.lastError().text());
        return false;
    }

    // A stop requested during the start is served at once: the loop is not
    // entered.
    if (!stopRequested()) {
        ReportStatus(platform::service::Running, Keep, Keep, Keep);
        reportEvent(platform::eventlog::Information, EventStarted, ServiceName());
        if (!stopRequested()) app.exec();
    }

    const bool stopped = stopInAttempts([&server](std::uint32_t timeoutMs) { return server.stop(timeoutMs); },
                                        [this](std::uint32_t checkPoint, std::uint32_t waitHint) {
                                            ReportStatus(platform::service::StopPending, checkPoint, waitHint, Keep);
                                        },
                                        stopCheckPointOfRequest());
    if (stopped) {
        reportEvent(platform::eventlog::Information, EventStopped, ServiceName());
        return true;
    }
    reportEvent(platform::eventlog::Error, EventStopFailed, "Failed to stop service (application terminates abnormal)");
    abandonServer(server);
    return true;
}

bool wlService::stopInAttempts(const StopAttempt& stop, const StopReport& report, std::uint32_t checkPoint) {
    report(checkPoint, 30000);
    for (;;) {
        if (stop(StopAttemptMs)) return true;
        ++checkPoint;
        report(checkPoint, Keep);
        if (checkPoint > LastStopCheckPoint) return false;
    }
}

void wlService::abandonServer(Halcyra& server) {
    if (server.stop(FinalStopWaitMs)) return;
    stdext::getLog().error("The worklist server has not stopped; the process ends without waiting for it any longer");
    SetStatus(platform::service::Stopped, 0, 0, 0, platform::win32::ErrorServiceSpecificError, StopFailed);
    // The server thread still uses the objects a normal return would destroy:
    // the process ends here, without running destructors.
    std::_Exit(static_cast<int>(StopFailed));
}

void wlService::OnStop() {
    try {
        ReportStatus(platform::service::StopPending, ++stopCheckPoint_, 10000, Keep);
        // The second report under the lock too: the service thread takes the
        // lock before its stop attempts, so they follow both reports and
        // start from the raised checkpoint.
        std::lock_guard lock(appMutex_);
        stopRequested_ = true;
        // Queued: the call runs in the event loop, so a loop that has not
        // started yet still sees it.
        if (app_ != nullptr) QMetaObject::invokeMethod(app_, "quit", Qt::QueuedConnection);
        ReportStatus(platform::service::StopPending, ++stopCheckPoint_, 10000, Keep);
    } catch (...) {
        stdext::getLog().error(fmt::format("Unhandled exception in {}", "wlService::OnStop"));
    }
}

bool wlService::stopRequested() {
    std::lock_guard lock(appMutex_);
    return stopRequested_;
}

std::uint32_t wlService::stopCheckPointOfRequest() {
    std::lock_guard lock(appMutex_);
    return stopCheckPoint_.load();
}

bool wlService::prepareFolders(void (*step)()) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        stdext::getLog().error(e.what());
        reportStartFailure(std::string("Failed to start service: ") + e.what());
        return false;
    }
}

void wlService::reportStartFailure(const std::string& text) {
    ReportStatus(platform::service::StopPending, Keep, Keep, Keep);
    reportEvent(platform::eventlog::Error, EventStartFailed, text);
}

void wlService::reportEvent(std::uint16_t type, std::uint32_t eventId, const std::string& text) {
    if (eventLogging_) EventLogSource().ReportText(type, MapEventId(eventId), text);
}
