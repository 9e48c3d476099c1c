#pragma once

#include "dicom/IMppsChangeObserver.h"

#include <functional>
#include <string>

class HL7Message;

namespace Database {
class wlDatasource;
}

// Tells the ordering system about the progress of an order that came in by
// HL7: after every stored MPPS instance it finds the HL7 order (ORM^O01 or
// OMG^O19) behind the performed step, rebuilds that order's header from its
// hl7_msh row and lets the builder it is handed make the order status
// message (the program's: the HL7 intake's response builder, ORR^O02 or
// ORG^O20, event "status changed"). The builder decides whether one is
// wanted (the program's: the order's MSH-16 first, then the facility's
// applicationAckType and MPPSNotification). A built message is posted to
// the outgoing HL7 queue; instances of orders from plain-text files, or
// without a linked scheduled step, send nothing.
//
// The order is the one whose imaging service request holds the requested
// procedure of the scheduled step the performed step is linked to (the first
// link when there are several).
//
// Threads: notify runs on association threads, several at once; each
// notification has its own data source, header and order id. The queue and
// the builder are called on those threads.
class HL7MppsNotification : public IMppsChangeObserver {
public:
    // Posts a message for delivery; false when it cannot (the queue logs why).
    using OutgoingQueue = std::function<bool(const HL7Message&)>;
    // Writes the order status message of a performed step into message (an
    // empty message of version 2.3.1): order holds the MSH rebuilt from the
    // order's stored header, with its type code; status is the step's
    // ("IN PROGRESS", "COMPLETED", "DISCONTINUED"), then its SOP Instance UID
    // and the p_id of the order's imaging service request. Leaves message
    // without segments when no message is wanted.
    using StatusMessageBuilder =
        std::function<void(const HL7Message& order, const std::string& status, const std::string& sopInstanceUid,
                           const std::string& serviceRequestId, HL7Message& message)>;

    HL7MppsNotification(OutgoingQueue queue, StatusMessageBuilder build);

    void notify(const std::string& sopInstanceUid, bool created) override;

private:
    // Rebuilds the order's MSH into header and sets its type code; orderId
    // gets the p_id of the order's imaging service request. False (logged)
    // when there is no order or the look-up fails.
    static bool loadOrderHeader(Database::wlDatasource& datasource, HL7Message& header, const std::string& uid,
                                std::string& orderId);

    const OutgoingQueue queue_;
    const StatusMessageBuilder build_;
};
