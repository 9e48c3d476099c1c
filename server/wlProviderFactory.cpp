/*
 * Makes the providers and processors that serve requests on the worklist database.
 * updateDatabaseSchema must succeed first: it publishes ready_ with release ordering, and each
 * create operation checks isReady before anything else and returns null until then. C-FIND
 * providers lease kept read connections, MPPS providers share one writer held through a weak
 * pointer under a mutex, HL7 processors borrow the caller's connection, and the rest get a fresh
 * data source through makeProduct. A missing data source is logged at error level with the client
 * name.
 */
#include "server/wlProviderFactory.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/AttributeDictionary.h"
#include "dicom/MppsGroupWriter.h"
#include "dicom/wlProviderDicomFind.h"
#include "dicom/wlProviderDicomMPPS.h"
#include "dicom/wlProviderDicomMPPSRetrieve.h"
#include "intake/files/wlPlainTextProcessor.h"
#include "intake/hl7/wlHL7OrderProcessor.h"
#include "intake/mapping/MappingConfiguration.h"
#include "server/ConfiguredJobSettings.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

wlProviderFactory& wlProviderFactory::instance() {
    // A function-local static: built once on the first call, with the first construction
    // thread-safe, and destroyed at process exit.
    static wlProviderFactory factory;
    return factory;
}

// The program's factory makes its data sources with createWorklistDatasource.
wlProviderFactory::wlProviderFactory() : wlProviderFactory(createWorklistDatasource) {}

wlProviderFactory::wlProviderFactory(wlDatasourceMaker makeDatasource) : makeDatasource_(std::move(makeDatasource)) {}

OFCondition wlProviderFactory::updateDatabaseSchema() {
    OFCondition result = EC_Normal;
    std::unique_ptr<Database::wlDatasource> datasource = makeDatasource_("UpdateDatabaseSchema");
    if (datasource) {
        result = datasource->updateDatabaseSchema();
        // Closed whether or not the update succeeded; a failure leaves ready_ false, so every
        // create operation keeps returning null.
        datasource->close();
        if (result.good()) {
            // Built before the flag is published, so that no request ever
            // waits for it.
            Database::AttributeDictionary::instance();
            // The release store pairs with the acquire load in isReady: a thread that reads true
            // also sees the dictionary already built.
            ready_.store(true, std::memory_order_release);
        }
    } else {
        result = stdext::makeCondition("no data source available");
    }
    // One log line here covers both the failed update and the missing data source.
    if (result.bad()) stdext::getLog().error(fmt::format("Data source initialization failed: {}", result.text()));
    return result;
}

std::unique_ptr<Database::wlDatasource> wlProviderFactory::datasourceFor(const std::string& clientName,
                                                                         std::string_view noSourceText) const {
    std::unique_ptr<Database::wlDatasource> datasource = makeDatasource_(clientName);
    // fmt::runtime because the text arrives at run time; clientName fills its single "{}".
    if (!datasource) stdext::getLog().error(fmt::format(fmt::runtime(noSourceText), clientName));
    return datasource;
}

std::unique_ptr<wlProviderDicomFind> wlProviderFactory::createFindProvider(unsigned int association) {
    // Before the configuration is read for the checks: not ready means
    // nothing at all happens.
    if (!isReady()) return nullptr;
    const std::string clientName = std::to_string(association);
    // The lease's client name is the association number as text: association 7 gives "7".
    std::unique_ptr<Database::wlDatasource> datasource = readConnections_.lease(clientName, getDatabaseFile().string());
    if (!datasource) {
        stdext::getLog().error(fmt::format("No data source available for C-FIND association #{}", clientName));
        return nullptr;
    }
    return std::make_unique<wlProviderDicomFind>(static_cast<int>(association), configuredProviderChecks(),
                                                 std::move(datasource));
}

std::unique_ptr<wlProviderDicomMPPS> wlProviderFactory::createMppsProvider(unsigned int association) {
    if (!isReady()) return nullptr;
    // The shared writer is found or made before any settings are read; null means nothing else is
    // built.
    std::shared_ptr<MppsGroupWriter> writer = mppsWriter(association);
    if (!writer) return nullptr;
    const Config::DicomSettings* dicom = Config::Settings::instance()->getDicomSettings();
    // The UID source captures the DICOM settings pointer and asks it for a new UID on each call.
    return std::make_unique<wlProviderDicomMPPS>(
        static_cast<int>(association), configuredProviderChecks(), [dicom] { return dicom->createUID(); },
        std::move(writer));
}

std::shared_ptr<MppsGroupWriter> wlProviderFactory::mppsWriter(unsigned int association) {
    const std::lock_guard lock(mppsWriterMutex_);
    // lock() yields the writer while any provider still owns it; once the last owner drops it, the
    // pointer has expired and a new writer is made on a fresh "MPPS" data source.
    std::shared_ptr<MppsGroupWriter> writer = mppsWriter_.lock();
    if (writer) return writer;
    std::unique_ptr<Database::wlDatasource> datasource = makeDatasource_("MPPS");
    if (!datasource) {
        stdext::getLog().error(fmt::format("No data source available for MPPS request association #{}", association));
        return nullptr;
    }
    writer = std::make_shared<MppsGroupWriter>(std::move(datasource));
    // Only a weak reference is stored, so the factory alone never keeps the writer or its
    // connection alive.
    mppsWriter_ = writer;
    return writer;
}

std::unique_ptr<wlProviderDicomMPPSRetrieve> wlProviderFactory::createMppsRetrieveProvider(unsigned int association) {
    if (!isReady()) return nullptr;
    return makeProduct<wlProviderDicomMPPSRetrieve>(
        std::to_string(association), "No data source available for MPPS Retrieve request association #{}",
        static_cast<int>(association), configuredProviderChecks());
}

std::unique_ptr<wlPlainTextProcessor> wlProviderFactory::createPlainTextProcessor(unsigned int messageId) {
    // Checked first so that a factory that is not ready does not load the
    // mapping configuration for a processor it will not make.
    if (!isReady()) return nullptr;
    return makeProduct<wlPlainTextProcessor>(
        std::to_string(messageId), "No data source available for plain text message #{}", messageId,
        wlPlainTextProcessor::Environment{MappingConfiguration::instance(),
                                          *Config::Settings::instance()->getMappingSettings(),
                                          configuredJobSettings()});
}

std::unique_ptr<wlHL7OrderProcessor> wlProviderFactory::createHL7OrderProcessor(
    const std::string& controlId, std::unique_ptr<Database::wlDatasource>& connection) {
    // Checked first so that a factory that is not ready reads no configuration
    // for a processor it will not make.
    if (!isReady()) return nullptr;
    if (!connection) {
        // Made into the caller's reference so the next message reuses it; when making fails it
        // stays null and the next message tries again.
        connection = makeDatasource_(hl7ConnectionName);
        if (!connection) {
            // The control ID comes from outside: it is only ever the argument.
            stdext::getLog().error(fmt::format("No data source available for HL7 message #{}", controlId));
            return nullptr;
        }
    }
    return std::make_unique<wlHL7OrderProcessor>(configuredJobSettings(), MappingConfiguration::instance(),
                                                 *connection);
}
