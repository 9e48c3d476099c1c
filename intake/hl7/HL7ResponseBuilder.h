#pragma once

#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7OrderStatusRows.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <string>
#include <vector>

class HL7Message;
class HL7Segment;

namespace Config {
class HL7Facility;
}

namespace tinyxml2 {
class XMLElement;
}

// Writes the application response to an HL7 message into a response message
// of the caller, or the order status message of a performed procedure step.
// All the work happens in the constructor; the object has no use afterwards.
//
// The response type follows the answered message's type code:
//
//   answered   response   segments
//   ADT^A08    ACK^A08    MSH, MSA
//   ADT^A40    ACK^A40    MSH, MSA
//   OMG^O19    ORG^O20    MSH, MSA, PID, PV1, ORC, OBR
//   ORM^O01    ORR^O02    MSH, MSA, PID, PV1, ORC, OBR
//   other      ACK        MSH, MSA
//
// The codes come from the Mapping of mapping.xml whose ID is the response
// type: MSA-1 from the Actions "application acknowledgement" (ORR^O02's when
// the response type has no Mapping), ORC-1 (its Trigger) from "event
// acknowledgement" by eventText, ORC-5 from "event notification" by
// orderStatus. MSA-3 carries ackStatus itself; MSH-15 and MSH-16 are "NE".
//
// What the callers pass (ackStatus, eventText, orderStatus, ppsInstanceUid,
// serviceRequestId):
// - the order processor, for each order group: "accept", "rejected" or
//   "error", the event ("order accepted", "unable to cancel", "data error",
//   ...), and three empty texts;
// - the order processor, for ADT^A08 and ADT^A40: "accept" or "error", and
//   four empty texts;
// - the MPPS notification: "accept", "status changed", the performed step's
//   status ("IN PROGRESS", "COMPLETED", "DISCONTINUED"), its SOP Instance
//   UID, and the p_id of its order's imaging service request.
//
// Responses to an order: the builder for each order group of a message runs
// on the same response message. MSH, MSA, PID and PV1 are written once (PID
// and PV1 copied from the order); each builder appends the next ORC/OBR group
// copied from the order's group of the same position and writes the codes
// into it.
//
// The order status message (orderStatus not empty): incoming holds only the
// MSH rebuilt from the stored header of the order message (type code ORM^O01
// or OMG^O19). PID, PV1, ORC and OBR are new, and filled from worklist.db by
// the Data rules of the response type's Mapping: each DCMTag rule's stored
// attribute, converted (names to HL7 order, dictionary), or its default when
// empty, is appended to every field reference of its text. There is one
// ORC/OBR group per scheduled procedure step that the performed step
// performed (OBR-1 "1", "2", ...); only the first group's builder writes
// fields outside ORC and OBR, so PID-5 holds the name once. The
// hl7_orders row of the request takes message_status (the ORC-1 code),
// application_acknowledgement_status (MSA-1) and order_status.
//
// Whether a response is wanted. No facility identified (none configured, or
// none matching the sender among several): no response, with a warning.
// Otherwise MSH-16 of incoming ("AL", "ER", "NE", "SU", exactly) decides, and
// without a code the facility's applicationAckType and MPPSNotification:
//
//   ackStatus          MSH-16  applicationAckType     further                             outcome
//   accept             AL, SU  -                      -                                   respond
//   accept             ER, NE  -                      -                                   none (message)
//   accept             none    ERROR_REJECTED, NEVER  -                                   none (configuration)
//   accept             none    ALWAYS, SUCCESS        MPPS COMPLETED_DISCONTINUED and     none (configuration)
//                                                     orderStatus "IN PROGRESS"
//   accept             none    ALWAYS, SUCCESS        COMPLETED_DISCONTINUED, another     respond
//                                                     (or no) orderStatus
//   accept             none    ALWAYS, SUCCESS        MPPS YES                            respond
//   accept             none    ALWAYS, SUCCESS        MPPS NO, no orderStatus             respond
//   accept             none    ALWAYS, SUCCESS        MPPS NO, an orderStatus             none (configuration)
//   rejected, error    AL, ER  -                      -                                   respond
//   rejected, error    SU, NE  -                      -                                   none (message)
//   rejected, error    none    SUCCESS, NEVER         -                                   none (configuration)
//   rejected, error    none    ALWAYS, ERROR_REJECTED -                                   respond
//   any other          -       -                      -                                   respond
//
// A message that asks with AL or SU thus gets its order status messages
// whatever MPPSNotification says. No response logs the info line "<MSH-10>
// OUTGOING MESSAGE (<response type>): no ACK response because its undesired
// (level: message)" (or "configuration").
//
// No response empties the response message, also of what earlier builders
// wrote into it for the same message. The caller sends the response only when
// it holds an MSH segment afterwards.
//
// Threads: any thread (the HL7 queue thread, DICOM association threads at
// the same time); the mapping and settings are only read, and every database
// statement runs on a data source of its own, named after serviceRequestId.
class HL7ResponseBuilder {
public:
    // incoming: the answered message, with an MSH segment and its type code
    // set; response: the message written into (not owned), empty or holding
    // what builders for the same message wrote. The first form reads the
    // process's mapping and HL7 settings. Note the order of the fifth and
    // sixth arguments.
    HL7ResponseBuilder(const HL7Message* incoming, std::string ackStatus, std::string eventText,
                       std::string orderStatus, std::string ppsInstanceUid, std::string serviceRequestId,
                       HL7Message* response);
    HL7ResponseBuilder(const HL7Message* incoming, std::string ackStatus, std::string eventText,
                       std::string orderStatus, std::string ppsInstanceUid, std::string serviceRequestId,
                       HL7Message* response, HL7BuilderContext context);
    ~HL7ResponseBuilder();

