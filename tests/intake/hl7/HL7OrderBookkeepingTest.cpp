/*
 * Checks how order messages are recorded in worklist.db next to their worklist jobs. First come
 * the SQL texts that the static HL7OrderBookkeeping makers return, then the rows that a new order,
 * a change and a cancel leave, read back through SQL joins. The fixture drives the processor's
 * handling, jobs and bookkeeping parts in the order each action uses, and counts() gives nine
 * table counts that are compared as one vector. Triggers that raise an abort inject failures,
 * showing which steps roll back together and which stay. Closed, duplicated and missing orders,
 * quoted values and accession numbers taken from the job are covered as well.
 */
#include "intake/hl7/wlHL7OrderProcessor.h"

#include "OrderProcessorTestSupport.h"

#include "support/ShippedDocuments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using intake_test::Action;
using intake_test::Header;
using intake_test::linesAt;
using intake_test::makeHeader;
using intake_test::makeOrder;
using intake_test::mshLine;
using intake_test::Order;
using intake_test::orderMessage;
using intake_test::parseMessage;
using intake_test::segment;
using intake_test::Strings;
using Rows = std::vector<std::vector<std::string>>;

// Every helper looks up the processor for the message and the position of its index-th ORC, so a
// message with several order groups is handled one group at a time.
class OrderBookkeepingTest : public intake_test::OrderProcessorTest {
protected:
    // The order handling of the processor: a new order's job and bookkeeping
    // in one transaction; a cancel or change step by step (a cancel removes
    // the order row first).
    bool newOrder(const HL7Message& message, int index = 0) {
        return processorFor(message)->handling().newOrder(message, orcPosition(message, index));
    }
    bool cancelOrder(const HL7Message& message, int index = 0) {
        auto processor = processorFor(message);
        const std::size_t position = orcPosition(message, index);
        // The && stops at a failed removal, so a cancel with no open order stores no delete job.
        // The second cancel below relies on this to leave every count as it was.
        return processor->bookkeeping().removeOrderRecord(message, position) &&
               processor->jobs().storeJob(message, position, Action::Delete);
    }
    bool changeOrder(const HL7Message& message, int index = 0) {
        auto processor = processorFor(message);
        const std::size_t position = orcPosition(message, index);
        // The job comes first here: a modify job that fails leaves the order's rows and header
        // untouched, and only a stored change reaches the bookkeeping.
        return processor->jobs().storeJob(message, position, Action::Modify) &&
               processor->bookkeeping().recordOrderChange(message, position);
    }

    // Ordering by p_id makes the first header recorded the first row.
    Rows messageRows() {
        return rows(
            "SELECT p_id, sending_application, sending_facility, date_time_of_message, message_type, "
            "message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement "
            "FROM hl7_msh ORDER BY p_id");
    }
    // Each order row with the accession number of its request.
    Rows orderRows() {
        // The inner join drops order rows whose request no longer exists and shows each order by
        // its accession number instead of its foreign key.
        return rows(
            "SELECT imaging_service_requests.accession_number, hl7_msh_fk, message_status, "
            "accept_acknowledgement_status, application_acknowledgement_status, order_status "
            "FROM hl7_orders JOIN imaging_service_requests ON isr_fk = imaging_service_requests.p_id "
            "ORDER BY hl7_orders.p_id");
    }
    Rows stepRows() {
        // Each step is shown as accession number, procedure ID, step ID and modality. For ORM^O01
        // orders the first three all equal the accession number, e.g. A100, A100, A100, CT.
        return rows(
            "SELECT imaging_service_requests.accession_number, requested_procedures.procedure_id, "
            "procedure_step_id, modality FROM scheduled_procedure_steps "
            "JOIN requested_procedures ON requested_procedure_fk = requested_procedures.p_id "
            "JOIN imaging_service_requests ON imaging_service_request_fk = imaging_service_requests.p_id "
            "ORDER BY scheduled_procedure_steps.p_id");
    }
};

