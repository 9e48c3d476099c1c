#pragma once

#include "intake/hl7/HL7OrderBookkeeping.h"
#include "intake/hl7/HL7OrderContext.h"
#include "intake/hl7/HL7OrderFieldMapping.h"
#include "intake/hl7/HL7OrderJobs.h"

#include <cstddef>
#include <optional>
#include <string>

class HL7Message;

// The handling of what one HL7 message asks for, once its text is read: its
// orders (ORM^O01, OMG^O19), each ORC on its own by its order control (the
// Mapping's Trigger and ExpectedValues: new, cancel or change of its worklist
// job; unknown: "data error"), a patient update (ADT^A08) or a patient merge
// (ADT^A40). Each outcome is logged and adds to the one application response
// (HL7ResponseBuilder) in the message the caller gives.
//
// A new order stores its job and its bookkeeping rows in one write
// transaction. A cancel finds the order's open hl7_orders row, deletes the
// job, then removes the row (a failed delete leaves the row, so the cancel
// can be sent again). A change updates the job, then the order's rows.
//
// Threads: the thread of the message's processor only.
class HL7OrderHandling {
public:
    using Action = MappingConfiguration::Action;

    // Everything given must outlive the object; response collects the
    // application response.
    HL7OrderHandling(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping, HL7OrderJobs& jobs,
                     HL7OrderBookkeeping& bookkeeping, HL7Message& response);

    // An order message: "data error" without an ORC, else each ORC by its
    // order control. A failing ORC neither stops nor undoes the others.
    void processOrder(const HL7Message& message);
    // A patient update: the patient's rows updated and an hl7_msh row, or
    // nothing when no stored patient has the ID (answered as accepted).
    void handlePatientUpdate(const HL7Message& message);
    // A patient merge: the prior ID merged into the new ID and an hl7_msh
    // row.
    void handlePatientMerge(const HL7Message& message);

    // A new order: storeJob (New) and recordNewOrder in one write
    // transaction, so that the job and its rows are stored together or not at
    // all: a failing bookkeeping step rolls the job back (logged), and a
    // re-sent order whose bookkeeping fails leaves the stored order as it
    // was. A data source that cannot be opened stores nothing. True when the
    // transaction was committed.
    bool newOrder(const HL7Message& message, std::size_t orcPosition);

private:
    void processOrderControls(const HL7Message& message);
    void handleNewOrder(const HL7Message& message, std::size_t orcPosition);
    void handleCancelOrder(const HL7Message& message, std::size_t orcPosition);
    void handleModifyOrder(const HL7Message& message, std::size_t orcPosition);
    // What an order control answers and logs: kind names it in the log
    // ("new", "cancel", "update"); accepted and refused are the event texts
    // of the response, acceptedLog the info line's text.
    struct OrderAnswer {
        const char* kind;
        const char* accepted;
        const char* acceptedLog;
        const char* refused;
    };
    // The order's outcome into the response, with an info line when done and
    // an error line when not.
    void answerOrder(const HL7Message& message, bool done, const OrderAnswer& answer);
    bool cancelOrder(const HL7Message& message, std::size_t orcPosition);
    bool modifyOrder(const HL7Message& message, std::size_t orcPosition);
    enum class PatientUpdate { Updated, NotStored, Failed };
    // A patient update of a patient that worklist.db does not hold changes
    // nothing (a RIS sends one for every patient, not only those with
    // orders): NotStored, with one info line.
    PatientUpdate updatePatient(const HL7Message& message);
    bool mergePatient(const HL7Message& message);
    // One outcome of the message into the response.
    void respond(const HL7Message& message, const char* ackStatus, const char* eventText);

    HL7OrderContext& context_;
    HL7OrderFieldMapping& fieldMapping_;
    HL7OrderJobs& jobs_;
    HL7OrderBookkeeping& bookkeeping_;
    HL7Message& response_;
};
