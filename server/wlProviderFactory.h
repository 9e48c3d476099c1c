#pragma once

#include "database/ReadConnectionPool.h"
#include "dicom/IDicomProviderFactory.h"
#include "intake/IOrderProcessorFactory.h"
#include "server/DatasourceMaker.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

class MppsGroupWriter;
class wlProviderDicomFind;
class wlProviderDicomMPPS;
class wlProviderDicomMPPSRetrieve;
class wlPlainTextProcessor;
class wlHL7OrderProcessor;

// The one place where the server makes the objects that work on the worklist
// database for a request: every DICOM request that needs data, every HL7
// message taken from the queue and every plain-text order file gets its own
// provider or processor. Each of these has its own data source, named after
// the request, except where requests share one: the MPPS N-CREATE and N-SET
// requests of every association are written by one writer on its one
// connection, several in one transaction (MppsGroupWriter), and the HL7
// queue's one worker handles its messages on one connection it keeps
// (createHL7OrderProcessor). The C-FIND providers' data sources hold
// read-only connections the factory keeps open between requests
// (readConnections_), one request at a time each. Outside the MPPS writer's
// transactions no connection is ever used by two requests at once.
//
// Before any of that, the server initialisation runs updateDatabaseSchema
// once; until it has succeeded the factory makes nothing.
//
// The DICOM services and the order intake each declare what they need of it
// (IDicomProviderFactory, IOrderProcessorFactory) and are handed the
// program's factory when the central server makes their modules.
//
// Adding a product. Each kind of request has one create operation, declared
// in the interface of the layer that asks for it and here, with its product
// forward-declared, and defined in wlProviderFactory.cpp as one call of
// makeProduct with the client name, the error text for a missing data source
// and the product's leading constructor arguments (see createFindProvider).
//
// The product's constructor takes those arguments and then the data source
// (std::unique_ptr<Database::wlDatasource>), whose sole owner it becomes.
//
// Threads: one process-wide object (instance). updateDatabaseSchema runs on
// the thread that initialises the server, before the modules that call the
// factory start; the create operations may then run on any number of threads
// at once. The ready flag is written once; the MPPS writer is found and made
// under a mutex.
class wlProviderFactory : public IDicomProviderFactory, public IOrderProcessorFactory {
public:
    // The process-wide factory, made on first use (thread-safe first
    // construction) and destroyed at process exit. Windows Sockets are
    // started with it on Windows; on Linux the socket layer needs no start
    // (SIGPIPE is ignored by the program entry), so construction does nothing
    // else.
    static wlProviderFactory& instance();

    ~wlProviderFactory() override = default;
    wlProviderFactory(const wlProviderFactory&) = delete;
    wlProviderFactory& operator=(const wlProviderFactory&) = delete;

    // Creates a missing database file with every table or migrates an older
    // one, through a data source of its own named "UpdateDatabaseSchema",
    // which is closed afterwards. On success builds the process-wide attribute
    // dictionary (so the first request does not pay for it) and makes the
    // factory ready for good. On failure logs "Data source initialization
    // failed: <text>" at error level and returns the condition; without a data
    // source the text is "no data source available".
    OFCondition updateDatabaseSchema();

    // True once updateDatabaseSchema has succeeded; never false again.
    bool isReady() const { return ready_.load(std::memory_order_acquire); }

    // The provider of one Modality Worklist C-FIND request of the association,
    // with the configured attribute checks, on a data source named after the
    // association that holds one of the read connections the factory keeps
    // (readConnections_), or a new one. Null before the schema update
    // (silently) and when no data source can be made ("No data source
    // available for C-FIND association #<n>"). Any thread.
    std::unique_ptr<wlProviderDicomFind> createFindProvider(unsigned int association) override;

    // The provider of the MPPS N-CREATE and N-SET requests of the association,
    // with the configured attribute checks and the configured source of new
    // SOP instance UIDs, writing through the MPPS writer of the process. The
    // providers share that writer: the first provider while none is alive
    // makes it, on a data source named "MPPS" (opened at its first request),
    // and the last one to go closes it. Null before the schema update
    // (silently) and when no data source can be made for a new writer ("No
    // data source available for MPPS request association #<n>"). Any thread.
    std::unique_ptr<wlProviderDicomMPPS> createMppsProvider(unsigned int association) override;