// The same with the shipped mapping.xml and dictionaries.xml.
class ShippedMappingTest : public OrderBookkeepingTest {
protected:
    ShippedMappingTest() {
        // The shipped documents are written before the MappingConfiguration is built, because that
        // constructor loads them. The log is then cleared so that only the test's own lines are
        // checked.
        testing_support::writeShippedDocuments();
        mapping_ = std::make_unique<MappingConfiguration>();
        EXPECT_TRUE(mapping_->isLoaded());
        log_->clear();
    }
};

// ---- statements ---------------------------------------------------------------

TEST_F(OrderBookkeepingTest, TheStatementsReadAsSpecified) {
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    const HL7Segment& orc = *message.getSegments()[orcPosition(message)];
    EXPECT_EQ(HL7OrderBookkeeping::makeMessageInsert(message),
              "INSERT INTO hl7_msh (sending_application, sending_facility, date_time_of_message, message_type, "
              "message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement) VALUES "
              "('RIS', 'HOSP', '20240305083000', 'ORM^O01', 'MSG001', '2.3.1', 'AL', 'NE')");
    // Both foreign keys are subselects: the request by accession number, and the header row by
    // control ID plus message time, so the header must be inserted first. A new order's statuses
    // are NW, AA, OK and an empty order status.
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderInsert(message, orc, "A100"),
              "INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, accept_acknowledgement_status, "
              "application_acknowledgement_status, order_status) VALUES ((SELECT p_id FROM imaging_service_requests "
              "WHERE accession_number = 'A100'), (SELECT p_id FROM hl7_msh WHERE message_controle_id = 'MSG001' AND "
              "date_time_of_message = '20240305083000'), 'NW', 'AA', 'OK', '')");
    // The p_id is passed as text and quoted like every other value.
    EXPECT_EQ(HL7OrderBookkeeping::makeMessageUpdate("7", *message.findSegment("MSH", 0)),
              "UPDATE hl7_msh SET sending_application = 'RIS', sending_facility = 'HOSP', date_time_of_message = "
              "'20240305083000', message_type = 'ORM^O01', message_controle_id = 'MSG001', message_version_id = "
              "'2.3.1', accept_acknowledgement = 'AL', application_acknowledgement = 'NE' WHERE p_id = '7'");
    // An update sets the application acknowledgement status to XR, where the insert wrote OK, and
    // finds the row through the request's accession number.
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderUpdate("A100", orc),
              "UPDATE hl7_orders SET message_status = 'NW', accept_acknowledgement_status = 'AA', "
              "application_acknowledgement_status = 'XR' WHERE isr_fk = (SELECT p_id FROM imaging_service_requests "
              "WHERE imaging_service_requests.accession_number = 'A100')");
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderDelete("A100"),
              "DELETE FROM hl7_orders WHERE isr_fk = (SELECT p_id FROM imaging_service_requests WHERE "
              "accession_number = 'A100')");
}

// Each of the three missing values makes makeOrderInsert return an empty statement instead of a
// partial one.
TEST_F(OrderBookkeepingTest, AnOrderInsertNeedsControlIdAccessionNumberAndOrderControl) {
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    const HL7Segment& orc = *message.getSegments()[orcPosition(message)];
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderInsert(message, orc, ""), "");
    const HL7Message noControlId = orderMessage(makeHeader(""), {makeOrder()});
    EXPECT_EQ(
        HL7OrderBookkeeping::makeOrderInsert(noControlId, *noControlId.getSegments()[orcPosition(noControlId)], "A100"),
        "");
    const HL7Message noOrderControl = orderMessage(makeHeader(), {makeOrder("")});
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderInsert(noOrderControl,
                                                   *noOrderControl.getSegments()[orcPosition(noOrderControl)], "A100"),
              "");
}

