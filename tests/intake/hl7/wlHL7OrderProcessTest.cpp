// wlHL7OrderProcessor::process with the shipped mapping, on a real
// worklist.db: dispatch by message type, the per-ORC loop, the handlers and
// the posted response. Processors come from the provider factory, as the
// queue gets them.

#include "QueueTestSupport.h"

#include "database/wlDatasourceSqlite.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/hl7/wlHL7OrderProcessor.h"

#include "support/FaultySqliteVfs.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace queue_test;
using intake_test::orderLines;
using intake_test::segment;
using Strings = std::vector<std::string>;

// A queue that only keeps what is posted to it for sending.
class RecordingQueue final : public wlHL7MessageQueue {
public:
    RecordingQueue(wlProviderFactory& factory, const std::filesystem::path& inbox)
        : wlHL7MessageQueue(factory, inbox, HL7DeliverySettings::fromProcess()) {}
    bool addOutgoing(const HL7Message& message) override {
        posted.push_back(message);
        return true;
    }
    std::vector<HL7Message> posted;
};

Strings segmentNames(const HL7Message& message) {
    Strings names;
    for (const auto& segment : message.getSegments()) names.push_back(segment->getName());
    return names;
}

std::string field(const HL7Message& message, const char* name, unsigned index, int occurrence = 0) {
    const HL7Segment* segment = message.findSegment(name, occurrence);
    return segment != nullptr ? segment->getFieldString(index) : "<no " + std::string(name) + ">";
}

// The header of a test message asking for its response.
std::string header(const std::string& controlId, const std::string& type) {
    return "MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||" + type + "|" + controlId + "|P|2.3.1|||AL|AL";
}

class OrderProcessTest : public QueueTest {
protected:
    // Processes the message as the queue does; the responses posted.
    std::vector<HL7Message> process(const HL7Message& message) {
        std::unique_ptr<wlHL7OrderProcessor> processor =
            factory_.createHL7OrderProcessor(message.getControlID(), connection_);
        EXPECT_NE(processor, nullptr);
        if (!processor) return {};
        queue_.posted.clear();
        processor->setResponseQueue(&queue_);
        EXPECT_EQ(processor->process(message), wlHL7OrderProcessor::Outcome::Handled);
        return queue_.posted;
    }

    // The one response of the message.
    HL7Message respond(const HL7Message& message) {
        std::vector<HL7Message> posted = process(message);
        EXPECT_EQ(posted.size(), 1U);
        return posted.empty() ? HL7Message() : posted.front();
    }

    HL7Message order(const std::string& controlId, const Order& order) {
        return wantingResponse(orderMessage(makeHeader(controlId), {order}));
    }

    std::string patientName(const std::string& patientId) {
        return raw_->value("SELECT name_dicom FROM patients WHERE patient_id = '" + patientId + "'");
    }

    RecordingQueue queue_{factory_, inboxFolder()};
    // The connection the processors borrow, one message after another.
    std::unique_ptr<Database::wlDatasource> connection_;
};

TEST_F(OrderProcessTest, TheFactoryMakesProcessorsOnlyWhenReady) {
    log_->clear();
    server_test::TestFactory notReady;
    EXPECT_EQ(notReady.createHL7OrderProcessor("MSG001", connection_), nullptr);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(log_->lines().empty());

    server_test::TestFactory noSource([](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
        if (name == "UpdateDatabaseSchema") return Database::createDatasource(name);
        return nullptr;
    });
    ASSERT_TRUE(noSource.updateDatabaseSchema().good());
    EXPECT_EQ(noSource.createHL7OrderProcessor("MSG{}7", connection_), nullptr);
    EXPECT_EQ(connection_, nullptr);
    EXPECT_TRUE(log_->hasLine("ERROR", "No data source available for HL7 message #MSG{}7"));
}

