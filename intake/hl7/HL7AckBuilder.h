#pragma once

#include "intake/hl7/HL7BuilderContext.h"

#include <string>

class HL7Message;

namespace Config {
class HL7Facility;
}

// Builds the accept acknowledgement (ACK: MSH and MSA) that answers a
// received HL7 message, or decides that none is wanted. All the work happens
// in the constructor; the object has no use afterwards.
//
// Whether an acknowledgement is wanted: MSH-15 of the received message
// (accept acknowledgement type, compared exactly: "AL", "ER", "NE", "SU"),
// and when it gives none of these, the facility's acceptAckType:
//
//   status      none at message level  none at configuration level  MSA-1 (default)  MSA-3
//   "accept"    ER, NE                 ERROR_REJECTED, NEVER         AA               "Success"
//   "rejected"  SU, NE                 SUCCESS, NEVER                AR               errorText
//   "error"     SU, NE                 SUCCESS, NEVER                AE               errorText
//
// Without a facility and without a code in MSH-15 the acknowledgement is
// always built. When none is wanted, the info line "<MSH-10> OUTGOING MESSAGE
// (ACK^..): no ACK response because its undesired (level: message)" (or
// "configuration") is logged and the caller's message is left empty.
//
// The acknowledgement: MSH with the sender and receiver of the message
// swapped (empty ones filled from the facility and the own names), MSH-7 now,
// MSH-9 "ACK^" + the trigger event of the received MSH-9 (split at '^'),
// MSH-10 a new control ID (HL7ControlIdGenerator), MSH-11 and MSH-12 copied,
// no MSH-15 or MSH-16; MSA-1 the code of the status under the Actions
// "accept acknowledgement" of the Mapping "ACK" in mapping.xml, MSA-2 the
// received MSH-10 ("unknown" without MSH), MSA-3 as above. It is written with
// the separators of the caller's message, whatever the received one used.
//
// Any thread; each builder on the caller's stack.
class HL7AckBuilder {
public:
    // The accept acknowledgement type of MSH-15.
    enum class AckCode : int { Always = 0, ErrorRejected = 1, Never = 2, Successful = 3, NotGiven = 4 };

    // incoming: the received message; facility: its partner, or null when
    // unknown; status: "accept", "rejected" or "error"; errorText: MSA-3 of a
    // refusal (null counts as empty); ack: the message built into, cleared
    // first (its separators stay). Nothing happens when incoming or ack is
    // null. The first form reads the process's mapping and HL7 settings.
    HL7AckBuilder(const HL7Message* incoming, const Config::HL7Facility* facility, std::string status,
                  const char* errorText, HL7Message* ack);
    HL7AckBuilder(const HL7Message* incoming, const Config::HL7Facility* facility, std::string status,
                  const char* errorText, HL7Message* ack, HL7BuilderContext context);
    ~HL7AckBuilder();

    HL7AckBuilder(const HL7AckBuilder&) = delete;
    HL7AckBuilder& operator=(const HL7AckBuilder&) = delete;

    // "AL" Always, "ER" ErrorRejected, "NE" Never, "SU" Successful, any other
    // text (also "al" or "") NotGiven.
    static AckCode ackCodeFromString(const std::string& text);

private:
    struct Rule;

    bool build(HL7Message* ack);
    bool respond(HL7Message* ack);
    bool respondAccept(HL7Message* ack);
    bool respondRejected(HL7Message* ack);
    bool respondError(HL7Message* ack);
    bool respondBy(HL7Message* ack, const Rule& rule);
    static std::string createControlId();

    const HL7Message* incoming_;
    const Config::HL7Facility* facility_;
    std::string status_;
    std::string errorText_;
    std::string controlId_;  // MSH-10 of incoming
    HL7BuilderContext context_;
};