// Every quote in a value is doubled, so O'Brien becomes 'O''Brien' and a control ID holding a
// quote, semicolon and comment marker stays one literal. The update's p_id is quoted the same way.
TEST_F(OrderBookkeepingTest, EveryValueIsAQuotedLiteral) {
    const HL7Message message =
        orderMessage(makeHeader("x'); DROP TABLE hl7_msh; --", "ORM^O01", "20240305083000", "O'Brien", "St. Mary's"),
                     {makeOrder("NW", "A'1")});
    const HL7Segment& orc = *message.getSegments()[orcPosition(message)];
    EXPECT_EQ(HL7OrderBookkeeping::makeMessageInsert(message),
              "INSERT INTO hl7_msh (sending_application, sending_facility, date_time_of_message, message_type, "
              "message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement) VALUES "
              "('O''Brien', 'St. Mary''s', '20240305083000', 'ORM^O01', 'x''); DROP TABLE hl7_msh; --', '2.3.1', "
              "'AL', 'NE')");
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderInsert(message, orc, "A'1"),
              "INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, accept_acknowledgement_status, "
              "application_acknowledgement_status, order_status) VALUES ((SELECT p_id FROM imaging_service_requests "
              "WHERE accession_number = 'A''1'), (SELECT p_id FROM hl7_msh WHERE message_controle_id = 'x''); DROP "
              "TABLE hl7_msh; --' AND date_time_of_message = '20240305083000'), 'NW', 'AA', 'OK', '')");
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderDelete("x'); DROP TABLE hl7_msh; --"),
              "DELETE FROM hl7_orders WHERE isr_fk = (SELECT p_id FROM imaging_service_requests WHERE "
              "accession_number = 'x''); DROP TABLE hl7_msh; --')");
    EXPECT_EQ(HL7OrderBookkeeping::makeMessageUpdate("1' OR '1' = '1", *message.findSegment("MSH", 0)),
              "UPDATE hl7_msh SET sending_application = 'O''Brien', sending_facility = 'St. Mary''s', "
              "date_time_of_message = '20240305083000', message_type = 'ORM^O01', message_controle_id = 'x''); DROP "
              "TABLE hl7_msh; --', message_version_id = '2.3.1', accept_acknowledgement = 'AL', "
              "application_acknowledgement = 'NE' WHERE p_id = '1'' OR ''1'' = ''1'");
    EXPECT_EQ(HL7OrderBookkeeping::makeOrderUpdate("A'1", orc),
              "UPDATE hl7_orders SET message_status = 'NW', accept_acknowledgement_status = 'AA', "
              "application_acknowledgement_status = 'XR' WHERE isr_fk = (SELECT p_id FROM imaging_service_requests "
              "WHERE imaging_service_requests.accession_number = 'A''1')");
}

// ---- rows on a real worklist.db ---------------------------------------------------

TEST_F(OrderBookkeepingTest, NewSameNewAgainChangeCancelAndASecondCancel) {
    // New.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    // The first header row gets p_id 1, and the order row references it.
    EXPECT_EQ(messageRows(), (Rows{{"1", "RIS", "HOSP", "20240305083000", "ORM^O01", "MSG001", "2.3.1", "AL", "NE"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "NW", "AA", "OK", ""}}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "CT"}}));
    // After one order each of the nine counts is 1, the reference state that later steps return to
    // or change from.
    const std::vector<int> oneOrder = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(counts(), oneOrder);

    // The same message again: nothing doubled, success.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    EXPECT_EQ(counts(), oneOrder);

    // A second new-order message for the order: its header is recorded, the
    // order's row and its request, procedure and step stay single.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG002", "ORM^O01", "20240305090000"), {makeOrder()})));
    // Only the eighth count changes, matching the second header row that messageRows shows further
    // down; the order row still references header 1.
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "NW", "AA", "OK", ""}}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "CT"}}));

    // A change: the step and the order's rows follow it; the header row the
    // order references takes the changing message's header.
    Order change = makeOrder("XO");
    change.modality = "MR";
    // The change comes from HIS with MSG003. Header row 1, which the order references, is
    // overwritten with this header rather than a new row being added, and the order row turns to
    // XO and XR.
    ASSERT_TRUE(changeOrder(orderMessage(makeHeader("MSG003", "ORM^O01", "20240305100000", "HIS"), {change})));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "MR"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "XO", "AA", "XR", ""}}));
    EXPECT_EQ(messageRows(), (Rows{{"1", "HIS", "HOSP", "20240305100000", "ORM^O01", "MSG003", "2.3.1", "AL", "NE"},
                                   {"2", "RIS", "HOSP", "20240305090000", "ORM^O01", "MSG002", "2.3.1", "AL", "NE"}}));

    // A cancel: the order row goes, then the job with the rows left without a
    // child; the header rows and the protocol code stay.
    ASSERT_TRUE(cancelOrder(orderMessage(makeHeader("MSG004"), {makeOrder("CA")})));
    // Only the seventh and eighth counts keep values, 1 and 2; every other count drops to 0.
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 0}));

    // A second cancel finds no open order and changes nothing.
    log_->clear();
    // This cancel fails without a warning because the removal finds no open order, so the job is
    // never stored.
    EXPECT_FALSE(cancelOrder(orderMessage(makeHeader("MSG005"), {makeOrder("CA")})));
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 0}));
    EXPECT_TRUE(linesAt(*log_, "WARN").empty());
}

