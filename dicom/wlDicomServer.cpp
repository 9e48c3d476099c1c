/*
 * Builds the DICOM module around one wlDicomScp and runs the SCP's Run on a platform::Thread,
 * storing that thread's exit code atomically. The constructor attaches the MPPS observers before
 * any thread exists. start launches the thread and blocks on WaitUntilAccepting. stop and the
 * destructor only call Stop(0) to signal the accept loop, then wait for and join the thread
 * itself.
 */
#include "dicom/wlDicomServer.h"

#include "config/DicomSettings.h"
#include "config/Settings.h"
#include "dicom/PlainTextMppsNotification.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <utility>

namespace {

std::unique_ptr<wlDicomScp> programScp(IDicomProviderFactory& providers) {
    auto scp = std::make_unique<wlDicomScp>(providers);
    // The bind address is read once, when the program's SCP is made; an unset or empty variable
    // leaves SetBindAddress uncalled.
    if (const char* address = std::getenv("CORVANE_DICOM_BIND_ADDRESS"); address != nullptr && *address != '\0') {
        scp->SetBindAddress(address);
    }
    return scp;
}

}  // namespace

wlDicomServer::wlDicomServer(IDicomProviderFactory& providers, HL7MppsNotification::OutgoingQueue outgoing,
                             HL7MppsNotification::StatusMessageBuilder build)
    : wlDicomServer(programScp(providers), std::move(outgoing), std::move(build)) {}

wlDicomServer::wlDicomServer(std::unique_ptr<wlDicomScp> scp, HL7MppsNotification::OutgoingQueue outgoing,
                             HL7MppsNotification::StatusMessageBuilder build)
    : scp_(std::move(scp)) {
    stdext::getLog().debug("DICOM server object created");
    const Config::DicomSettings& dicom = *Config::Settings::instance()->getDicomSettings();
    // An empty MPPSCommand adds no plain-text observer; a null from createPlainTextNotification
    // (empty MPPSOutDir) is skipped, so only the HL7 observer remains.
    if (!dicom.getMPPSCommand().empty()) {
        if (auto plainText = createPlainTextNotification(dicom.getMPPSOutDir(), dicom.getMPPSCommand())) {
            scp_->AddObserver(std::move(plainText));
        }
    }
    scp_->AddObserver(std::make_unique<HL7MppsNotification>(std::move(outgoing), std::move(build)));
}

wlDicomServer::~wlDicomServer() {
    // Stop(0) only signals; the join waits without limit, so the SCP and its observers are
    // destroyed only after the thread has ended.
    if (isRunning()) {
        (void)scp_->Stop(0);
        thread_.join();
    }
    stdext::getLog().debug("DICOM server object destroyed");
}

std::unique_ptr<IMppsChangeObserver> wlDicomServer::createPlainTextNotification(
    const std::filesystem::path& outputFolder, const std::string& command) {
    if (outputFolder.empty()) {
        stdext::getLog().error(
            "The MPPSCommand is not run: MPPSOutDir is empty, so there is no folder for the MPPS notification "
            "files");
        return nullptr;
    }
    return std::make_unique<PlainTextMppsNotification>(outputFolder, command);
}

OFCondition wlDicomServer::start() {
    stdext::Log& log = stdext::getLog();
    log.info("Starting DICOM server ...");
    wlDicomScp& scp = *scp_;
    // The lambda works on the SCP object through a reference; its exit code goes into an atomic
    // because exitCode can be read from the owning thread.
    if (!thread_.start("DicomServer", [this, &scp] { exitCode_.store(mainThreadProc(scp)); })) {
        log.error("Failed to start DICOM server");
        return stdext::makeCondition("Failed to start DICOM server");
    }
    // Blocks until Run has opened its port or given up; a bad condition means Run is returning, so
    // the join below does not hang.
    const OFCondition accepting = scp.WaitUntilAccepting();
    if (accepting.bad()) {
        // The SCP has given up: the thread ends by itself.
        thread_.join();
        return accepting;
    }
    log.info("DICOM server started");
    return EC_Normal;
}

bool wlDicomServer::stop(std::uint32_t timeoutMs) {
    if (!isRunning()) {
        stdext::getLog().info("DICOM Server already stopped");
        return true;
    }
    // Only asks: the wait is for the thread, which also ends when the accept
    // loop threw before it could report its stop.
    (void)scp_->Stop(0);
    if (!thread_.waitFor(timeoutMs)) {
        stdext::getLog().error("DICOM SCP cannot be stopped");
        return false;
    }
    thread_.join();
    return true;
}

unsigned int wlDicomServer::mainThreadProc(wlDicomScp& scp) {
    try {
        // Turns Run's bool into the exit code, and catches every exception so none leaves the
        // thread; a throw is logged and gives 0, like a false return.
        return scp.Run() ? 1 : 0;
    } catch (...) {
        stdext::getLog().error(fmt::format("Exception in {}", "wlDicomServer::__mainThreadProc"));
        return 0;
    }
}
