#pragma once

#include "dicom/wlDicomScp.h"
#include "platform/Thread.h"

#include <cstdint>

// Runs the worklist SCP's accept loop on a thread of its own ("DicomServer"):
// the DICOM module of the central server until the DICOM server module with
// its MPPS notifications takes its place. It answers C-ECHO and Modality
// Worklist C-FIND; no MPPS change observer is attached. The listener serves
// every interface, or only the address that the environment variable
// CORVANE_DICOM_BIND_ADDRESS names (tests: 127.0.0.1).
//
// Threads: start, stop and the destructor are called by one owner thread
// (the server thread), never at the same time. stop asks the SCP to end,
// which aborts the open associations and waits for their threads, then joins
// the module's thread: nothing of the module runs once it returned true.
class DicomScpRunner {
public:
    DicomScpRunner();
    // Stops a running SCP without time limit.
    ~DicomScpRunner();
    DicomScpRunner(const DicomScpRunner&) = delete;
    DicomScpRunner& operator=(const DicomScpRunner&) = delete;

    // Starts the thread; it does not wait for the network to open (a port
    // that cannot be opened ends the thread with its log line). False, with
    // "Failed to start DICOM server", when no thread can be made.
    bool start();
    // Asks the SCP to end and waits up to timeoutMs (platform::Infinite: no
    // limit). True when its thread has ended or none ran ("DICOM Server
    // already stopped"); false, with "DICOM SCP cannot be stopped", after the
    // time-out.
    bool stop(std::uint32_t timeoutMs);
    // A thread was started and not yet stopped.
    bool isRunning() const { return thread_.joinable(); }

private:
    wlDicomScp scp_;
    platform::Thread thread_;
};