// With the shipped mapping the procedure and step IDs are the accession
// number, so a re-sent order finds and updates its rows.
TEST_F(ShippedMappingTest, AnOrderIsStoredOnceChangedAndCancelled) {
    // The shipped mapping makes the step's procedure and step IDs the accession number A100, so
    // the checks match those run with the test's own mapping.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    const std::vector<int> oneOrder = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(counts(), oneOrder);
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "NW", "AA", "OK", ""}}));

    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    // A type with a structure part, ORM^O01^ORM_O01, is still a new order message: the eighth
    // count rises to 2 while the step stays single.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG002", "ORM^O01^ORM_O01", "20240305090000"), {makeOrder()})));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "CT"}}));

    Order change = makeOrder("XO");
    change.modality = "MR";
    ASSERT_TRUE(changeOrder(orderMessage(makeHeader("MSG003"), {change})));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "MR"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "XO", "AA", "XR", ""}}));

    ASSERT_TRUE(cancelOrder(orderMessage(makeHeader("MSG004"), {makeOrder("CA")})));
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 0}));
    EXPECT_FALSE(cancelOrder(orderMessage(makeHeader("MSG005"), {makeOrder("CA")})));
}

TEST_F(OrderBookkeepingTest, QuotesInEveryValueAreStoredAsSent) {
    const Header header =
        makeHeader("x'); DROP TABLE hl7_msh; --", "ORM^O01", "20240305083000", "O'Brien", "St. Mary's");
    // The quoted patient name is the third argument of orderMessage and ends up in
    // patients.name_dicom unchanged.
    ASSERT_TRUE(newOrder(orderMessage(header, {makeOrder("NW", "A'1")}, "O'BRIEN^MARY")));
    EXPECT_EQ(messageRows(), (Rows{{"1", "O'Brien", "St. Mary's", "20240305083000", "ORM^O01",
                                    "x'); DROP TABLE hl7_msh; --", "2.3.1", "AL", "NE"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A'1", "1", "NW", "AA", "OK", ""}}));
    EXPECT_EQ(raw_->value("SELECT name_dicom FROM patients"), "O'BRIEN^MARY");

    // The same message again finds its rows by the quoted values.
    ASSERT_TRUE(newOrder(orderMessage(header, {makeOrder("NW", "A'1")}, "O'BRIEN^MARY")));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));

    Header changed = header;
    // Only the control ID changes, and the change rewrites the header row with MSG'2, as in the
    // change step of the first sequence.
    changed.controlId = "MSG'2";
    ASSERT_TRUE(changeOrder(orderMessage(changed, {makeOrder("XO", "A'1")})));
    EXPECT_EQ(orderRows(), (Rows{{"A'1", "1", "XO", "AA", "XR", ""}}));
    EXPECT_EQ(raw_->value("SELECT message_controle_id FROM hl7_msh"), "MSG'2");

    const HL7Message message = orderMessage(header, {makeOrder()});
    auto processor = processorFor(message);
    // findOpenOrderRecord answers "0" when no order matches and the order row's p_id, here "1",
    // when one does. The text with quotes is looked up as an ordinary accession number.
    EXPECT_EQ(processor->bookkeeping().findOpenOrderRecord("x'); DROP TABLE hl7_msh; --"), "0");
    EXPECT_FALSE(processor->bookkeeping().orderRecordExists("x'); DROP TABLE hl7_msh; --"));
    EXPECT_EQ(processor->bookkeeping().findOpenOrderRecord("A'1"), "1");

    ASSERT_TRUE(cancelOrder(orderMessage(changed, {makeOrder("CA", "A'1")})));
    EXPECT_EQ(count("hl7_orders"), 0);
    // One header row is left, because repeating the same message added none and the change rewrote
    // that row.
    EXPECT_EQ(count("hl7_msh"), 1);
}

TEST_F(OrderBookkeepingTest, AClosedOrderCanNoLongerBeCancelledOrChanged) {
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    // An order counts as closed in two ways: an order status of IP, or a message status of CA.
    const struct {
        const char* sql;
    } closings[] = {{"UPDATE hl7_orders SET order_status = 'IP'"},
                    {"UPDATE hl7_orders SET order_status = '', message_status = 'CA'"}};
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.sql);
        raw_->exec(closing.sql);
        const Rows before = orderRows();
        const Rows headers = messageRows();
        const HL7Message cancel = orderMessage(makeHeader("MSG002"), {makeOrder("CA")});
        // Neither a cancel nor a change touches a closed order. Both return false, and the rows
        // compared below stay as they were.
        EXPECT_FALSE(processorFor(cancel)->bookkeeping().removeOrderRecord(cancel, orcPosition(cancel)));
        const HL7Message change = orderMessage(makeHeader("MSG003"), {makeOrder("XO")});
        EXPECT_FALSE(processorFor(change)->bookkeeping().recordOrderChange(change, orcPosition(change)));
        EXPECT_EQ(orderRows(), before);
        EXPECT_EQ(messageRows(), headers);
    }
    // Two rows for one accession number are no open order either.
    raw_->exec(
        "UPDATE hl7_orders SET order_status = '', message_status = 'NW';"
        "INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, order_status) VALUES (1, 1, 'NW', '')");
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    // With two open rows on A100, findOpenOrderRecord returns "0" while orderRecordExists is true,
    // so an open order must be the only row for its request.
    EXPECT_EQ(processorFor(message)->bookkeeping().findOpenOrderRecord("A100"), "0");
    EXPECT_TRUE(processorFor(message)->bookkeeping().orderRecordExists("A100"));
}

