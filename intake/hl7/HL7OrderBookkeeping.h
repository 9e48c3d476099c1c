#pragma once

#include "database/ResultRow.h"
#include "intake/hl7/HL7OrderContext.h"
#include "intake/hl7/HL7OrderFieldMapping.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <string>
#include <vector>

class HL7Message;
class HL7Segment;

// The order bookkeeping beside the worklist jobs: one hl7_msh row per
// processed message header and one hl7_orders row per order link the order's
// imaging service request to the message that created or last changed it,
// with its HL7 status codes. The order's accession number there is the one
// the field mapping produced for this order (so the row and the job always
// agree), else ORC-2.1, else ORC-3.1. Every value reaches SQL as a quoted
// literal (sqlQuote).
//
// Each step opens a closed data source for itself (and closes it again when
// done), runs its look-ups, then its statements in one transaction; inside a
// transaction the caller holds open (HL7OrderHandling::newOrder) they nest in
// it and are committed with it. A failure is logged as "<control id>
// INCOMING MESSAGE (<type>)(new|cancel|update): query failed (<condition>)",
// or without the "(new)" part for the message header; the step then returns
// false. The ORC at orcPosition and a segment after it must exist, else the
// order steps return false.
//
// Threads: the thread of the message's processor only.
class HL7OrderBookkeeping {
public:
    // context and fieldMapping must outlive the object.
    HL7OrderBookkeeping(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping);

    // A new order: the message's hl7_msh row unless the message (MSH-10 and
    // MSH-7) is recorded already, and the order's hl7_orders row unless its
    // accession number has one already.
    bool recordNewOrder(const HL7Message& message, std::size_t orcPosition);
    // A cancel: deletes the hl7_orders row of the open order with the order's
    // accession number. false when there is no open order row.
    bool removeOrderRecord(const HL7Message& message, std::size_t orcPosition);
    // Deletes the hl7_orders row of the request with that accession number
    // in a step of its own; a row that is gone already counts as deleted.
    bool deleteOrderRecord(const std::string& accessionNumber);
    // A change: the open order's hl7_msh row takes the header of this message
    // and its hl7_orders row the status of the change. false when there is no
    // open order row.
    bool recordOrderChange(const HL7Message& message, std::size_t orcPosition);
    // A patient update or merge: a new hl7_msh row, also for a repeated message.
    bool recordMessageHeader(const HL7Message& message);

    // The order's accession number: the one the mapping gave this very ORC
    // (then used up), else ORC-2.1, else ORC-3.1 (first part of the first
    // repetition; an absent field counts as empty).
    std::string orderAccessionNumber(const HL7Segment& orc);

    // Look-ups, each one query (inside the caller's transaction when one is
    // open; on a closed data source opened and closed again for it); a
    // failure counts as no row.
    // Whether an hl7_msh row has the message's MSH-10 and MSH-7.
    bool messageRecordExists(const HL7Message& message);
    // Whether any hl7_orders row belongs to the request with that accession
    // number, whatever its statuses.
    bool orderRecordExists(const std::string& accessionNumber);
    // The hl7_msh key of the open order of that accession number: exactly one
    // hl7_orders row, its message_status not "CA" and its order_status empty;
    // "0" otherwise.
    std::string findOpenOrderRecord(const std::string& accessionNumber);

    // The statements; every value a quoted literal.
    static std::string makeMessageInsert(const HL7Message& message);
    // Empty when MSH-10, the accession number or ORC-1 is empty.
    static std::string makeOrderInsert(const HL7Message& message, const HL7Segment& orc,
                                       const std::string& accessionNumber);
    static std::string makeMessageUpdate(const std::string& messageKey, const HL7Segment& msh);
    static std::string makeOrderUpdate(const std::string& accessionNumber, const HL7Segment& orc);
    static std::string makeOrderDelete(const std::string& accessionNumber);

private:
    // The start of a step: opens the data source when closed. True when the
    // step opened it (then endStep closes it again).
    OFCondition beginStep(bool& openedHere);
    // The end of a step: closes the data source when the step opened it; a
    // bad result is logged as the step's "query failed" warning (kind
    // "(new)", "(cancel)", "(update)" or "" for the message header). True
    // when result is good.
    bool endStep(const OFCondition& result, const char* kind, bool openedHere);
    // A look-up: the query; false when it fails. Opens a closed data source
    // for itself and closes it again.
    bool lookUp(const std::string& sql, std::vector<Database::ResultRow>& rows);
    // Runs the statements in one transaction (runTransaction), each only
    // while all before succeeded; the first failing condition, rolled back;
    // Normal otherwise.
    OFCondition runInTransaction(const std::vector<std::string>& statements);

    HL7OrderContext& context_;
    HL7OrderFieldMapping& fieldMapping_;
};