// The processors of several messages borrow one connection: made once, for
// the first message, opened by it and left open for the next; every message
// still stores and answers as on a connection of its own.
TEST_F(OrderProcessTest, OneConnectionServesSeveralMessages) {
    std::vector<std::string> made;
    server_test::TestFactory counting([&made](const std::string& name) {
        made.push_back(name);
        return Database::createDatasource(name);
    });
    ASSERT_TRUE(counting.updateDatabaseSchema().good());
    Order change = makeOrder("XO");
    change.modality = "MR";
    const std::vector<std::pair<HL7Message, std::string>> messages = {
        {order("MSG001", makeOrder()), "OK"},
        {order("MSG002", makeOrder("NW", "A200")), "OK"},
        {order("MSG003", change), "XR"},
        {order("MSG004", makeOrder("CA", "A200")), "CR"},
    };
    for (const auto& [message, orderControl] : messages) {
        std::unique_ptr<wlHL7OrderProcessor> processor =
            counting.createHL7OrderProcessor(message.getControlID(), connection_);
        ASSERT_NE(processor, nullptr);
        queue_.posted.clear();
        processor->setResponseQueue(&queue_);
        processor->process(message);
        processor.reset();
        ASSERT_NE(connection_, nullptr);
        EXPECT_TRUE(connection_->isOpen()) << message.getControlID();
        ASSERT_EQ(queue_.posted.size(), 1U);
        EXPECT_EQ(field(queue_.posted.front(), "ORC", 1), orderControl) << message.getControlID();
    }
    EXPECT_EQ(made, (Strings{"UpdateDatabaseSchema", "HL7 message queue"}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "MR"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "XO", "XR"}}));
    EXPECT_EQ(count("hl7_msh"), 2);
}

// worklist.db replaced between two messages (a restored backup): the next
// message is stored in the file now at the path, not in the one the kept
// connection had open.
TEST_F(OrderProcessTest, AReplacedDatabaseFileIsFollowed) {
    process(order("MSG001", makeOrder()));
    ASSERT_NE(connection_, nullptr);
    ASSERT_TRUE(connection_->isOpen());
    ASSERT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));

    const fs::path database = getDatabaseFile();
    const fs::path backup = database.string() + ".backup";
    {
        Database::wlDatasourceSqlite restored("restore", backup);
        ASSERT_TRUE(restored.updateDatabaseSchema().good());
    }
    raw_.reset();
    fs::rename(backup, database);
    raw_ = std::make_unique<database_test::RawDatabase>(database);

    process(order("MSG002", makeOrder("NW", "A200")));
    EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A200", "NW", "OK"}}));
    EXPECT_TRUE(
        log_->contains("<HL7 message queue>: The database file " + database.string() + " was replaced", "WARN"));
}

// A failure to store is not a refusal: an order the database cannot take now
// (a full disk) is reported as not stored, with SQLite's text, and gets no
// response; an order refused for its content (by a rule of the database, or
// an unknown order control) is answered as refused.
TEST_F(OrderProcessTest, AStorageFailureIsNotStoredWhereARefusalIsAnswered) {
    testing_support::FaultySqliteVfs& vfs = testing_support::FaultySqliteVfs::install();
    struct Case {
        const char* name;
        Order order;
        bool fullDisk;
        wlHL7OrderProcessor::Outcome outcome;
        Strings answer;  // MSA-1 and ORC-1
    };
    const Case cases[] = {
        {"full disk", makeOrder("NW", "A100"), true, wlHL7OrderProcessor::Outcome::NotStored, {}},
        {"refused by the database",
         makeOrder("NW", "A300"),
         false,
         wlHL7OrderProcessor::Outcome::Handled,
         {"CR", "UA"}},
        {"unknown order control", makeOrder("ZZ", "A100"), false, wlHL7OrderProcessor::Outcome::Handled, {"CE", "DE"}},
    };
    raw_->exec(
        "CREATE TRIGGER refuse_a300 BEFORE INSERT ON imaging_service_requests WHEN NEW.accession_number = 'A300' "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<wlHL7OrderProcessor> processor = factory_.createHL7OrderProcessor("MSG001", connection_);
        ASSERT_NE(processor, nullptr);
        queue_.posted.clear();
        processor->setResponseQueue(&queue_);
        if (c.fullDisk) vfs.fail(testing_support::FaultySqliteVfs::Fault::Write, SQLITE_FULL);
        const wlHL7OrderProcessor::Outcome outcome = processor->process(order("MSG001", c.order));
        vfs.clear();
        EXPECT_EQ(outcome, c.outcome);
        if (c.answer.empty()) {
            EXPECT_TRUE(queue_.posted.empty());
            EXPECT_EQ(processor->storageFailure(), "database or disk is full");
        } else {
            ASSERT_EQ(queue_.posted.size(), 1U);
            EXPECT_EQ((Strings{field(queue_.posted[0], "MSA", 1), field(queue_.posted[0], "ORC", 1)}), c.answer);
            EXPECT_EQ(processor->storageFailure(), "");
        }
    }
    EXPECT_TRUE(stepRows().empty());
    // A data source that logs its storage failures lets the steps say theirs;
    // the caller, who keeps the message, reports the storage failure.
    EXPECT_TRUE(log_->hasLine(
        "ERROR", "<MSG001> INCOMING MESSAGE (ORM^O01)(new): unable to accept order (rollback datasource changes)"));
    EXPECT_FALSE(log_->contains("the database could not store the message"));
}