TEST_F(OrderBookkeepingTest, PatientMessagesAddAHeaderRowEachTime) {
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    const HL7Message a08 = parseMessage(
        {mshLine(makeHeader("MSG008", "ADT^A08")), segment("PID", {{1, "1"}, {3, "P100"}, {5, "DOE^JANE"}, {8, "F"}})});
    for (int pass = 0; pass < 2; ++pass) {
        auto processor = processorFor(a08);
        // Position 0 is the MSH here, since an ADT^A08 has no ORC. The modify job updates the
        // patient, as the name and sex checked below show.
        ASSERT_TRUE(processor->jobs().storeJob(a08, 0, Action::Modify));
        // Each call adds a header row, even when the control ID is the same both times, and the
        // order row is not touched.
        ASSERT_TRUE(processor->bookkeeping().recordMessageHeader(a08));
    }
    EXPECT_EQ(raw_->value("SELECT name_dicom || ' ' || sex FROM patients"), "DOE^JANE F");
    EXPECT_EQ(rows("SELECT message_type, message_controle_id FROM hl7_msh ORDER BY p_id"),
              (Rows{{"ORM^O01", "MSG001"}, {"ADT^A08", "MSG008"}, {"ADT^A08", "MSG008"}}));
    EXPECT_EQ(count("hl7_orders"), 1);
}

// ---- decisions ----------------------------------------------------------------

TEST_F(OrderBookkeepingTest, TheOrderRowUsesTheAccessionNumberOfTheJob) {
    // The job takes OBR-2.1 (A200), ORC-2.1 holds A100: one job, one row, on A200.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder("NW", "A100", "A200")})));
    EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "A200", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A200", "1", "NW", "AA", "OK", ""}}));
    EXPECT_EQ(count("imaging_service_requests"), 1);

    // Its change and cancel find it by the same number.
    Order change = makeOrder("XO", "A100", "A200");
    change.modality = "MR";
    // The change carries both numbers again and is found through A200, the number its job uses.
    ASSERT_TRUE(changeOrder(orderMessage(makeHeader("MSG002"), {change})));
    EXPECT_EQ(orderRows(), (Rows{{"A200", "1", "XO", "AA", "XR", ""}}));
    EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "A200", "MR"}}));
}

