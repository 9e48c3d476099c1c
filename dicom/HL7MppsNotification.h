#pragma once

#include "dicom/IMppsChangeObserver.h"
#include "intake/HL7BuilderContext.h"

#include <functional>
#include <string>

class HL7Message;

namespace Database {
class wlDatasource;
}

// Tells the ordering system about the progress of an order that came in by
// HL7: after every stored MPPS instance it finds the HL7 order (ORM^O01 or
// OMG^O19) behind the performed step, rebuilds that order's header from its
// hl7_msh row and lets HL7ResponseBuilder make the order status message
// (ORR^O02 or ORG^O20, event "status changed"). The builder decides whether
// one is wanted: the order's MSH-16 first, then the facility's
// applicationAckType and MPPSNotification (see HL7ResponseBuilder.h). A built
// message is posted to the outgoing HL7 queue; instances of orders from
// plain-text files, or without a linked scheduled step, send nothing.
//
// The order is the one whose imaging service request holds the requested
// procedure of the scheduled step the performed step is linked to (the first
// link when there are several).
//
// Threads: notify runs on association threads, several at once; each
// notification has its own data source, header and order id. The queue and
// the context source are called on those threads.
class HL7MppsNotification : public IMppsChangeObserver {
public:
    // Posts a message for delivery; false when it cannot (the queue logs why).
    using OutgoingQueue = std::function<bool(const HL7Message&)>;
    // The mapping and HL7 settings the builder reads.
    using ContextSource = std::function<HL7BuilderContext()>;

    explicit HL7MppsNotification(
        OutgoingQueue queue, ContextSource context = [] { return HL7BuilderContext::fromProcess(); });

    void notify(const std::string& sopInstanceUid, bool created) override;

private:
    // Rebuilds the order's MSH into header and sets its type code; orderId
    // gets the p_id of the order's imaging service request. False (logged)
    // when there is no order or the look-up fails.
    static bool loadOrderHeader(Database::wlDatasource& datasource, HL7Message& header, const std::string& uid,
                                std::string& orderId);

    const OutgoingQueue queue_;
    const ContextSource context_;
};