// On a connection whose owner reports storage failures (the queue's) the
// first one ends the handling at once: the second order of the message is
// never tried, nothing is answered, and no line calls the order refused or
// failed.
TEST_F(OrderProcessTest, AStorageFailureItsOwnerReportsEndsTheHandlingAtOnce) {
    testing_support::FaultySqliteVfs& vfs = testing_support::FaultySqliteVfs::install();
    std::unique_ptr<wlHL7OrderProcessor> processor = factory_.createHL7OrderProcessor("MSG001", connection_);
    ASSERT_NE(processor, nullptr);
    connection_->setStorageFailureReport(Database::wlDatasource::StorageFailureReport::ByOwner);
    processor->setResponseQueue(&queue_);
    log_->clear();
    vfs.fail(testing_support::FaultySqliteVfs::Fault::Write, SQLITE_FULL);
    const wlHL7OrderProcessor::Outcome outcome = processor->process(
        wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder("NW", "A100"), makeOrder("NW", "A200")})));
    vfs.clear();
    EXPECT_EQ(outcome, wlHL7OrderProcessor::Outcome::NotStored);
    EXPECT_EQ(processor->storageFailure(), "database or disk is full");
    EXPECT_TRUE(queue_.posted.empty());
    EXPECT_TRUE(stepRows().empty());
    EXPECT_FALSE(connection_->inTransaction());
    EXPECT_EQ(log_->countContaining("Inserting worklist job...", "INFO"), 1U);
    EXPECT_FALSE(log_->contains("", "WARN"));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

TEST_F(OrderProcessTest, ANewOrderIsStoredAndAnswered) {
    const HL7Message response = respond(order("MSG001", makeOrder()));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_EQ(segmentNames(response), (Strings{"MSH", "MSA", "PID", "PV1", "ORC", "OBR"}));
    EXPECT_EQ(field(response, "MSH", 9), "ORR^O02");
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ(field(response, "MSA", 2), "MSG001");
    EXPECT_EQ(field(response, "ORC", 1), "OK");
    for (const char* text : {"<MSG001> INCOMING MESSAGE: process accepted message",
                             "<MSG001> INCOMING MESSAGE (ORM^O01): verified order request"}) {
        EXPECT_TRUE(log_->hasLine("DEBUG", text)) << text;
    }
    EXPECT_TRUE(log_->hasLine("INFO",
                              "<MSG001> INCOMING MESSAGE (ORM^O01): Incoming message is general order request "
                              "(ORM^O01)"));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG001> INCOMING MESSAGE (ORM^O01)(new): order accepted & OK"));
}

// Optional fields left empty (PID-22, PV1-15, OBR-30: all translated through
// dictionaries) give no warning, nor does the response; a value that a
// dictionary does not list still does.
TEST_F(OrderProcessTest, EmptyOptionalFieldsAreNotWarnedAbout) {
    respond(order("MSG001", makeOrder()));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_FALSE(log_->contains("", "WARN"));

    HL7Message unknownState = order("MSG002", makeOrder("NW", "A200"));
    (void)unknownState.findSegment("PV1", 0)->setFieldValue(15, "ZZ");
    respond(unknownState);
    EXPECT_EQ(log_->countContaining("", "WARN"), 2U);
    EXPECT_EQ(log_->countContaining("Found no entry for 'ZZ' in dictionary 'HL7 TABLE 0009'", "WARN"), 2U);
}