TEST_F(OrderBookkeepingTest, AGeneratedAccessionNumberIsTheOneTheOrderRowUses) {
    // No OBR-2, ORC-2 or ORC-3: the mapping draws GEN0001, the job store the IDs.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder("NW", "")})));
    // The order row shows the drawn number, so it was taken from the job and not from the empty
    // ORC-2.
    EXPECT_EQ(orderRows(), (Rows{{"GEN0001", "1", "NW", "AA", "OK", ""}}));
    EXPECT_EQ(count("scheduled_procedure_steps"), 1);
}

// The job and its rows are one transaction: a failing bookkeeping step (here
// the hl7_orders insert, the last statement) leaves nothing of the order, not
// even the protocol code its job added.
TEST_F(OrderBookkeepingTest, ABookkeepingFailureLeavesNeitherJobNorRows) {
    raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON hl7_orders BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    // All nine counts are 0, the header count included, so the rows the job had written went back
    // with the failed insert.
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The failing statement logs a WARN, and the ERROR then says the job was rolled back.
    EXPECT_TRUE(log_->hasLine("WARN", "<MSG001> INCOMING MESSAGE (ORM^O01)(new): query failed (query failed)"));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG001> INCOMING MESSAGE (ORM^O01)(new): the order is not recorded; its worklist job "
                              "is rolled back"));

    // Sent again once the fault is gone, it is stored whole.
    raw_->exec("DROP TRIGGER refuse");
    // With the trigger gone, the same message stores its job and bookkeeping whole, so the failed
    // attempt left nothing that blocks it.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST_F(OrderBookkeepingTest, ABookkeepingFailureLeavesAnOrderThatWasStoredBefore) {
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    const Rows before = stepRows();
    // This trigger aborts the header insert, so the re-sent order's bookkeeping fails after its
    // job has already updated the stored step.
    raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON hl7_msh BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    log_->clear();
    // A re-sent order, changed, updates the stored step; its failed
    // bookkeeping takes that update back and never deletes the order.
    Order changed = makeOrder();
    changed.modality = "MR";
    EXPECT_FALSE(newOrder(orderMessage(makeHeader("MSG002"), {changed})));
    // Counts and steps are as they were before the attempt: the modality is back to CT and the
    // order was not deleted.
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(stepRows(), before);
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG002> INCOMING MESSAGE (ORM^O01)(new): the order is not recorded; its worklist job "
                              "is rolled back"));
}

// A job the job store refuses is no order: nothing is written, and the
// bookkeeping never runs.
TEST_F(OrderBookkeepingTest, ARefusedJobWritesNoRows) {
    raw_->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON scheduled_procedure_steps BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
    // The job fails at its step insert, before any bookkeeping statement runs.
    EXPECT_FALSE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG001> INCOMING MESSAGE (ORM^O01)(new): failed to create worklist job "));
    // The absence of the rollback ERROR shows the bookkeeping was never reached.
    EXPECT_FALSE(log_->contains("the order is not recorded", "ERROR"));
}

TEST_F(OrderBookkeepingTest, ALaterOrderNeverUsesAnEarlierOrdersAccessionNumber) {
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    // A100 is mapped for the first group of a two-group message, whose second
    // group cancels without any order number.
    const HL7Message message = orderMessage(makeHeader("MSG002"), {makeOrder("NW", "A100"), makeOrder("CA", "")});
    auto processor = processorFor(message);
    // Building the job for the first group leaves A100 in the field mapping, and the second group,
    // which has no number of its own, must not pick it up.
    ASSERT_TRUE(processor->fieldMapping().buildJob(message, orcPosition(message, 0)).has_value());
    EXPECT_EQ(processor->fieldMapping().accessionNumber(), "A100");
    const HL7Segment& secondOrc = *message.getSegments()[orcPosition(message, 1)];
    // The second ORC yields an empty number, so its removal finds nothing and the A100 order row
    // stays open.
    EXPECT_EQ(processor->bookkeeping().orderAccessionNumber(secondOrc), "");
    EXPECT_FALSE(processor->bookkeeping().removeOrderRecord(message, orcPosition(message, 1)));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "NW", "AA", "OK", ""}}));
    // The first group still has its own.
    const HL7Segment& firstOrc = *message.getSegments()[orcPosition(message, 0)];
    EXPECT_EQ(processor->bookkeeping().orderAccessionNumber(firstOrc), "A100");
    // The first ORC still yields A100, while the field mapping no longer holds the number it had
    // after the build.
    EXPECT_EQ(processor->fieldMapping().accessionNumber(), "");
}

