/*
 * Keeps the hl7_msh and hl7_orders tables in step with incoming order messages: one header row per
 * message, matched by MSH-10 and MSH-7, and order rows tied to an imaging service request through
 * its accession number. Each step finds its ORC/OBR pair, opens the data source when it is closed,
 * runs its look-ups, then runs its statements in one transaction. endStep closes the source only
 * if that step opened it, and it logs failures with the context's control id and message type.
 * Every value from a message goes into the SQL through sqlQuote.
 */
#include "intake/hl7/HL7OrderBookkeeping.h"

#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderSupport.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SplitPart.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

using hl7builder::fieldText;
using hl7builder::header;

namespace {

// ORC-n.1: the first component of the field's first repetition.
std::string firstComponent(const HL7Segment& segment, unsigned index) {
    // A missing field yields an empty string, so orderAccessionNumber moves on to its next source.
    const HL7Field* field = segment.getField(index);
    return field != nullptr ? splitPart(field->getRepetitionString(1), 1, '^') : std::string();
}

// The open-order query: the statuses of the order rows of the request with
// that accession number, and one more column of hl7_orders.
std::string openOrderQuery(std::string_view third, const std::string& accessionNumber) {
    // The query always returns three columns, message_status, order_status and the given one;
    // findOpenOrderRecord relies on that count of three.
    return fmt::format(
        "SELECT hl7_orders.message_status, hl7_orders.order_status, {} FROM hl7_orders, "
        "imaging_service_requests WHERE hl7_orders.isr_fk = imaging_service_requests.p_id AND "
        "imaging_service_requests.accession_number = {}",
        third, sqlQuote(accessionNumber));
}

}  // namespace

HL7OrderBookkeeping::HL7OrderBookkeeping(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping)
    : context_(context), fieldMapping_(fieldMapping) {}

// ---- statements ---------------------------------------------------------------

std::string HL7OrderBookkeeping::makeMessageInsert(const HL7Message& message) {
    const HL7Segment* msh = header(message);
    std::string statement =
        "INSERT INTO hl7_msh (sending_application, sending_facility, date_time_of_message, message_type, "
        "message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement) VALUES (";
    const char* separator = "";
    // The field numbers pair up by position with the eight columns above, so a new column needs
    // its field at the same place in this list.
    for (const unsigned field : {3U, 4U, 7U, 9U, 10U, 12U, 15U, 16U}) {
        statement += separator + sqlQuote(fieldText(msh, field));
        separator = ", ";
    }
    return statement + ")";
}

std::string HL7OrderBookkeeping::makeOrderInsert(const HL7Message& message, const HL7Segment& orc,
                                                 const std::string& accessionNumber) {
    const HL7Segment* msh = header(message);
    const std::string controlId = fieldText(msh, 10);
    const std::string orderControl = orc.getFieldString(1);
    // Without a control id, an accession number or an order control code, the result is an empty
    // string and not a statement.
    if (controlId.empty() || accessionNumber.empty() || orderControl.empty()) return {};
    // The subselects resolve both foreign keys: the request by accession number, and the header by
    // control id and message time, the same pair messageRecordExists matches. The empty
    // order_status makes the row count as open for findOpenOrderRecord.
    return "INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, accept_acknowledgement_status, "
           "application_acknowledgement_status, order_status) VALUES ((SELECT p_id FROM imaging_service_requests "
           "WHERE accession_number = " +
           sqlQuote(accessionNumber) +
           "), (SELECT p_id FROM hl7_msh WHERE message_controle_id = " + sqlQuote(controlId) +
           " AND date_time_of_message = " + sqlQuote(fieldText(msh, 7)) + "), " + sqlQuote(orderControl) +
           ", 'AA', 'OK', '')";
}

