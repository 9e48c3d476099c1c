#pragma once

#include "dicom/HL7MppsNotification.h"
#include "dicom/wlDicomScp.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The DICOM module of the server: owns the one wlDicomScp, attaches the MPPS
// change observers to it and runs its accept loop (DcmBaseSCP::Run) on a
// thread of its own, the DICOM server thread.
//
// Observers, in the order they are told: PlainTextMppsNotification (only
// when the DICOM setting MPPSCommand is set, with MPPSOutDir), then
// HL7MppsNotification (always).
//
// Life: construct, start, stop (also before start, or twice: then it only
// logs "DICOM Server already stopped"), destroy. start returns once the
// server accepts connections on its port, or with the reason it does not.
// A stopped module is not started again (the SCP runs once).
//
// stop and the destructor wait for the DICOM server thread itself, which
// ends only after every association thread has ended, so no association
// (nor an observer it calls) outlives the module; an exception that ends
// the accept loop still lets them return.
//
// Threads: construct, start, stop and destroy on one thread (the central
// server's); the observers run on association threads.
class wlDicomServer {
public:
    // The program's module: a wlDicomScp on the process's configuration with
    // its providers from providers (not owned, outlives the module),
    // listening on every interface or only on the address that the
    // environment variable CORVANE_DICOM_BIND_ADDRESS names (tests of the
    // whole program: 127.0.0.1); HL7 order status messages are made by build
    // and go to outgoing.
    wlDicomServer(IDicomProviderFactory& providers, HL7MppsNotification::OutgoingQueue outgoing,
                  HL7MppsNotification::StatusMessageBuilder build);
    // The same with the SCP given (tests).
    wlDicomServer(std::unique_ptr<wlDicomScp> scp, HL7MppsNotification::OutgoingQueue outgoing,
                  HL7MppsNotification::StatusMessageBuilder build);
    // Stops a running module without time limit.
    ~wlDicomServer();
    wlDicomServer(const wlDicomServer&) = delete;
    wlDicomServer& operator=(const wlDicomServer&) = delete;

    // Starts the DICOM server thread and waits until the SCP accepts
    // connections: then "DICOM server started" and EC_Normal. Otherwise the
    // reason, and the thread has ended: the SCP refused its settings (the
    // own AE title, the port), could not open its port ("Cannot listen on
    // ..."), or ended by an exception; or the thread could not be created
    // ("Failed to start DICOM server").
    OFCondition start();

    // Asks the accept loop to end and waits up to timeoutMs
    // (platform::Infinite: no limit) for the DICOM server thread. True when
    // it ended in time or nothing was running; false ("DICOM SCP cannot be
    // stopped") otherwise, and the module still counts as running.
    bool stop(std::uint32_t timeoutMs);

    // True from a successful start to the successful stop.
    bool isRunning() const { return thread_.joinable(); }

    // The DICOM server thread's exit code once it has ended: 1 when the
    // accept loop returned true, 0 when it returned false or threw.
    unsigned int exitCode() const { return exitCode_.load(); }

    wlDicomScp& scp() { return *scp_; }

    // The plain-text observer for MPPSOutDir and MPPSCommand; null, with an
    // error line, when the folder is empty (the files would land in the
    // process's working folder).
    static std::unique_ptr<IMppsChangeObserver> createPlainTextNotification(const std::filesystem::path& outputFolder,
                                                                            const std::string& command);

private:
    // The DICOM server thread's body.
    static unsigned int mainThreadProc(wlDicomScp& scp);

    std::unique_ptr<wlDicomScp> scp_;
    std::atomic<unsigned int> exitCode_{0};
    // Declared last: destroyed (joined) before the SCP and its observers.
    platform::Thread thread_;
};