// A message that asks for no response (MSH-16 NE) is stored and not answered.
TEST_F(OrderProcessTest, AResponseTheSenderDoesNotWantIsNotPosted) {
    EXPECT_TRUE(process(orderMessage(makeHeader("MSG001"), {makeOrder()})).empty());
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
}

TEST_F(OrderProcessTest, AnUnsupportedTypeIsOnlyLogged) {
    const HL7Message message = intake_test::parseMessage({header("MSG009", "ADT^A31"), "PID|1||P100||DOE^JOHN"});
    EXPECT_TRUE(process(message).empty());
    EXPECT_TRUE(log_->hasLine("WARN", "<MSG009> INCOMING MESSAGE: Unsupported message type ADT^A31 (discard message)"));
    EXPECT_EQ(count("patients"), 0);
    EXPECT_EQ(count("hl7_msh"), 0);
}

// ORC, ORC, OBR: one empty OBR after the first ORC; each ORC is its own
// order. The shipped mapping takes the procedure description from OBR-4, so
// the order with the empty OBR lacks it and is refused; the other is stored.
TEST_F(OrderProcessTest, AnOrcWithoutObrGetsAnEmptyOne) {
    Strings lines = {header("MSG001", "ORM^O01"), segment("PID", {{3, "P100"}, {5, "DOE^JOHN"}}),
                     segment("PV1", {{2, "O"}, {19, "V100"}})};
    const Strings first = orderLines(makeOrder("NW", "A100"));
    const Strings second = orderLines(makeOrder("NW", "A200"));
    lines.push_back(first[0]);  // ORC of A100 alone
    lines.insert(lines.end(), second.begin(), second.end());
    const HL7Message message = intake_test::parseMessage(lines);

    EXPECT_EQ(segmentNames(wlHL7OrderProcessor::addMissingObrSegments(message)),
              (Strings{"MSH", "PID", "PV1", "ORC", "OBR", "ORC", "OBR"}));
    EXPECT_EQ(wlHL7OrderProcessor::addMissingObrSegments(message).toString().find("ORC|NW|A100|"),
              message.toString().find("ORC|NW|A100|"));

    const HL7Message response = respond(message);
    EXPECT_TRUE(log_->hasLine("DEBUG",
                              "<MSG001> INCOMING MESSAGE: Encountered missing OBR segment(s) - adding empty "
                              "OBR segment(s) before processing"));
    EXPECT_TRUE(
        log_->contains("<MSG001> Cannot insert worklist job: RequestedProcedureDescription(0032,1060)", "ERROR"));
    EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "CT"}}));
    EXPECT_EQ(segmentNames(response), (Strings{"MSH", "MSA", "PID", "PV1", "ORC", "OBR", "ORC", "OBR"}));
    EXPECT_EQ(field(response, "ORC", 1, 0), "UA");
    EXPECT_EQ(field(response, "ORC", 1, 1), "OK");
}

// With as many OBR as ORC segments nothing is added: the ORC that ends the
// message has no segment after it, so its bookkeeping fails and nothing of
// the order stays.
TEST_F(OrderProcessTest, EqualCountsAddNothing) {
    const Strings lines = orderLines(makeOrder("NW", "A100"));
    const HL7Message message = intake_test::parseMessage(
        {header("MSG001", "ORM^O01"), segment("PID", {{3, "P100"}, {5, "DOE^JOHN"}}), lines[1], lines[0]});
    const HL7Message response = respond(message);
    EXPECT_FALSE(log_->contains("Encountered missing OBR segment(s)"));
    EXPECT_EQ(field(response, "ORC", 1), "UA");
    EXPECT_TRUE(stepRows().empty());
}

