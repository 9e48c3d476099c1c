#include "server/DicomScpRunner.h"

#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

DicomScpRunner::DicomScpRunner() {
    // The listener serves every interface; tests that run the whole program
    // keep it on one address (127.0.0.1) with this variable.
    if (const char* address = std::getenv("CORVANE_DICOM_BIND_ADDRESS"); address != nullptr && *address != '\0') {
        scp_.SetBindAddress(address);
    }
    stdext::getLog().debug("DICOM server object created");
}

DicomScpRunner::~DicomScpRunner() {
    if (isRunning() && !stop(platform::Infinite)) stdext::getLog().error("DICOM SCP cannot be stopped");
    stdext::getLog().debug("DICOM server object destroyed");
}

bool DicomScpRunner::start() {
    stdext::getLog().info("Starting DICOM server ...");
    const bool started = thread_.start("DicomServer", [this] {
        try {
            scp_.Run();
        } catch (const std::exception& e) {
            stdext::getLog().error(fmt::format("Exception in {}: {}", "DicomScpRunner::start", e.what()));
        } catch (...) {
            stdext::getLog().error(fmt::format("Exception in {}", "DicomScpRunner::start"));
        }
    });
    if (!started) {
        stdext::getLog().error("Failed to start DICOM server");
        return false;
    }
    stdext::getLog().info("DICOM server started");
    return true;
}

bool DicomScpRunner::stop(std::uint32_t timeoutMs) {
    if (!isRunning()) {
        stdext::getLog().info("DICOM Server already stopped");
        return true;
    }
    // A loop that has ended by itself (a port that could not be opened, an
    // exception) needs no stop request.
    if (!thread_.finished() && !scp_.Stop(timeoutMs)) {
        stdext::getLog().error("DICOM SCP cannot be stopped");
        return false;
    }
    thread_.join();
    return true;
}
