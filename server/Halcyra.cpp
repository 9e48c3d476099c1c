#include "server/Halcyra.h"

#include "config/Settings.h"
#include "database/DicomDataDictionary.h"
#include "dicom/PlainTextMppsNotification.h"
#include "dicom/wlDicomServer.h"
#include "hl7tk/HL7Message.h"
#include "intake/files/PlainTextChangeHandler.h"
#include "intake/files/wlHL7DirectoryChangeHandler.h"
#include "intake/hl7/HL7AnswerFolders.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7ResponseBuilder.h"
#include "intake/hl7/wlHL7Server.h"
#include "server/LeftTemporaryLines.h"
#include "server/wlMaintenance.h"
#include "server/wlProviderFactory.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <QCoreApplication>

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

stdext::Log& log() {
    return stdext::getLog();
}

void logCleaned(const platform::ConfiguredFolder::Cleaned& cleaned) {
    for (const std::filesystem::path& file : cleaned.removed) logTemporaryRemoved(file);
    for (const platform::ConfiguredFolder::Cleaned::Failure& failure : cleaned.notRemoved) {
        logTemporaryNotRemoved(failure.file, failure.why());
    }
    if (cleaned.nothingThere()) return;
    if (const std::string failure = cleaned.failure(); !failure.empty()) {
        logTemporariesFolderFailure(cleaned.opening.folder, failure);
    }
}

// A write into a partner's folder cut off by the end of the last run left its
// hidden temporary file there, whole or in part: a partner that collects every
// file would take it for an answer, so it goes before anything is written
// there. An answer it held is written again from where it is kept (the
// outbox, the kept acknowledgements, the file handed over again); an MPPS
// notification is kept nowhere else and is lost with it.
void removeLeftTemporaries() {
    const Config::Settings& settings = *Config::Settings::instance();
    std::vector<const Config::HL7Facility*> facilities;
    for (const auto& facility : settings.getHL7Settings()->getFacilities()) facilities.push_back(facility.get());
    for (const platform::ConfiguredFolder::Cleaned& cleaned : HL7AnswerFolders(facilities).removeLeftTemporaries()) {
        logCleaned(cleaned);
    }
    logCleaned(PlainTextMppsNotification::removeLeftTemporaries(settings.getDicomSettings()->getMPPSOutDir()));
}

}  // namespace

Halcyra::Halcyra() : lastError_(EC_Normal) {}

Halcyra::~Halcyra() {
    if (serverThread_.joinable()) stop(platform::Infinite);
    dicomModule_.reset();
}

bool Halcyra::start() {
    if (!init()) return false;
    log().info("Start worklist server ...");
    if (!serverThread_.start("Server", [this] { mainThreadProc(); })) {
        log().error("Failed to start the worklist server thread");
        lastError_ = stdext::makeCondition("Failed to start the worklist server thread");
        return false;
    }
    // A server without its DICOM or HL7 port serves no modality or takes no
    // orders over the network: that is no start, and it must not be
    // reported as one.
    modulesStarted_.wait(platform::Infinite);
    if (!startFailure_.empty()) {
        // The server thread has stopped what it started and ends by itself.
        serverThread_.join();
        lastError_ = stdext::makeCondition(startFailure_);
        return false;
    }
    log().info("Worklist server started");
    return true;
}

bool Halcyra::init() {
    Config::Settings::instance()->print();
    if (!initModules()) {
        log().error(fmt::format("Failed to load modules: {}", lastError_.text()));
        return false;
    }
    const std::uint32_t port = Config::Settings::instance()->getDicomSettings()->getPort();
    if (port <= 0xFFFF && isLocalPortInUse(static_cast<std::uint16_t>(port))) {
        const std::string failure = fmt::format("The DICOM port {} is in use", port);
        log().error(failure);
        lastError_ = stdext::makeCondition(failure);
        return false;
    }
    log().info("Worklist server initialized");
    return true;
}

bool Halcyra::initModules() {
    try {
        log().info("Initializing modules...");
        // Without the dictionary no DICOM value can be read or checked.
        if (!Database::checkDicomDataDictionary()) {
            lastError_ = stdext::makeCondition("DICOM data dictionary not loaded");
            return false;
        }
        const OFCondition schema = wlProviderFactory::instance().updateDatabaseSchema();
        if (schema.bad()) {
            log().error(fmt::format("Failed to initialize message handlers. Last message was: {}", schema.text()));
            lastError_ = schema;
            return false;
        }

        removeLeftTemporaries();

        log().debug("Initializing DICOM module ...");
        // Order status messages of MPPS changes are built by the HL7
        // intake's response builder and go to the HL7 server module's queue,
        // which refuses them (logged) while the module is not running.
        dicomModule_ = std::make_unique<wlDicomServer>(
            wlProviderFactory::instance(),
            [](const HL7Message& message) { return wlHL7Server::instance().messageQueue().addOutgoing(message); },
            [](const HL7Message& order, const std::string& status, const std::string& sopInstanceUid,
               const std::string& serviceRequestId, HL7Message& message) {
                HL7ResponseBuilder::buildOrderStatus(order, status, sopInstanceUid, serviceRequestId, message,
                                                     HL7BuilderContext::fromProcess());
            });

        log().debug("Initialize HL7 module ...");
        wlHL7Server& hl7 = wlHL7Server::instance();
        hl7.messageQueue().setProcessorFactory(wlProviderFactory::instance());
        const bool hl7Initialized = hl7.init();
        hl7Module_ = &hl7;
        if (hl7Initialized) {
            log().debug("HL7 module initialized");
            log().info("All modules initialized");
            return true;
        }
        log().error("Failed to initialize HL7 module");
        lastError_ = stdext::makeCondition("Failed to initialize HL7 module");
        return false;
    } catch (const std::exception& e) {
        log().error(e.what());
        lastError_ = stdext::makeCondition(fmt::format("Failed to initialize modules: {}", e.what()));
    } catch (...) {
        const std::string failure = fmt::format("Unhandled exception in {}", "Halcyra::initModules");
        log().error(failure);
        lastError_ = stdext::makeCondition(failure);
    }
    return false;
}