// Each ORC on its own: the first is stored, the second's unknown order
// control is a data error; both outcomes are in the one response.
TEST_F(OrderProcessTest, AnUnknownOrderControlFailsOnlyItsOrder) {
    const HL7Message message =
        wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder("NW", "A100"), makeOrder("ZZ", "A200")}));
    const HL7Message response = respond(message);
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_TRUE(log_->hasLine("WARN", "<MSG001> INCOMING MESSAGE (ORM^O01): unknown order control (ORC-1) : ZZ"));
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ(field(response, "ORC", 1, 0), "OK");
    EXPECT_EQ(field(response, "ORC", 1, 1), "DE");
}

TEST_F(OrderProcessTest, AnOrderMessageWithoutOrcIsADataError) {
    const HL7Message response =
        respond(intake_test::parseMessage({header("MSG001", "ORM^O01"), segment("PID", {{3, "P100"}})}));
    EXPECT_TRUE(log_->hasLine("WARN", "<MSG001> INCOMING MESSAGE (ORM^O01): ORC segment is missing"));
    EXPECT_EQ(field(response, "MSA", 1), "CE");
    EXPECT_EQ(count("patients"), 0);
}

// Birth date and sex as real senders write them: a time stamp with time and
// zone gives its date, a coded sex its code; plain values stay as they are.
// The same for a new order and for a patient update.
TEST_F(OrderProcessTest, ATimeStampBirthDateAndACodedSexAreRead) {
    struct Case {
        const char* birthDate;  // PID-7
        const char* sex;        // PID-8
        Strings stored;         // birthdate, sex
    };
    const Case cases[] = {
        {"19700101", "M", {"19700101", "M"}},
        {"202402210152-0500", "F^Female^HL70001", {"20240221", "F"}},
        {"19851230235959.1234+0100", "m^male", {"19851230", "M"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.birthDate);
        const std::string patientId = "P" + std::to_string(++number);
        HL7Message message = order("MSG" + std::to_string(number), makeOrder("NW", "A" + std::to_string(number)));
        HL7Segment* pid = message.findSegment("PID", 0);
        (void)pid->setFieldValue(3, patientId);
        (void)pid->setFieldValue(7, c.birthDate);
        (void)pid->setFieldValue(8, c.sex);
        EXPECT_EQ(field(respond(message), "ORC", 1), "OK");
        EXPECT_EQ(raw_->rows("SELECT birthdate, sex FROM patients WHERE patient_id = '" + patientId + "'"),
                  Rows{c.stored});

        raw_->exec("UPDATE patients SET birthdate = NULL, sex = NULL");
        const HL7Message update = intake_test::parseMessage(
            {header("UPD" + std::to_string(number), "ADT^A08"), "EVN|A08",
             segment("PID", {{3, patientId}, {5, "DOE^JOHN"}, {7, c.birthDate}, {8, c.sex}})});
        EXPECT_EQ(field(respond(update), "MSA", 1), "CA");
        EXPECT_EQ(raw_->rows("SELECT birthdate, sex FROM patients WHERE patient_id = '" + patientId + "'"),
                  Rows{c.stored});
    }
    EXPECT_FALSE(log_->contains("", "WARN"));
}

// MSH-9 with the message structure uses the mapping of its type and event.
TEST_F(OrderProcessTest, AMessageTypeWithStructureIsAnOrder) {
    Header withStructure = makeHeader("MSG001", "ORM^O01^ORM_O01");
    const HL7Message response = respond(wantingResponse(orderMessage(withStructure, {makeOrder()})));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(field(response, "ORC", 1), "OK");
}

// The cancel finds the open order row, deletes the job, then the row: a
// cancel whose delete failed leaves the order open, and the same cancel
// sent again succeeds.
TEST_F(OrderProcessTest, ACancelWhoseDeleteFailedCanBeSentAgain) {
    respond(order("MSG001", makeOrder()));
    raw_->exec(
        "CREATE TRIGGER keep_steps BEFORE DELETE ON scheduled_procedure_steps "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    HL7Message response = respond(order("MSG002", makeOrder("CA")));
    EXPECT_EQ(field(response, "MSA", 1), "CR");
    EXPECT_EQ(field(response, "ORC", 1), "UC");
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG002> INCOMING MESSAGE (ORM^O01)(cancel): failed to cancel worklist job "));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));

    raw_->exec("DROP TRIGGER keep_steps;");
    response = respond(order("MSG003", makeOrder("CA")));
    EXPECT_EQ(field(response, "ORC", 1), "CR");
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG003> INCOMING MESSAGE (ORM^O01)(cancel): order canceled as requested"));
    EXPECT_TRUE(stepRows().empty());
    EXPECT_TRUE(orderRows().empty());

    // No open order any more: nothing to cancel.
    response = respond(order("MSG004", makeOrder("CA")));
    EXPECT_EQ(field(response, "ORC", 1), "UC");
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG004> INCOMING MESSAGE (ORM^O01)(cancel): unable to cancel (rollback "
                              "datasource changes)"));
}

// A cancel of an order whose row is closed (an order status message set its
// order status) deletes nothing.
TEST_F(OrderProcessTest, AClosedOrderIsNotCancelled) {
    respond(order("MSG001", makeOrder()));
    raw_->exec("UPDATE hl7_orders SET order_status = 'CM'");
    const HL7Message response = respond(order("MSG002", makeOrder("CA")));
    EXPECT_EQ(field(response, "ORC", 1), "UC");
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
}

TEST_F(OrderProcessTest, AChangeRewritesTheOrder) {
    respond(order("MSG001", makeOrder()));
    Order change = makeOrder("XO");
    change.modality = "MR";
    const HL7Message response = respond(order("MSG002", change));
    EXPECT_EQ(field(response, "ORC", 1), "XR");
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "MR"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "XO", "XR"}}));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG002> INCOMING MESSAGE (ORM^O01)(update): changed as requested"));

    const HL7Message unknown = respond(order("MSG003", makeOrder("XO", "A999")));
    EXPECT_EQ(field(unknown, "ORC", 1), "UX");
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG003> INCOMING MESSAGE (ORM^O01)(update): failed to update worklist job "));
}

