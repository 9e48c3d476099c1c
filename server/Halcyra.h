#pragma once

#include "intake/wlFileWatcher.h"
#include "platform/Event.h"
#include "platform/Thread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <cstdint>
#include <memory>

class wlDicomServer;
class wlHL7Server;

// The central server: initialises the database and the modules, runs the
// server thread that starts them, runs the periodic maintenance, and stops
// everything again in a fixed order.
//
// start: logs the configuration (debug), checks that DCMTK's data dictionary
// is loaded, creates or migrates the database schema (the provider factory),
// creates the DICOM module, and refuses to start when something already
// accepts connections on the DICOM port ("The DICOM port {} is in use"). It
// then starts the server thread ("Server"), which starts the DICOM module,
// creates the maintenance (a run at once when enabled) and loops until stop:
// starts the file watcher on the import folder (plain-text order files),
// creates the maintenance (a run at once when enabled) and loops until stop:
// a maintenance run when due, then a wait of at most one second.
//
// stop: the server thread stops the DICOM module first (no new request comes
// in), then the file watcher (waiting for a file being handled), then the
// maintenance goes; a module that did not start is not stopped. Every
// association thread has ended before the objects it uses are destroyed.
//
// Threads: the owner's thread (the service thread) constructs, calls start,
// stop and lastError, and destroys; the server thread does everything else.
// The stop flag is the only state the two share after the start.
class Halcyra {
public:
    Halcyra();
    // Stops a running server thread without time limit.
    ~Halcyra();
    Halcyra(const Halcyra&) = delete;
    Halcyra& operator=(const Halcyra&) = delete;

    // Initialises and, on success, starts the server thread; returns without
    // waiting for the modules. False when the initialisation failed (logged;
    // for a module failure also in lastError).
    bool start();

    // Asks the server thread to end (logging "Stopping worklist server ..."
    // at the first call only) and waits up to timeoutMs (platform::Infinite:
    // no limit). True, with "Worklist server stopped", once the thread has
    // ended, or at once when it never ran; false after the time-out, when
    // it may be called again.
    bool stop(std::uint32_t timeoutMs);

    // "Normal", or the failure of the module initialisation.
    const OFCondition& lastError() const { return lastError_; }

private:
    bool init();
    bool initModules();
    // Registers the watched folders with their handlers.
    void initFileWatcher(wlFileWatcher& watcher);
    // The server thread.
    void mainThreadProc();

    platform::Thread serverThread_;
    std::atomic<bool> stopFlag_{false};
    // Set with the stop flag: wakes the server thread's wait at once.
    platform::Event stopEvent_{platform::Event::Reset::Manual};
    std::unique_ptr<wlDicomServer> dicomModule_;
    wlHL7Server* hl7Module_ = nullptr;  // the process's module, not owned
    OFCondition lastError_;
    wlFileWatcher fileWatcher_;
};