std::string HL7OrderBookkeeping::makeMessageUpdate(const std::string& messageKey, const HL7Segment& msh) {
    // The same eight columns and MSH fields, in the same order, as makeMessageInsert.
    static constexpr std::pair<const char*, unsigned> columns[] = {
        {"sending_application", 3},     {"sending_facility", 4},
        {"date_time_of_message", 7},    {"message_type", 9},
        {"message_controle_id", 10},    {"message_version_id", 12},
        {"accept_acknowledgement", 15}, {"application_acknowledgement", 16}};
    std::string statement = "UPDATE hl7_msh SET ";
    const char* separator = "";
    for (const auto& [column, field] : columns) {
        statement += fmt::format("{}{} = {}", separator, column, sqlQuote(msh.getFieldString(field)));
        separator = ", ";
    }
    // messageKey is the hl7_msh_fk that findOpenOrderRecord returned, so the update rewrites the
    // header row linked to the open order.
    return statement + " WHERE p_id = " + sqlQuote(messageKey);
}

std::string HL7OrderBookkeeping::makeOrderUpdate(const std::string& accessionNumber, const HL7Segment& orc) {
    // Every order row of the request is updated, not only one, and its application acknowledgement
    // status becomes 'XR'.
    return "UPDATE hl7_orders SET message_status = " + sqlQuote(orc.getFieldString(1)) +
           ", accept_acknowledgement_status = 'AA', application_acknowledgement_status = 'XR' WHERE isr_fk = "
           "(SELECT p_id FROM imaging_service_requests WHERE imaging_service_requests.accession_number = " +
           sqlQuote(accessionNumber) + ")";
}

std::string HL7OrderBookkeeping::makeOrderDelete(const std::string& accessionNumber) {
    return "DELETE FROM hl7_orders WHERE isr_fk = (SELECT p_id FROM imaging_service_requests WHERE "
           "accession_number = " +
           sqlQuote(accessionNumber) + ")";
}

// ---- look-ups -----------------------------------------------------------------

std::string HL7OrderBookkeeping::orderAccessionNumber(const HL7Segment& orc) {
    // The sources are tried in order: the field mapping, then ORC-2.1, then ORC-3.1. For example,
    // with nothing from the mapping and ORC-2 "A123^PLACER", the result is "A123".
    std::string accession = fieldMapping_.takeAccessionNumber(orc);
    if (accession.empty()) accession = firstComponent(orc, 2);
    if (accession.empty()) accession = firstComponent(orc, 3);
    return accession;
}

bool HL7OrderBookkeeping::lookUp(const std::string& sql, std::vector<Database::ResultRow>& rows) {
    // One statement reads a consistent picture on its own; inside the
    // caller's transaction it sees what that has written.
    rows.clear();
    // A failed read leaves no partial rows, and its false makes both existence checks answer
    // false.
    const bool found = context_.readRows(sql, rows).good();
    if (!found) rows.clear();
    return found;
}

bool HL7OrderBookkeeping::messageRecordExists(const HL7Message& message) {
    const HL7Segment* msh = header(message);
    std::vector<Database::ResultRow> rows;
    return lookUp("SELECT p_id FROM hl7_msh WHERE message_controle_id = " + sqlQuote(fieldText(msh, 10)) +
                      " AND date_time_of_message = " + sqlQuote(fieldText(msh, 7)),
                  rows) &&
           !rows.empty();
}

bool HL7OrderBookkeeping::orderRecordExists(const std::string& accessionNumber) {
    std::vector<Database::ResultRow> rows;
    return lookUp(openOrderQuery("hl7_orders.p_id", accessionNumber), rows) && !rows.empty();
}

std::string HL7OrderBookkeeping::findOpenOrderRecord(const std::string& accessionNumber) {
    std::vector<Database::ResultRow> rows;
    // "0" means no usable record: the read failed, or there was not exactly one row. For example,
    // row ("NW", "", "17") gives "17", while ("CA", "", "17") or a non-empty order_status gives
    // "0".
    if (!lookUp(openOrderQuery("hl7_orders.hl7_msh_fk", accessionNumber), rows) || rows.size() != 1) return "0";
    const Database::ResultRow& row = rows.front();
    if (row.size() != 3 || row[0].value == "CA" || !row[1].value.empty()) return "0";
    return row[2].value;
}

// ---- steps ----------------------------------------------------------------------

OFCondition HL7OrderBookkeeping::runInTransaction(const std::vector<std::string>& statements) {
    // Statements run in list order, and the first bad condition ends the body and is returned. An
    // empty list runs nothing and gives EC_Normal.
    return context_.dataSource().runTransaction([&] {
        std::vector<Database::ResultRow> rows;
        for (const std::string& statement : statements) {
            const OFCondition result = context_.dataSource().query(statement, rows);
            if (result.bad()) return result;
        }
        return OFCondition(EC_Normal);
    });
}