TEST_F(OrderBookkeepingTest, AnOrderWithoutStepIdIsFoundThroughItsRequest) {
    // OMG^O19 maps no procedure or step ID: the job store generates them.
    const Header omg = makeHeader("MSG001", "OMG^O19");
    ASSERT_TRUE(newOrder(orderMessage(omg, {makeOrder()})));
    ASSERT_EQ(count("scheduled_procedure_steps"), 1);
    const std::string stepId = raw_->value("SELECT procedure_step_id FROM scheduled_procedure_steps");
    // The generated step ID differs from the accession number, so the change and cancel below
    // cannot find the step by that number.
    EXPECT_NE(stepId, "A100");

    Order change = makeOrder("XO");
    change.modality = "MR";
    Header changeHeader = omg;
    changeHeader.controlId = "MSG002";
    ASSERT_TRUE(changeOrder(orderMessage(changeHeader, {change})));
    EXPECT_EQ(raw_->value("SELECT modality FROM scheduled_procedure_steps"), "MR");
    // The change updated the step in place: same step ID, new modality.
    EXPECT_EQ(raw_->value("SELECT procedure_step_id FROM scheduled_procedure_steps"), stepId);

    Header cancelHeader = omg;
    cancelHeader.controlId = "MSG003";
    ASSERT_TRUE(cancelOrder(orderMessage(cancelHeader, {makeOrder("CA")})));
    // The cancel removes both the step and its request.
    EXPECT_EQ(count("scheduled_procedure_steps"), 0);
    EXPECT_EQ(count("imaging_service_requests"), 0);
}

// A change that names no step covers every stored step of its request; when
// the update of the first one fails, the change is answered as unable to
// change, not accepted, and the order's rows keep the order as it was.
TEST_F(OrderBookkeepingTest, AChangeWhoseFirstStepFailsIsUnableToChange) {
    const Header omg = makeHeader("MSG001", "OMG^O19");
    ASSERT_TRUE(newOrder(orderMessage(omg, {makeOrder()})));
    // A second step of the same requested procedure.
    raw_->exec(
        "CREATE TEMP TABLE copied AS SELECT * FROM scheduled_procedure_steps;"
        "UPDATE copied SET p_id = p_id + 1, procedure_step_id = procedure_step_id || '.2';"
        "INSERT INTO scheduled_procedure_steps SELECT * FROM copied;");
    // The copy gives the request a second step with p_id one higher and the step ID suffixed ".2",
    // so steps[0] is the original.
    const Rows steps = stepRows();
    ASSERT_EQ(steps.size(), 2U);
    // The trigger aborts only updates of the first step, picked out by the step ID in column 2 of
    // stepRows.
    raw_->exec("CREATE TRIGGER keep_first BEFORE UPDATE ON scheduled_procedure_steps WHEN OLD.procedure_step_id = '" +
               steps[0][2] + "' BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const Rows ordersBefore = orderRows();
    const Rows headersBefore = messageRows();

    Header changeHeader = omg;
    changeHeader.controlId = "MSG002";
    Order change = makeOrder("XO");
    change.modality = "MR";
    HL7Message message = orderMessage(changeHeader, {change});
    // The sender asks for the application response.
    (void)message.findSegment("MSH", 0)->setFieldValue(16, "AL");
    auto processor = processorFor(message);
    // process reports Handled even though the change failed; the failure shows only in the
    // response and the log.
    EXPECT_EQ(processor->process(message), wlHL7OrderProcessor::Outcome::Handled);
    // These mappings hold no response Mapping: MSA-3 keeps the answer's
    // status as it is.
    const HL7Segment* msa = processor->response().findSegment("MSA", 0);
    ASSERT_NE(msa, nullptr);
    EXPECT_EQ(msa->getFieldString(3), "rejected");
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG002> INCOMING MESSAGE (OMG^O19)(update): unable to change (rollback datasource "
                              "changes)"));
    // Each step is changed on its own: the later one took the change.
    EXPECT_EQ(raw_->rows("SELECT modality FROM scheduled_procedure_steps ORDER BY p_id"), (Rows{{"CT"}, {"MR"}}));
    // Order and header rows equal the snapshots taken before the change, so no change was
    // recorded.
    EXPECT_EQ(orderRows(), ordersBefore);
    EXPECT_EQ(messageRows(), headersBefore);
}