void Halcyra::mainThreadProc() {
    bool dicomStarted = false;
    bool hl7Started = false;
    std::optional<wlMaintenance> maintenance;
    try {
        log().info("Starting worklist server modules ...");
        std::string failure;
        if (dicomModule_) {
            const OFCondition dicom = dicomModule_->start();
            dicomStarted = dicom.good();
            if (dicom.bad()) failure = dicom.text();
        }
        if (failure.empty() && hl7Module_ != nullptr) {
            hl7Started = hl7Module_->waitForThreadStartup();
            if (!(hl7Started && hl7Module_->isReceiving())) {
                failure = hl7Started ? hl7PortFailure() : "Failed to start HL7 module";
            }
        }
        if (!failure.empty()) {
            log().error(failure);
            reportStartFailure(failure);
        } else {
            modulesStarted_.set();
            serve(maintenance);
        }
    } catch (const std::exception& e) {
        log().error(fmt::format("Unhandled exception in {}: {}", "Halcyra::__mainThreadProc", e.what()));
        reportStartFailure(e.what());
    } catch (...) {
        log().error(fmt::format("Unhandled exception in {}", "Halcyra::__mainThreadProc"));
        reportStartFailure("Unhandled exception in Halcyra::__mainThreadProc");
    }

    // Whatever ended the loop, what was started is stopped, the DICOM module
    // first: once it has returned no association thread runs any more.
    log().debug("Stopping worklist server modules ...");
    log().info("Stopping DICOM module ...");
    if (dicomStarted && dicomModule_->isRunning()) {
        if (dicomModule_->stop(platform::Infinite)) {
            log().info("DICOM module stopped");
        } else {
            log().error("Failed to stop DICOM module");
        }
    }
    wlProviderFactory::instance().closeReadConnections();
    // The file in hand is finished while the HL7 module still takes its
    // message: stopped first, it would answer the file AE and the next start
    // AA. No other file is handed over since the stop request.
    log().info("Stopping file watcher ...");
    fileWatcher_.stop();
    log().info("File watcher stopped");
    log().info("Stopping HL7 module ...");
    if (hl7Started) {
        if (hl7Module_->stop(platform::Infinite)) {
            log().info("HL7 module stopped");
        } else {
            log().error("Failed to stop HL7 module");
        }
    }
    maintenance.reset();
}

void Halcyra::serve(std::optional<wlMaintenance>& maintenance) {
    initFileWatcher(fileWatcher_);
    fileWatcher_.start();

    maintenance.emplace();
    if (maintenance->isEnabled()) maintenance->run();

    while (!stopFlag_.load()) {
        if (maintenance->isEnabled() && maintenance->isDue()) maintenance->run();
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents);
        stopEvent_.wait(1000);
    }
}

void Halcyra::reportStartFailure(const std::string& failure) {
    // Only while start still waits: later the server has started.
    if (modulesStarted_.isSet()) return;
    startFailure_ = failure;
    modulesStarted_.set();
}

std::string Halcyra::hl7PortFailure() const {
    const std::int32_t port = Config::Settings::instance()->getHL7Settings()->getPort();
    if (port > 0 && port <= 0xFFFF && isLocalPortInUse(static_cast<std::uint16_t>(port))) {
        return fmt::format("The HL7 port {} is in use", port);
    }
    return fmt::format("The HL7 port {} cannot be opened (see log file for further information)", port);
}

void Halcyra::initFileWatcher(wlFileWatcher& watcher) {
    const Config::Settings& settings = *Config::Settings::instance();
    const std::int64_t delayMs = settings.getMappingSettings()->getTimeOut() * 1000;
    // Two FILE facilities would share the handler's single facility: none is
    // watched then.
    const std::vector<std::filesystem::path> hl7Folders = settings.getHL7Settings()->getFileFacilityDirectories();
    if (hl7Folders.size() == 1) {
        watcher.addDirectory(
            hl7Folders.front(), delayMs,
            std::make_unique<wlHL7DirectoryChangeHandler>(
                [](const HL7Message& message) { return wlHL7Server::instance().messageQueue().addIncoming(message); },
                HL7BuilderContext::fromProcess()));
    }
    watcher.addDirectory(settings.getInDir(), delayMs,
                         std::make_unique<PlainTextChangeHandler>(wlProviderFactory::instance(),
                                                                  settings.getMappingSettings()->getMaxFileSize()));
}

bool Halcyra::stop(std::uint32_t timeoutMs) {
    // At once, before the server thread learns of the stop: no file is handed
    // over from the request on, also while the server thread still stops the
    // DICOM module. The files still waiting stay for the next start; only the
    // file in hand is finished, when the server thread stops the watcher.
    if (!stopFlag_.load()) fileWatcher_.requestStop();
    if (!stopFlag_.exchange(true)) {
        log().info("Stopping worklist server ...");
        stopEvent_.set();
    }
    if (serverThread_.joinable()) {
        if (!serverThread_.waitFor(timeoutMs)) return false;
        serverThread_.join();
    }
    log().info("Worklist server stopped");
    return true;
}