OFCondition HL7OrderBookkeeping::beginStep(bool& openedHere) {
    // A step that finds the source already open leaves it open for whoever opened it.
    openedHere = !context_.dataSource().isOpen();
    return context_.dataSource().open(false);
}

bool HL7OrderBookkeeping::recordNewOrder(const HL7Message& message, std::size_t orcPosition) {
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    if (order.orc == nullptr || order.obr == nullptr) return false;
    bool openedHere = false;
    OFCondition result = beginStep(openedHere);
    // The look-ups run even when opening failed. They then count as not found, but result stays
    // bad, so nothing is written and endStep logs the opening error.
    const bool messageRecorded = messageRecordExists(message);
    // The existence check and the insert use one accession number, so a
    // re-sent order never gets a second row.
    const std::string accession = orderAccessionNumber(*order.orc);
    const bool orderRecorded = orderRecordExists(accession);
    if (result.good()) {
        std::vector<std::string> statements;
        // Only missing rows are inserted. When both the header and the order already exist, the
        // list is empty and the step still succeeds.
        if (!messageRecorded) statements.push_back(makeMessageInsert(message));
        if (!orderRecorded) statements.push_back(makeOrderInsert(message, *order.orc, accession));
        result = runInTransaction(statements);
    }
    return endStep(result, "(new)", openedHere);
}

bool HL7OrderBookkeeping::removeOrderRecord(const HL7Message& message, std::size_t orcPosition) {
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    if (order.orc == nullptr) return false;
    const std::string accession = orderAccessionNumber(*order.orc);
    // Only an open order record is deleted. Without an OBR or an open record, the step returns
    // false without opening the source or logging anything.
    if (order.obr == nullptr || findOpenOrderRecord(accession) == "0") return false;
    return deleteOrderRecord(accession);
}

bool HL7OrderBookkeeping::deleteOrderRecord(const std::string& accessionNumber) {
    bool openedHere = false;
    OFCondition result = beginStep(openedHere);
    if (result.good()) result = runInTransaction({makeOrderDelete(accessionNumber)});
    return endStep(result, "(cancel)", openedHere);
}

bool HL7OrderBookkeeping::recordOrderChange(const HL7Message& message, std::size_t orcPosition) {
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    if (order.orc == nullptr) return false;
    const std::string accession = orderAccessionNumber(*order.orc);
    if (order.obr == nullptr) return false;
    bool openedHere = false;
    OFCondition result = beginStep(openedHere);
    const std::string messageKey = findOpenOrderRecord(accession);
    // Finding no open record is not treated as a failure: the step closes what it opened and
    // returns false without a log line.
    if (messageKey == "0") {
        if (openedHere) context_.dataSource().close();
        return false;
    }
    const HL7Segment* msh = header(message);
    // Header and order updates need the MSH segment, so a message without one fails the step here
    // and is logged.
    if (result.good() && msh == nullptr) result = stdext::makeCondition("no MSH segment");
    if (result.good()) {
        // Both updates share one transaction, so the header and the order rows change together.
        result = runInTransaction({makeMessageUpdate(messageKey, *msh), makeOrderUpdate(accession, *order.orc)});
    }
    return endStep(result, "(update)", openedHere);
}

bool HL7OrderBookkeeping::recordMessageHeader(const HL7Message& message) {
    bool openedHere = false;
    OFCondition result = beginStep(openedHere);
    if (result.good()) result = runInTransaction({makeMessageInsert(message)});
    return endStep(result, "", openedHere);
}

// The source is closed before logging. kind marks the step in the warning, for example "(cancel)"
// after a delete.
bool HL7OrderBookkeeping::endStep(const OFCondition& result, const char* kind, bool openedHere) {
    if (openedHere) context_.dataSource().close();
    if (result.good()) return true;
    stdext::getLog().warning(fmt::format("<{}> INCOMING MESSAGE ({}){}: query failed ({})", context_.controlId(),
                                         context_.messageType(), kind, result.text()));
    return false;
}