    HL7ResponseBuilder(const HL7ResponseBuilder&) = delete;
    HL7ResponseBuilder& operator=(const HL7ResponseBuilder&) = delete;

    // The order status message of a performed procedure step, as the MPPS
    // notification wants it: ackStatus "accept", eventText "status changed",
    // the step's status, SOP Instance UID and the p_id of its order's imaging
    // service request; order holds the MSH rebuilt from the order's stored
    // header. message stays without segments when none is wanted.
    static void buildOrderStatus(const HL7Message& order, const std::string& status, const std::string& ppsInstanceUid,
                                 const std::string& serviceRequestId, HL7Message& message, HL7BuilderContext context);

    // Appends value to field, component and subcomponent (0: none) of
    // segment: to the whole field text without numbers; to component c
    // (split at '^'), to subcomponent s of component c (split at '&'), or to
    // subcomponent s of the whole field without a component, adding missing
    // parts empty. Nothing for a null segment, an empty value or field 0.
    static void placeValue(const std::string& value, HL7Segment* segment, unsigned field, unsigned component,
                           unsigned subcomponent);

    // The number of segments of message named name.
    static int countNamedSegments(const std::string& name, const HL7Message& message);

private:
    struct NextGroup {};

    // A further builder of an order status message: the same arguments and
    // the order rows the first one read; it writes the next ORC/OBR group.
    HL7ResponseBuilder(NextGroup, const HL7ResponseBuilder& first, HL7Message* response);

    void run(HL7Message* response);
    void findFacility(const HL7Message& incoming);
    bool isResponseWanted(HL7Message* response);
    void generate(HL7Message* response);
    void buildMSH(HL7Message* response);
    void buildMSA(HL7Message* response);
    void buildPID(HL7Message* response);
    void buildPV1(HL7Message* response);
    void buildORC(HL7Message* response);
    void buildOBR(HL7Message* response);
    void setTrigger(HL7Message* response, const std::string& code, const std::string& actionsId);
    void updateOrderStatus(HL7Message* response, const std::string& actionsId, const HL7Segment* segment,
                           unsigned field);
    static std::string createControlId();

    // Resolves the first reference of a list ("ORC-18.1|OBR-4"): segment,
    // field, component and subcomponent (left 0 when not given); returns the
    // references after the first '|', or "" when the reference names no
    // segment or no field number (the rest is then dropped). A segment other
    // than ORC and OBR that the response lacks is appended empty.
    std::string resolveFieldReference(const std::string& reference, HL7Message* response, HL7Segment*& segment,
                                      unsigned& field, unsigned& component, unsigned& subcomponent) const;
    static void findOrAddSegment(const std::string& name, HL7Message* response, HL7Segment*& segment);
    static void findLastSegment(const std::string& name, HL7Message* response, HL7Segment*& segment);
    // Whether this builder writes into segment: the first builder into every
    // segment, a further one of a chain only into ORC and OBR.
    bool writesInto(const HL7Segment* segment) const;

    // Writes the order rows into the response by the Data rules of its
    // type's Mapping (HL7OrderStatusRows gives the values).
    void mapOrderData(HL7Message* response);
    bool mapDcmTags(HL7Message* response, const tinyxml2::XMLElement* parent, const DcmTagKey& sequence);

    const HL7Message* incoming_;
    const Config::HL7Facility* facility_ = nullptr;
    std::string ackStatus_;
    std::string eventText_;
    std::string orderStatus_;
    std::string serviceRequestId_;
    std::string responseType_;
    std::string ppsInstanceUid_;
    HL7OrderStatusRows rows_;  // of an order status message
    HL7BuilderContext context_;
    std::string controlId_;     // MSH-10 of incoming, for the log
    bool firstOfChain_ = true;  // false for the further builders of an order status message
};
