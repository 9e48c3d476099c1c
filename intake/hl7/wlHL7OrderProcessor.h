#pragma once

#include "database/JobSettings.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7OrderBookkeeping.h"
#include "intake/hl7/HL7OrderContext.h"
#include "intake/hl7/HL7OrderFieldMapping.h"
#include "intake/hl7/HL7OrderHandling.h"
#include "intake/hl7/HL7OrderJobs.h"
#include "intake/mapping/MappingConfiguration.h"

#include <memory>
#include <optional>
#include <string>

class wlHL7MessageQueue;

// Handles one accepted HL7 message (ORM^O01 and OMG^O19 orders, ADT^A08
// patient updates, ADT^A40 patient merges) against the worklist database.
// The entry of the handling, composed of its parts, each usable on its own
// (tests drive them one by one):
//   context()      the message's header, its Mapping, the job settings and
//                  the connection (HL7OrderContext)
//   fieldMapping() the field mapping of an order into a worklist job
//                  (HL7OrderFieldMapping)
//   jobs()         the job store operations of an order (HL7OrderJobs)
//   bookkeeping()  the hl7_msh and hl7_orders rows (HL7OrderBookkeeping)
//   handling()     the handling per order control and of patients, with the
//                  application response (HL7OrderHandling)
//
// Life and threads. One processor per message, made by the processor factory
// on the connection the HL7 queue's worker lends it (the worker keeps one
// connection for the messages it handles one after another), used by that
// thread only: the constructor, setResponseQueue, one process, the
// destructor. The mapping configuration is shared and only read. process
// opens the data source and leaves it open; the job store operations and the
// bookkeeping steps leave an open data source open, and open a closed one for
// themselves and close it again when done. A new order is stored in one write
// transaction: its job and its bookkeeping rows are committed together or not
// at all.
class wlHL7OrderProcessor {
public:
    using Action = MappingConfiguration::Action;

    // Takes the data source (not opened here). settings supply the value-check
    // switch and the sources of accession numbers and UIDs of the jobs (the
    // program passes those of the configuration); mapping must outlive the
    // processor. The response is an empty message of version 2.3.1.
    wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                        std::unique_ptr<Database::wlDatasource> dataSource);
    // The same on a data source lent by the caller, which outlives the
    // processor and closes it: the processor leaves it open.
    wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                        Database::wlDatasource& lentDataSource);
    // Closes and deletes a data source of its own (its result ignored); a
    // lent one stays as it is.
    ~wlHL7OrderProcessor();

    wlHL7OrderProcessor(const wlHL7OrderProcessor&) = delete;
    wlHL7OrderProcessor& operator=(const wlHL7OrderProcessor&) = delete;

    // Where the response is posted; not owned.
    void setResponseQueue(wlHL7MessageQueue* queue) { responseQueue_ = queue; }

    // What became of a message.
    enum class Outcome {
        // Stored, or refused for its content (mapping, checks, wrong patient,
        // unknown order): the response says which and has been posted.
        Handled,
        // The database could not be written or read (a busy time-out, a full
        // disk, an I/O error, a failed begin or commit): no fault of the
        // message. Its response is not posted; what it wrote is to be rolled
        // back by the caller's transaction, and the message handled again
        // later. storageFailure() says why.
        NotStored,
    };

    // Handles the message (the caller's copy, which it changes): reads the
    // header, adds an empty OBR after each ORC without one when there are
    // more ORC than OBR segments, converts the text to UTF-8 (readText),
    // parses it again, and by the type:
    //   ORM^O01, OMG^O19  each ORC on its own by its order control (the
    //                     Mapping's Trigger and ExpectedValues): new, cancel
    //                     or change of its worklist job; unknown: "data error"
    //   ADT^A08           the patient's rows updated
    //   ADT^A40           two patients merged (prior ID into new ID)
    //   any other         a warning, nothing else
    // Each outcome adds to the one application response (HL7ResponseBuilder),
    // which is posted to the response queue at the end when it holds an MSH.
    // The data source is opened first (a failure is left to the steps, which
    // try again and log it) and left open, so that the whole message runs on
    // one connection. A message whose bytes are not valid in the set its
    // MSH-18 names is only logged (the receiver and the file handler refuse
    // such messages before they are stored): Handled. NotStored when the data
    // source met a storage failure anywhere on the way (then nothing is
    // posted), Handled otherwise. process logs no line of its own about a
    // storage failure; on a data source whose owner reports them
    // (Database::wlDatasource::StorageFailureReport::ByOwner) the first one
    // ends the handling at once, and nothing of it is logged as failed.
    Outcome process(HL7Message message);

    // The storage failure behind a NotStored outcome: the database's text
    // ("database is locked", "database or disk is full").
    std::string storageFailure() const;

    // The text of the message in UTF-8: read in the character set MSH-18
    // names (HL7CharacterSet), nullopt when it holds bytes that are not valid
    // in that set; else in the code page of the message type's Mapping
    // (resolveCodePage), with a warning naming MSH-18 when it names a set
    // not known here.
    std::optional<std::string> readText(const HL7Message& message) const;

    // The segments of message with an empty OBR (the message's separators)
    // after every ORC that is not directly followed by an OBR.
    static HL7Message addMissingObrSegments(const HL7Message& message);

    // The application response built so far; empty until process.
    const HL7Message& response() const { return *response_; }

    // The parts.
    HL7OrderContext& context() { return context_; }
    HL7OrderFieldMapping& fieldMapping() { return fieldMapping_; }
    HL7OrderJobs& jobs() { return jobs_; }
    HL7OrderBookkeeping& bookkeeping() { return bookkeeping_; }
    HL7OrderHandling& handling() { return handling_; }

private:
    // On the lent data source when one is given, else on the own one.
    wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                        std::unique_ptr<Database::wlDatasource> ownDataSource, Database::wlDatasource* lentDataSource);
    // The work of the message (its text read and parsed again) by its type.
    void dispatch(const HL7Message& converted);

    std::unique_ptr<Database::wlDatasource> ownDataSource_;  // null for a lent one
    HL7OrderContext context_;                                // on the own or the lent data source
    std::unique_ptr<HL7Message> response_;
    HL7OrderFieldMapping fieldMapping_;
    HL7OrderJobs jobs_;
    HL7OrderBookkeeping bookkeeping_;
    HL7OrderHandling handling_;
    wlHL7MessageQueue* responseQueue_ = nullptr;
};