TEST_F(OrderBookkeepingTest, ACancelOrChangeThatMatchesNothingFails) {
    ASSERT_TRUE(newOrder(orderMessage(makeHeader(), {makeOrder()})));
    // For OMG^O19 the step ID in the warning is empty because that type maps none; for ORM^O01 it
    // is the accession number B999.
    const struct {
        const char* type;
        const char* control;
        const char* accession;
        Action action;
        const char* warning;
    } cases[] = {
        {"OMG^O19", "CA", "B999", Action::Delete,
         "<MSG009> INCOMING MESSAGE (OMG^O19)(cancel): no stored scheduled procedure step matches the order (step "
         "ID '', accession number 'B999')"},
        {"OMG^O19", "XO", "B999", Action::Modify,
         "<MSG009> INCOMING MESSAGE (OMG^O19)(update): no stored scheduled procedure step matches the order (step "
         "ID '', accession number 'B999')"},
        {"ORM^O01", "CA", "B999", Action::Delete,
         "<MSG009> INCOMING MESSAGE (ORM^O01)(cancel): no stored scheduled procedure step matches the order (step "
         "ID 'B999', accession number 'B999')"},
        {"ORM^O01", "XO", "B999", Action::Modify,
         "<MSG009> INCOMING MESSAGE (ORM^O01)(update): no stored scheduled procedure step matches the order (step "
         "ID 'B999', accession number 'B999')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.control);
        log_->clear();
        const HL7Message message = orderMessage(makeHeader("MSG009", c.type), {makeOrder(c.control, c.accession)});
        // B999 matches no stored step, so storeJob fails with a warning, and every count and the
        // A100 step stay as they were after the first order.
        EXPECT_FALSE(processorFor(message)->jobs().storeJob(message, orcPosition(message), c.action));
        EXPECT_TRUE(log_->hasLine("WARN", c.warning));
        EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "A100", "CT"}}));
    }
}

TEST_F(OrderBookkeepingTest, AMessageTypeWithItsStructureIsStoredAndRecorded) {
    // The structure part is kept in message_type as sent, and the order row is still written.
    ASSERT_TRUE(newOrder(orderMessage(makeHeader("MSG001", "ORM^O01^ORM_O01"), {makeOrder()})));
    EXPECT_EQ(raw_->value("SELECT message_type FROM hl7_msh"), "ORM^O01^ORM_O01");
    EXPECT_EQ(orderRows(), (Rows{{"A100", "1", "NW", "AA", "OK", ""}}));
}

TEST_F(OrderBookkeepingTest, WithoutASegmentAfterTheOrcThereIsNoBookkeeping) {
    // The segments sit at positions 0 (MSH), 1 (PID) and 2 (ORC), so the ORC is the last segment
    // and position 7 lies beyond the message.
    const HL7Message message = parseMessage({mshLine(makeHeader()), segment("PID", {{1, "1"}, {3, "P100"}, {5, "DOE"}}),
                                             segment("ORC", {{1, "NW"}, {2, "A1"}})});
    auto processor = processorFor(message);
    EXPECT_FALSE(processor->bookkeeping().recordNewOrder(message, 2));
    EXPECT_FALSE(processor->bookkeeping().removeOrderRecord(message, 2));
    EXPECT_FALSE(processor->bookkeeping().recordOrderChange(message, 2));
    EXPECT_FALSE(processor->bookkeeping().recordNewOrder(message, 7));
    // Each of these failures leaves no header row and logs no warning.
    EXPECT_EQ(count("hl7_msh"), 0);
    EXPECT_TRUE(linesAt(*log_, "WARN").empty());
}

}  // namespace
