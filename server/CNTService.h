#pragma once

#include "platform/ServiceControl.h"
#include "server/CNTEventLogSource.h"
#include "server/CNTServiceCommandLineInfo.h"
#include "server/CNTServiceParameters.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Thrown by a service body to end the service with these exit codes.
class CNTServiceTerminateException {
public:
    CNTServiceTerminateException(std::uint32_t win32ExitCode, std::uint32_t serviceSpecificExitCode)
        : win32ExitCode_(win32ExitCode), serviceSpecificExitCode_(serviceSpecificExitCode) {}
    std::uint32_t Win32ExitCode() const { return win32ExitCode_; }
    std::uint32_t ServiceSpecificExitCode() const { return serviceSpecificExitCode_; }

private:
    std::uint32_t win32ExitCode_;
    std::uint32_t serviceSpecificExitCode_;
};

// The base of a program that runs as a service under systemd or, for
// diagnosis, in a console.
//
// A program derives one class, creates one object of it in main (the last
// one constructed is the process-wide service object that the platform's
// entry points forward to) and overrides at least ServiceMain and OnStop.
//
// Threads: under the service manager (RunAsService) ServiceMain runs on the
// calling thread, the main thread; in a console run (RunConsole) too. Stop
// requests (SIGTERM under systemd; SIGINT, SIGQUIT, SIGHUP, SIGTERM in a
// console) arrive on the platform's signal thread, which calls ControlHandler
// or OnConsoleControl and so OnStop: OnStop always runs on another thread than
// ServiceMain and must make ServiceMain return. A stop request that arrives
// before ServiceMain has registered the handler or entered its loop is
// delivered once the handler is registered, so the body must remember it
// (a flag checked before the loop) rather than rely on the loop running.
// Status reports may come from both threads; the status lock serialises the
// stored fields.
//
// Errors are Windows error codes (platform/LastError.h); texts for the user
// go to standard error (ShowMessage), events to syslog (CNTEventLogSource).
class CNTService {
public:
    // A checkpoint, wait hint or controls value that keeps the stored one.
    static constexpr std::uint32_t KeepValue = 0xFFFFFFFF;

    // Null texts leave their field empty. Blocks the control signals in the
    // calling thread (platform::blockControlSignals), which must be the main
    // thread before any other thread starts.
    CNTService(const char* serviceName, const char* displayName, std::uint32_t controlsAccepted,
               const char* description);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Parameters of the service in the registry store (CNTServiceParameters).
    virtual bool SetParameterString(const std::string& section, const char* valueName, const char* text);
    virtual bool SetParameterInt(const std::string& section, const std::string& valueName, std::uint32_t value);
    virtual bool SetParameterStringList(const std::string& section, const std::string& valueName,
                                        const std::vector<std::string>& list);
    virtual bool SetParameterBinary(const std::string& section, const std::string& valueName, const std::string& bytes);
    virtual std::string GetParameterString(const std::string& section, const std::string& valueName,
                                           const std::string& defaultText, std::uint32_t& error);
    virtual std::uint32_t GetParameterInt(const std::string& section, const std::string& valueName,
                                          std::uint32_t defaultValue, std::uint32_t& error);
    virtual bool GetParameterStringList(const std::string& section, const std::string& valueName,
                                        std::vector<std::string>& list);
    virtual bool GetParameterBinary(const std::string& section, const std::string& valueName, std::string& bytes,
                                    std::uint32_t& error);

    // Status reports. KeepValue keeps the stored checkpoint, wait hint or
    // controls. Running, stopped and paused clear checkpoint and wait hint;
    // pending states report controls accepted 0; exit codes are reported
    // only with stopped; the service type reported is always 16. False when
    // no status handle exists (console run, before registration) or the
    // report fails.
    virtual bool ReportStatus(std::uint32_t state, std::uint32_t checkPoint = KeepValue,
                              std::uint32_t waitHint = KeepValue, std::uint32_t controlsAccepted = KeepValue);
    virtual bool ReportCurrentStatus();
    virtual bool SetStatus(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint,
                           std::uint32_t controlsAccepted, std::uint32_t win32ExitCode,
                           std::uint32_t serviceSpecificExitCode);

