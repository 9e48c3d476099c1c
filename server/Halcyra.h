#pragma once

#include "intake/files/wlFileWatcher.h"
#include "platform/Event.h"
#include "platform/Thread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class wlDicomServer;
class wlHL7Server;
class wlMaintenance;

// The central server: initialises the database and the modules, runs the
// server thread that starts them, runs the periodic maintenance, and stops
// everything again in a fixed order.
//
// start: logs the configuration (debug), checks that DCMTK's data dictionary
// is loaded, creates or migrates the database schema (the provider factory),
// removes the temporary files that writes cut off by the end of the last run
// left in the FILE facilities' answer folders and in MPPSOutDir (an info line
// each), creates the DICOM module, and refuses to start when something already
// accepts connections on the DICOM port ("The DICOM port {} is in use"). It
// then starts the server thread ("Server"), which starts the DICOM module,
// then the HL7 module, and waits for them: when the DICOM module does not
// accept connections (its own AE title or port refused, its port not
// opened) or the HL7 port cannot be opened ("The HL7 port {} is in use", or
// "... cannot be opened"), the server thread stops what it started and
// ends. Every failed start leaves its reason as the last error. Otherwise
// the server thread starts the file watcher on the import
// folder (plain-text order files) and the HL7 file folder, creates the
// maintenance (a run at once when enabled) and loops until stop: a
// maintenance run when due, then a wait of at most one second.
//
// stop: the file watcher hands no file over from the stop request on (the
// files still waiting stay for the next start, unanswered; a file being
// handled is finished). The server thread stops the DICOM module first (no
// new request comes in) and closes the read connections kept for C-FIND,
// then the file watcher (waiting for a file being handled, whose message the
// HL7 module still takes), then the HL7 module (its receiver, so no message
// is accepted any more, then its message queue, which finishes the message
// it is handling and leaves the others in its inbox), and last the
// maintenance goes; a module that did not start is not stopped. Every
// association thread has ended before the objects it uses are destroyed.
//
// Threads: the owner's thread (the service thread) constructs, calls start,
// stop and lastError, and destroys; the server thread does everything else.
// The stop flag and the file watcher's stop request are the only state the
// two share after the start.
class Halcyra {
public:
    Halcyra();
    // Stops a running server thread without time limit.
    ~Halcyra();
    Halcyra(const Halcyra&) = delete;
    Halcyra& operator=(const Halcyra&) = delete;

    // Initialises and, on success, starts the server thread and waits until
    // it has started the modules. False, logged and with the reason in
    // lastError, when the initialisation failed (the DICOM port in use
    // among them), the DICOM module does not accept connections or the HL7
    // module could not open its port; nothing of the server runs then.
    bool start();

    // Asks the server thread to end (logging "Stopping worklist server ..."
    // at the first call only) and waits up to timeoutMs (platform::Infinite:
    // no limit). True, with "Worklist server stopped", once the thread has
    // ended, or at once when it never ran; false after the time-out, when
    // it may be called again.
    bool stop(std::uint32_t timeoutMs);

    // "Normal", or why start failed.
    const OFCondition& lastError() const { return lastError_; }

private:
    bool init();
    bool initModules();
    // Registers the watched folders with their handlers.
    void initFileWatcher(wlFileWatcher& watcher);
    // The server thread.
    void mainThreadProc();
    // The server thread once the modules run: the file watcher, the
    // maintenance and the loop until stop.
    void serve(std::optional<wlMaintenance>& maintenance);
    // Ends a start that still waits with the failure; nothing afterwards.
    void reportStartFailure(const std::string& failure);
    // Why the HL7 module does not receive: its port in use, or not opened.
    std::string hl7PortFailure() const;

    platform::Thread serverThread_;
    std::atomic<bool> stopFlag_{false};
    // Set with the stop flag: wakes the server thread's wait at once.
    platform::Event stopEvent_{platform::Event::Reset::Manual};
    // Set by the server thread once the modules have started, or the start
    // failed; startFailure_ (written before it, read by start after it) then
    // holds why.
    platform::Event modulesStarted_{platform::Event::Reset::Manual};
    std::string startFailure_;
    std::unique_ptr<wlDicomServer> dicomModule_;
    wlHL7Server* hl7Module_ = nullptr;  // the process's module, not owned
    OFCondition lastError_;
    wlFileWatcher fileWatcher_;
};