TEST_F(OrderProcessTest, APatientUpdateChangesThePatient) {
    respond(order("MSG001", makeOrder()));
    const HL7Message update = intake_test::parseMessage({header("MSG002", "ADT^A08"), "EVN|A08",
                                                         segment("PID", {{3, "P100"}, {5, "DOE^JANE"}, {8, "F"}}),
                                                         segment("PV1", {{2, "O"}, {19, "V100"}})});
    const HL7Message response = respond(update);
    EXPECT_EQ(patientName("P100"), "DOE^JANE");
    EXPECT_EQ(field(response, "MSH", 9), "ACK^A08");
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ(count("hl7_msh"), 2);
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG002> INCOMING MESSAGE (ADT^A08): patient successfully updated"));

    raw_->exec("CREATE TRIGGER keep_patients BEFORE UPDATE ON patients BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const HL7Message refused = intake_test::parseMessage(
        {header("MSG003", "ADT^A08"), "EVN|A08", segment("PID", {{3, "P100"}, {5, "ROE^RICHARD"}})});
    EXPECT_EQ(field(respond(refused), "MSA", 1), "CE");
    EXPECT_TRUE(
        log_->hasLine("ERROR", "<MSG003> INCOMING MESSAGE (ADT^A08): failed to update patient demographic data "));
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG003> INCOMING MESSAGE (ADT^A08): error by patient update"));
    EXPECT_EQ(patientName("P100"), "DOE^JANE");
    EXPECT_EQ(count("hl7_msh"), 2);
}