    // The provider of one MPPS N-GET request of the association, with the
    // configured attribute checks, on a data source named after the
    // association. Null before the schema update (silently) and when no data
    // source can be made ("No data source available for MPPS Retrieve request
    // association #<n>"). Any thread.
    std::unique_ptr<wlProviderDicomMPPSRetrieve> createMppsRetrieveProvider(unsigned int association) override;

    // The processor of one plain-text order file, numbered messageId by the
    // file handler, on a data source named after that number, with the
    // program's mapping configuration and settings. Null when not ready (no
    // log line), or with error "No data source available for plain text
    // message #<id>".
    std::unique_ptr<wlPlainTextProcessor> createPlainTextProcessor(unsigned int messageId) override;

    // The processor of the HL7 message with that control ID (MSH-10), with the
    // program's mapping configuration and job settings, on the connection the
    // caller keeps for the messages it handles one after another: when
    // connection is empty, a new data source for the client "HL7 message
    // queue" is made into it first. The processor borrows the connection and
    // leaves it open; the caller closes it when it stops, and drops it after a
    // processor threw. Null when not ready (no log line, connection left as it
    // is), or when no data source can be made: error "No data source
    // available for HL7 message #<control id>", connection stays empty (the
    // next message tries again). Any thread, one connection per thread.
    std::unique_ptr<wlHL7OrderProcessor> createHL7OrderProcessor(
        const std::string& controlId, std::unique_ptr<Database::wlDatasource>& connection) override;

    // Closes the read connections kept for the C-FIND providers, when no
    // association runs any more (the server's stop).
    void closeReadConnections() { readConnections_.closeIdle(); }

    // The client name of the HL7 message queue's connection.
    static constexpr const char* hl7ConnectionName = "HL7 message queue";

protected:
    // A factory that makes its data sources with makeDatasource. The program
    // has the one from instance(); tests derive their own.
    explicit wlProviderFactory(wlDatasourceMaker makeDatasource);

    // The pattern of every create operation:
    // - not ready: null, nothing logged;
    // - a data source for clientName; when none can be made, logs
    //   noSourceText at error level with clientName in place of its "{}" (a
    //   text from outside, such as an HL7 control ID, is only ever this
    //   argument) and returns null;
    // - else a new Product made from the leading arguments and the data
    //   source, handed over unopened: opening and closing it is the product's
    //   business.
    // An allocation failure throws std::bad_alloc; the data source goes with
    // it.
    template <class Product, class... Leading>
    std::unique_ptr<Product> makeProduct(const std::string& clientName, std::string_view noSourceText,
                                         Leading&&... leading) {
        if (!isReady()) return nullptr;
        std::unique_ptr<Database::wlDatasource> datasource = datasourceFor(clientName, noSourceText);
        if (!datasource) return nullptr;
        return std::make_unique<Product>(std::forward<Leading>(leading)..., std::move(datasource));
    }

private:
    wlProviderFactory();

    // The client's data source, or null after logging noSourceText.
    std::unique_ptr<Database::wlDatasource> datasourceFor(const std::string& clientName,
                                                          std::string_view noSourceText) const;

    // The MPPS writer the providers alive share, or a new one; null (logged)
    // when no data source can be made for it.
    std::shared_ptr<MppsGroupWriter> mppsWriter(unsigned int association);

    const wlDatasourceMaker makeDatasource_;
    // The read connections of the C-FIND providers, kept between requests:
    // a few, enough for the modalities that ask at the same time.
    static constexpr std::size_t keptReadConnections = 4;
    Database::ReadConnectionPool readConnections_{makeDatasource_, keptReadConnections};
    std::atomic<bool> ready_{false};
    // Guards mppsWriter_.
    std::mutex mppsWriterMutex_;
    // The writer of the MPPS providers alive; owned by them.
    std::weak_ptr<MppsGroupWriter> mppsWriter_;
};