    // Dispatcher and controls.
    virtual bool RegisterControlHandler();
    // Calls the operation of the control code, then re-reports the status;
    // 0 gives 120 and nothing else; codes it has no operation for go to
    // OnUserControl.
    virtual std::uint32_t ControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData);
    // Registers the handler, runs ServiceMain and reports stopped with the
    // exit codes of a CNTServiceTerminateException (0 without one). Any other
    // exception is logged (the file log when one is installed, else the event
    // log) and ends the service with exit code 1064.
    virtual void DispatchServiceMain(int argc, char** argv);
    // Runs the service under the service manager; returns when it has
    // stopped. False, with the last error, when the process was not started
    // by systemd (1063) or the service name has 256 characters or more (123).
    virtual bool RunAsService();
    // Runs ServiceMain on this thread with the process's arguments less the
    // console switches, stop requests coming from the console signals.
    virtual void RunConsole();
    // Ctrl+C, Ctrl+Break and close call OnStop and return true.
    virtual bool OnConsoleControl(std::uint32_t ctrlType);

    // The service body and the control operations.
    virtual void ServiceMain(int argc, char** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual void OnShutdown();
    virtual void OnParamChange();
    virtual std::uint32_t OnHardwareProfileChange(std::uint32_t eventType, void* eventData);
    virtual std::uint32_t OnPowerEvent(std::uint32_t eventType, void* eventData);
    virtual void OnNetBindAdd();
    virtual void OnNetBindRemove();
    virtual void OnNetBindEnable();
    virtual void OnNetBindDisable();
    virtual std::uint32_t OnDeviceEvent(std::uint32_t eventType, void* eventData);
    virtual void OnUserControl(std::uint32_t control);
    virtual void OnSessionChange(std::uint32_t eventType, void* eventData);
    virtual void OnPreShutdown();
    virtual void OnTimeChange(void* eventData);
    virtual void OnTriggerEvent();

    // The command line (CNTServiceShellCommand): ParseCommandLine reads the process's arguments into
    // the info (arguments that select no action but name the service,
    // display name, description or extra arguments select the run under the
    // service manager, as an installed service is started with them);
    // ProcessShellCommand performs its action and returns 0 or a Windows
    // error code, the program's exit code (platform::toExitStatus): for the
    // run under the service manager the exit code of its stopped report.
    // A value of the name, display name, description, extra-argument or user
    // switches that holds a control character is refused (87) for every
    // action; the password switch is ignored with a warning and never kept.
    // Messages go to standard error unless the silent switch was given.
    virtual void ParseCommandLine(CNTServiceCommandLineInfo& info);
    virtual std::uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

    // Installation and control through the service manager
    // (platform::serviceManager(), CNTServiceInstaller). Each failure gives false, the error and,
    // where there is one, an error text (which is also traced).
    // request: 0 start, 1 pause, 2 continue, 3 stop; waits until the service
    // is in the state asked for, polling every pollInterval ms, at most
    // timeout ms (0xFFFFFFFF: no limit; exceeded: 1460).
    virtual bool ChangeServiceState(std::uint32_t request, std::uint32_t& error, std::uint32_t timeout,
                                    std::uint32_t pollInterval);
    virtual bool Install(std::string& errorText, std::uint32_t& error);
    // Stops the service first (waiting at most timeout ms) and removes it
    // with the event source recorded at its installation (the current source
    // name when none is recorded), unless another installed service records
    // that source too; a source that is gone already is no failure. A failed
    // stop request is the result (error and text) even when the removal then
    // succeeds.
    virtual bool Uninstall(std::string& errorText, std::uint32_t& error, std::uint32_t timeout);
    // Registers the event source and records its name with the service
    // (value "EventSource" of SYSTEM\CurrentControlSet\Services\<service
    // name> in the registry store).
    virtual bool InstallEventSource(std::string& errorText, std::uint32_t& error);
    virtual bool ApplyServiceSettings(const std::string& serviceName, std::string& errorText, std::uint32_t& error);
    // Each dependency followed by a NUL, and a final NUL.
    virtual bool BuildDependencyList(std::string& buffer);
    // Checks that the account exists (1332 when it does not); a systemd
    // service needs no further right to run under it.
    virtual bool GrantServiceLogonRight(std::string& errorText, std::uint32_t& error);
    // The installed services whose command line holds this program's path.
    virtual bool FindInstalledInstances(std::vector<std::string>& serviceNames, std::uint32_t& error);
    // Not available here: false with 120.
    virtual bool QueryDynamicInformation(std::uint32_t infoLevel, void** info);

    // Texts.
    virtual void ShowHelp();
    // Writes "<display name>: <text>" and a line end to standard error.
    virtual void ShowMessage(const std::string& text);
    virtual void TraceMessage(const std::string& text);
    virtual void TraceMessage(const char* text);
    // The framework's message id with its first %1 (and first %2) replaced.
    virtual std::string LoadMessageText(std::uint32_t messageId, const std::string& first);
    virtual std::string LoadMessageText(std::uint32_t messageId, const std::string& first, const std::string& second);
    virtual std::string FormatErrorMessage(std::uint32_t messageId, std::uint32_t error, bool forEventLog);
    virtual std::string GetSystemErrorText(std::uint32_t error);
    virtual std::uint32_t MapMessageId(std::uint32_t messageId);
    virtual std::uint32_t MapEventId(std::uint32_t eventId);

    // Identity and stored status.
    std::string ServiceName() const { return serviceName_; }
    std::string DisplayName() const { return displayName_; }
    std::string Description() const { return description_; }
    std::string BinaryPath() const { return binaryPath_; }
    std::string AccountName() const { return accountName_; }
    std::string AccountPassword() const { return accountPassword_; }
    std::uint32_t StartType() const { return startType_; }
    CNTEventLogSource& EventLogSource() { return eventLogSource_; }
    std::uint32_t CurrentState() const;
    std::uint32_t CheckPoint() const;
    std::uint32_t WaitHint() const;
    // The exit code given with the last stopped report: the Win32 exit code,
    // or the service-specific one when the Win32 code is 1066.
    std::uint32_t StoppedExitCode() const;

    // The process-wide service object (the last one constructed), or null.
    static CNTService* Instance() { return instance_.load(); }

protected:
    // Writes an event when event logging is on.
    void WriteEvent(std::uint16_t type, std::uint32_t eventId, const std::string& text);

    // Installation settings (read by Install).
    std::uint32_t serviceType_ = platform::service::Win32OwnProcess;
    std::uint32_t startType_ = 3;     // demand start
    std::uint32_t errorControl_ = 0;  // ignore
    std::string loadOrderGroup_;
    std::string accountName_;
    std::string accountPassword_;
    std::vector<std::string> dependencies_;
    std::string serviceName_;
    std::string displayName_;
    std::string description_;
    std::string binaryPath_;
    bool eventLogging_ = true;
    std::string messageFile_;
    std::string categoryMessageFile_;
    std::string parameterMessageFile_;
    std::uint32_t categoryCount_ = 0;
    std::uint32_t typesSupported_ = 7;
    std::uint32_t displayMessageStyle_ = 4;
    std::uint32_t eventMessageStyle_ = 1;
    std::uint32_t delayedAutoStart_ = 0;
    std::uint32_t failureActionsOnNonCrashFailures_ = 0;
    std::vector<std::string> requiredPrivileges_;
    std::uint32_t preShutdownTimeout_ = 0;
    std::uint32_t launchProtection_ = 0;
    bool flushRegistryWrites_ = true;
    bool allowExtraArguments_ = false;
    bool allowServiceName_ = false;
    bool allowDescription_ = false;
    bool allowDisplayName_ = false;

    CNTEventLogSource eventLogSource_;

private:
    // The command line and the installation read and set the installation
    // settings above, which derived services set in their constructors.
    friend class CNTServiceShellCommand;
    friend class CNTServiceInstaller;

    static void ServiceMainEntry(std::uint32_t argc, char** argv);
    static std::uint32_t HandlerExEntry(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);
    static bool ConsoleHandlerEntry(std::uint32_t ctrlType);

    void ReportUnhandledException(const std::string& text);

    // The parameters of the service under its present name.
    CNTServiceParameters Parameters() const;

    mutable std::mutex statusMutex_;  // guards the fields below and the handler registration
    std::uint32_t controlsAccepted_;
    std::uint32_t currentState_ = platform::service::Stopped;
    std::uint32_t checkPoint_ = 0;
    std::uint32_t waitHint_ = 0;
    std::uint32_t stoppedWin32ExitCode_ = 0;
    std::uint32_t stoppedServiceExitCode_ = 0;
    platform::StatusHandle statusHandle_ = 0;

    static std::atomic<CNTService*> instance_;
};