// A RIS sends a patient update for every patient, also one whose orders are
// all gone: it is answered as accepted, changes nothing and says so in one
// line.
TEST_F(OrderProcessTest, APatientUpdateForAPatientNotStoredChangesNothing) {
    respond(order("MSG001", makeOrder()));
    const std::vector<int> before = {count("patients"), count("visits"), count("hl7_msh")};
    log_->clear();
    const HL7Message update = intake_test::parseMessage({header("MSG002", "ADT^A08"), "EVN|A08",
                                                         segment("PID", {{3, "P999"}, {5, "ROE^RICHARD"}}),
                                                         segment("PV1", {{2, "O"}, {19, "V100"}})});
    const HL7Message response = respond(update);
    EXPECT_EQ(field(response, "MSH", 9), "ACK^A08");
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ((std::vector<int>{count("patients"), count("visits"), count("hl7_msh")}), before);
    EXPECT_EQ(patientName("P100"), "DOE^JOHN^^DR^JR");
    EXPECT_TRUE(log_->hasLine(
        "INFO", "<MSG002> INCOMING MESSAGE (ADT^A08): no stored patient has the ID 'P999'; nothing was changed"));
    for (const char* text :
         {"Not enough data to update worklist job", "Worklist job updated", "successfully updated"}) {
        EXPECT_FALSE(log_->contains(text)) << text;
    }
    EXPECT_FALSE(log_->contains("", "WARN"));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

TEST_F(OrderProcessTest, APatientMergeMovesTheOrders) {
    respond(order("MSG001", makeOrder("NW", "A100")));
    HL7Message second = wantingResponse(orderMessage(makeHeader("MSG002"), {makeOrder("NW", "A200")}, "ROE^RICHARD"));
    (void)second.findSegment("PID", 0)->setFieldValue(3, "P200");
    (void)second.findSegment("PV1", 0)->setFieldValue(19, "V200");
    respond(second);

    const HL7Message merge = intake_test::parseMessage(
        {header("MSG003", "ADT^A40"), "EVN|A40", segment("PID", {{3, "P200"}}), segment("MRG", {{1, "P100"}})});
    const HL7Message response = respond(merge);
    EXPECT_EQ(field(response, "MSH", 9), "ACK^A40");
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ(raw_->rows("SELECT accession_number, patient_id FROM imaging_service_requests JOIN patients ON "
                         "patient_fk = patients.p_id ORDER BY accession_number"),
              (Rows{{"A100", "P200"}, {"A200", "P200"}}));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG003> INCOMING MESSAGE (ADT^A40): patient successfully merged"));

    const HL7Message noIds = intake_test::parseMessage(
        {header("MSG004", "ADT^A40"), "EVN|A40", segment("PID", {{1, "1"}}), segment("MRG", {{2, "X"}})});
    EXPECT_EQ(field(respond(noIds), "MSA", 1), "CE");
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG004> INCOMING MESSAGE (ADT^A40): failed to merge patients"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG004> INCOMING MESSAGE (ADT^A40): error by patient merge"));
}

// The message is converted from the code page of its mapping before it is
// mapped: a name in code page 1252 is stored in UTF-8.
TEST_F(OrderProcessTest, TheMessageIsReadInTheCodePageOfItsMapping) {
    const HL7Message message = order("MSG001", makeOrder());
    HL7Message latin1;
    std::string text = message.toString();
    text.replace(text.find("DOE^JOHN"), 8, "M\xfcLLER^J\xfcRGEN");
    ASSERT_TRUE(latin1.parse(text).good());
    respond(latin1);
    EXPECT_EQ(patientName("P100"), "M\xc3\xbcLLER^J\xc3\xbcRGEN^^DR^JR");
}

// A message stored before its bytes were checked against the set its MSH-18
// names (left in the inbox by an older version) is not guessed at: nothing
// is stored or answered, and an error line says why.
TEST_F(OrderProcessTest, AMessageWhoseBytesAreNotValidInItsNamedSetIsNotHandled) {
    HL7Message message = order("MSG001", makeOrder());
    (void)message.findSegment("MSH", 0)->setFieldValue(18, "UNICODE UTF-8");
    (void)message.findSegment("PID", 0)->setFieldValue(5, "M\xFCLLER^J\xFCRGEN");
    EXPECT_TRUE(process(message).empty());
    EXPECT_EQ(count("patients"), 0);
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG001> INCOMING MESSAGE (ORM^O01): invalid characters for MSH-18 'UNICODE UTF-8'; the "
                              "message is not handled"));

    (void)message.findSegment("PID", 0)->setFieldValue(5, "M\xC3\xBCLLER^J\xC3\xBCRGEN");
    respond(message);
    EXPECT_EQ(patientName("P100"), "M\xC3\xBCLLER^J\xC3\xBCRGEN");
}

}  // namespace
