// The HL7 message queue in-process, on a real worklist.db in a temporary
// workspace: accepted orders stored, answered over TCP or as files, the
// inbox replayed at start, and the failures that must not stop the worker.

#include "QueueTestSupport.h"

#include "database/wlDatasourceSqlite.h"
#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace queue_test;

// A data source whose open throws, as a broken dependency might.
class ThrowingDatasource final : public Database::wlDatasource {
public:
    explicit ThrowingDatasource(const std::string& name) : wlDatasource(name) {}
    OFCondition open(bool) override { throw std::runtime_error("the database went away"); }
    bool isOpen() const override { return false; }
    bool inTransaction() const override { return false; }
    OFCondition close() override { return EC_Normal; }
    OFCondition query(const std::string&, std::vector<Database::ResultRow>&) override { return EC_IllegalParameter; }
    OFCondition beginTransaction() override { return EC_IllegalParameter; }
    OFCondition commitTransaction() override { return EC_IllegalParameter; }
    OFCondition rollbackTransaction() override { return EC_IllegalParameter; }
    OFCondition updateDatabaseSchema() override { return EC_IllegalParameter; }
    std::string produceInsertStatement(const Database::Relation&, const std::string&) override { return {}; }
    std::string produceUpdateStatement(const Database::Relation&, const std::string&) override { return {}; }
    std::string produceDeleteStatement(const std::string&, const std::string&) override { return {}; }
    std::string produceSelectStatement(const Database::Relation&, const std::string&) override { return {}; }
    std::string getProtocolCodeId(const Database::Relation&) override { return {}; }
    std::list<std::string> getScheduledProcedureStepIds(const std::string&, const std::string&) override { return {}; }
    bool performedProcedureStepExists(const std::string&) override { return false; }
};

class MessageQueueTest : public QueueTest {
protected:
    std::unique_ptr<wlHL7MessageQueue> makeQueue(wlProviderFactory& factory) {
        return std::make_unique<wlHL7MessageQueue>(factory, inboxFolder(), HL7DeliverySettings::fromProcess());
    }
    std::unique_ptr<wlHL7MessageQueue> makeQueue() { return makeQueue(factory_); }

    // An order message of one order group that asks for its response.
    static HL7Message order(const std::string& controlId, const Order& order) {
        return wantingResponse(orderMessage(makeHeader(controlId), {order}));
    }

    // The messages of the inbox (not those given up).
    std::vector<std::string> inboxFiles() { return fileNames(inboxFolder()); }

    // Posts one new order per number: control ID "MSG<n>", accession number
    // "A<n>".
    static void postOrders(wlHL7MessageQueue& queue, std::initializer_list<const char*> numbers) {
        for (const char* n : numbers) {
            EXPECT_TRUE(queue.addIncoming(order(std::string("MSG") + n, makeOrder("NW", std::string("A") + n)))) << n;
        }
    }

    // A queue started and stopped again: it handles what the inbox holds,
    // after which the inbox is empty and these are the stored steps.
    void expectTheNextStartHandlesTheInbox(const Rows& steps) {
        {
            auto queue = makeQueue();
            ASSERT_TRUE(queue->start());
        }
        EXPECT_EQ(stepRows(), steps);
        EXPECT_TRUE(inboxFiles().empty());
    }

    // A queue on a factory whose worker's first connection is made by first:
    // it handles BAD-ID, then MSG002 (A200) on a connection made anew. The
    // worker's thread ID.
    pid_t handleAfterFirstConnection(const wlDatasourceMaker& first, const std::string& badId) {
        std::atomic<int> connections{0};
        server_test::TestFactory factory([&](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
            if (name == wlProviderFactory::hl7ConnectionName && ++connections == 1) return first(name);
            return Database::createDatasource(name);
        });
        EXPECT_TRUE(factory.updateDatabaseSchema().good());
        pid_t worker = 0;
        {
            auto queue = makeQueue(factory);
            EXPECT_TRUE(queue->start());
            worker = queue->threadId();
            EXPECT_TRUE(queue->addIncoming(order(badId, makeOrder("NW", "A100"))));
            EXPECT_TRUE(queue->addIncoming(order("MSG002", makeOrder("NW", "A200"))));
        }
        EXPECT_EQ(connections.load(), 2);
        EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "CT"}}));
        return worker;
    }
};

// The answers the partner receives, as "MSA-2 MSA-1 ORC-1", sorted: sending
// threads run side by side, so they arrive in any order.
std::vector<std::string> sortedAnswers(MllpListener& partner, std::size_t count) {
    std::vector<std::string> answers;
    for (const std::string& text : partner.waitForMessages(count)) {
        answers.push_back(fieldOf(text, "MSA", 2) + " " + fieldOf(text, "MSA", 1) + " " + fieldOf(text, "ORC", 1));
    }
    std::sort(answers.begin(), answers.end());
    return answers;
}

// The main road: accepted, stored, answered to the partner over TCP.
TEST_F(MessageQueueTest, ANewOrderIsStoredAndItsResponseReachesThePartner) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG001", makeOrder())));
        // Posted before the stop: handled, and its response still sent.
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_EQ(count("hl7_msh"), 1);
    EXPECT_TRUE(inboxFiles().empty());

    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(fieldOf(arrived[0], "MSH", 9), "ORR^O02");
    EXPECT_EQ(fieldOf(arrived[0], "MSH", 5), "RIS");
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 1), "CA");
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "MSG001");
    EXPECT_EQ(fieldOf(arrived[0], "ORC", 1), "OK");
    EXPECT_TRUE(log_->contains("<MSG001> INCOMING MESSAGE (ORM^O01)(new): order accepted & OK", "INFO"));
}

TEST_F(MessageQueueTest, TheResponseToAFileFacilityLandsUnderItsExactName) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG001", makeOrder())));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    const std::vector<std::string> files = fileNames(applicationAckFolder());
    ASSERT_EQ(files.size(), 1U);
    const std::string text = readFile(applicationAckFolder() / files[0]);
    EXPECT_EQ(files[0], "ORR^O02_" + fieldOf(text, "MSH", 10) + "_CA.hl7");
    EXPECT_EQ(fieldOf(text, "MSA", 2), "MSG001");
    EXPECT_EQ(fieldOf(text, "ORC", 1), "OK");
}

// Change and cancel through the queue: the change rewrites the step, the
// cancel deletes the job and the order row; a second cancel finds no open
// order and is answered "unable to cancel".
TEST_F(MessageQueueTest, AnOrderIsChangedAndCancelled) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    Order change = makeOrder("XO");
    change.modality = "MR";
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG001", makeOrder())));
        EXPECT_TRUE(queue->addIncoming(order("MSG002", change)));
        EXPECT_TRUE(queue->stop(platform::Infinite));
        EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "MR"}}));
        EXPECT_EQ(orderRows(), (Rows{{"A100", "XO", "XR"}}));
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG003", makeOrder("CA"))));
        EXPECT_TRUE(queue->addIncoming(order("MSG004", makeOrder("CA"))));
    }
    EXPECT_TRUE(stepRows().empty());
    EXPECT_TRUE(orderRows().empty());
    EXPECT_EQ(count("patients"), 0);

    EXPECT_EQ(sortedAnswers(partner, 4),
              (std::vector<std::string>{"MSG001 CA OK", "MSG002 CA XR", "MSG003 CA CR", "MSG004 CR UC"}));
}

// Messages that wait behind each other are stored with one commit, each in
// a savepoint of its own: an order the database refuses leaves the others of
// its group stored, and every message gets its own response.
TEST_F(MessageQueueTest, ABurstIsStoredWithOneCommitAndOneRefusedOrderSparesTheOthers) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    raw_->exec(
        "CREATE TRIGGER refuse_a300 BEFORE INSERT ON imaging_service_requests WHEN NEW.accession_number = 'A300' "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
    BlockingFactory blocking;
    {
        auto queue = makeQueue(blocking.factory);
        // The worker holds the first message; the others wait behind it.
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", makeOrder("NW", "A100"))));
        postOrders(*queue, {"200", "300", "400"});
        blocking.release.set();
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}, {"A400", "A400", "CT"}}));
    EXPECT_EQ(count("hl7_orders"), 3);
    EXPECT_TRUE(inboxFiles().empty());
    // The first message on its own, the three behind it together.
    EXPECT_EQ(log_->countContaining("<HL7 message queue>: Execute query: commit transaction;", "DEBUG"), 2U);

    EXPECT_EQ(sortedAnswers(partner, 4),
              (std::vector<std::string>{"MSG001 CA OK", "MSG200 CA OK", "MSG300 CR UA", "MSG400 CA OK"}));
}

// "No provider" is not the message's fault: it stays in the inbox for the
// next start, and the worker goes on with the next message, for which it
// tries to make its connection again.
TEST_F(MessageQueueTest, AMessageWithoutProviderStaysAndTheNextIsHandled) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    // The worker's first connection cannot be made.
    const pid_t worker = handleAfterFirstConnection([](const std::string&) { return nullptr; }, "BAD1");
    EXPECT_TRUE(log_->hasLine("ERROR", "No data source available for HL7 message #BAD1"));
    EXPECT_TRUE(log_->hasLine("ERROR", "<BAD1> INCOMING MESSAGE (ORM^O01): Message Queue-" + std::to_string(worker) +
                                           ": Failed to handle message (no provider)"));
    EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"00000000000000000001.hl7"}));

    expectTheNextStartHandlesTheInbox(Rows{{"A200", "A200", "CT"}, {"A100", "A100", "CT"}});
}

// An exception from the processor ends neither the worker nor the message:
// the message is set aside in hl7-inbox/failed, not retried. The worker
// gives up the connection it threw on and makes a new one for the next
// message.
TEST_F(MessageQueueTest, AnExceptionSetsTheMessageAsideAndTheWorkerGoesOn) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    const pid_t worker = handleAfterFirstConnection(
        [](const std::string& name) { return std::make_unique<ThrowingDatasource>(name); }, "BOOM");
    EXPECT_TRUE(
        log_->hasLine("ERROR", "Unhandled exception in wlHL7MessageQueue::handleIncoming: the database went away"));
    const std::filesystem::path failed = inboxFolder() / "failed" / "00000000000000000001.hl7";
    EXPECT_TRUE(log_->hasLine("ERROR", "<BOOM> INCOMING MESSAGE (ORM^O01): Message Queue-" + std::to_string(worker) +
                                           ": its handling failed; moved to " + failed.string() +
                                           " and not handled again"));
    EXPECT_EQ(fieldOf(readFile(failed), "MSH", 10), "BOOM");
    EXPECT_TRUE(inboxFiles().empty());
}

TEST_F(MessageQueueTest, PostsBeforeStartAndAfterStopFail) {
    auto queue = makeQueue();
    EXPECT_TRUE(log_->hasLine("DEBUG", "Message Queue-0: Message queue created"));
    EXPECT_TRUE(queue->stop(platform::Infinite));  // never started: nothing to stop
    EXPECT_FALSE(queue->addIncoming(order("MSG001", makeOrder())));
    EXPECT_FALSE(queue->addOutgoing(order("MSG002", makeOrder())));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG001> INCOMING MESSAGE (ORM^O01): Message Queue-0: Failed to add incoming "
                              "message"));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG002> OUTGOING MESSAGE (ORM^O01): Message Queue-0: Failed to add outgoing "
                              "message"));
    EXPECT_FALSE(std::filesystem::exists(inboxFolder()));

    ASSERT_TRUE(queue->start());
    EXPECT_FALSE(queue->start());
    EXPECT_TRUE(queue->stop(platform::Infinite));
    EXPECT_TRUE(queue->stop(platform::Infinite));
    log_->clear();
    EXPECT_FALSE(queue->addIncoming(order("MSG003", makeOrder())));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<MSG003> INCOMING MESSAGE (ORM^O01): Message Queue-0: Failed to add incoming "
                              "message"));
    EXPECT_TRUE(inboxFiles().empty());
    EXPECT_TRUE(stepRows().empty());
}

// What an earlier run left in the inbox goes first, oldest first, before
// anything posted after the start; a message whose handling was interrupted
// twice is set aside instead.
TEST_F(MessageQueueTest, MessagesLeftInTheInboxAreHandledFirst) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    {
        HL7Inbox left(inboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        Order change = makeOrder("XO");
        change.modality = "MR";
        ASSERT_TRUE(left.store(order("MSG001", makeOrder()).toString(), error));
        std::optional<HL7Inbox::Entry> interruptedOnce = left.store(order("MSG002", change).toString(), error);
        ASSERT_TRUE(interruptedOnce);
        ASSERT_TRUE(left.beginAttempt(*interruptedOnce, error));
        std::optional<HL7Inbox::Entry> interruptedTwice =
            left.store(order("MSG003", makeOrder("NW", "A300")).toString(), error);
        ASSERT_TRUE(interruptedTwice);
        ASSERT_TRUE(left.beginAttempt(*interruptedTwice, error));
        ASSERT_TRUE(left.beginAttempt(*interruptedTwice, error));
    }
    pid_t worker = 0;
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        worker = queue->threadId();
        EXPECT_TRUE(queue->addIncoming(order("MSG004", makeOrder("NW", "A400"))));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "MR"}, {"A400", "A400", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "XO", "XR"}, {"A400", "NW", "OK"}}));
    const std::filesystem::path failed = inboxFolder() / "failed" / "00000000000000000003.hl7";
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG003> INCOMING MESSAGE (ORM^O01): Message Queue-" + std::to_string(worker) +
                                           ": the handling of this message was interrupted twice; moved to " +
                                           failed.string() + " and not handled again"));
    EXPECT_TRUE(log_->hasLine(
        "INFO", "Message Queue-" + std::to_string(worker) + ": 2 message(s) left in the HL7 inbox are handled first"));
    EXPECT_TRUE(std::filesystem::exists(failed));
    EXPECT_TRUE(inboxFiles().empty());
}

// A message set aside after two interrupted handlings is not stored and not
// answered; moved back into the inbox under its number while the queue is
// stopped, as the README tells an operator, it is handled at the next start
// like a message never tried.
TEST_F(MessageQueueTest, AMessageSetAsideAfterTwoInterruptionsIsHandledWhenMovedBack) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    {
        HL7Inbox left(inboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        std::optional<HL7Inbox::Entry> interruptedTwice = left.store(order("MSG001", makeOrder()).toString(), error);
        ASSERT_TRUE(interruptedTwice);
        ASSERT_TRUE(left.beginAttempt(*interruptedTwice, error));
        ASSERT_TRUE(left.beginAttempt(*interruptedTwice, error));
    }
    const std::filesystem::path failed = inboxFolder() / "failed" / "00000000000000000001.hl7";
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
    }
    EXPECT_TRUE(
        log_->contains("the handling of this message was interrupted twice; moved to " + failed.string(), "ERROR"));
    EXPECT_TRUE(std::filesystem::exists(failed));
    EXPECT_TRUE(stepRows().empty());
    EXPECT_TRUE(fileNames(applicationAckFolder()).empty());

    std::filesystem::rename(failed, inboxFolder() / "00000000000000000001.hl7");
    expectTheNextStartHandlesTheInbox(Rows{{"A100", "A100", "CT"}});
    EXPECT_EQ(fileNames(applicationAckFolder()).size(), 1U);
    EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
}

// A message that arrives after the quit request but before the worker has
// ended is accepted: it is stored, stays in the inbox, and the next start
// handles it. The response of the message before it is still delivered.
TEST_F(MessageQueueTest, APostAfterTheQuitRequestWaitsInTheInboxForTheNextStart) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    BlockingFactory blocking;
    {
        auto queue = makeQueue(blocking.factory);
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", makeOrder("NW", "A100"))));
        EXPECT_FALSE(queue->stop(0));  // the quit request is posted; the worker is busy
        EXPECT_TRUE(queue->addIncoming(order("MSG002", makeOrder("NW", "A200"))));
        blocking.release.set();
        EXPECT_TRUE(queue->stop(platform::Infinite));
        EXPECT_FALSE(queue->addIncoming(order("MSG003", makeOrder("NW", "A300"))));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(fileNames(applicationAckFolder()).size(), 1U);
    EXPECT_TRUE(log_->contains("<MSG002> INCOMING MESSAGE (ORM^O01): Message Queue-", "INFO"));
    EXPECT_TRUE(log_->contains("posted after the stop request; it stays in the HL7 inbox for the next start", "INFO"));
    EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"00000000000000000002.hl7"}));

    expectTheNextStartHandlesTheInbox(Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}});
}

// A stop that leaves the backlog ends the worker after the message it is
// handling: the messages waiting behind it stay in the inbox (in their
// order) and the next start handles them.
TEST_F(MessageQueueTest, AStopLeavingTheBacklogEndsAfterTheCurrentMessage) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    BlockingFactory blocking;
    {
        auto queue = makeQueue(blocking.factory);
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", makeOrder("NW", "A100"))));
        EXPECT_TRUE(queue->addIncoming(order("MSG002", makeOrder("NW", "A200"))));
        EXPECT_TRUE(queue->addIncoming(order("MSG003", makeOrder("NW", "A300"))));
        EXPECT_FALSE(queue->stop(0, wlHL7MessageQueue::Backlog::LeaveInInbox));
        blocking.release.set();
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(fileNames(applicationAckFolder()).size(), 1U);  // the handled message's response
    for (const char* id : {"<MSG002>", "<MSG003>"}) {
        EXPECT_TRUE(log_->contains(std::string(id) + " INCOMING MESSAGE (ORM^O01): Message Queue-", "INFO")) << id;
    }
    EXPECT_EQ(log_->countContaining("the queue stops; the message stays in the HL7 inbox for the next start", "INFO"),
              2U);
    EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"00000000000000000002.hl7", "00000000000000000003.hl7"}));

    expectTheNextStartHandlesTheInbox(Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}, {"A300", "A300", "CT"}});
}

// A post that fails after the message was stored (the worker ended in
// between) takes the stored copy back: the sender hears "not accepted", so
// the message must not be handled at the next start as well.
TEST_F(MessageQueueTest, APostThatFailsAfterTheStoreTakesTheStoredCopyBack) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    auto queue = makeQueue();
    std::vector<std::string> stored;
    queue->setSyncHook([&](wlHL7MessageQueue::SyncPoint point, const std::string&) {
        if (point != wlHL7MessageQueue::SyncPoint::Stored) return;
        stored = inboxFiles();
        EXPECT_TRUE(queue->stop(platform::Infinite));
    });
    ASSERT_TRUE(queue->start());
    EXPECT_FALSE(queue->addIncoming(order("MSG001", makeOrder())));
    EXPECT_EQ(stored, (std::vector<std::string>{"00000000000000000001.hl7"}));
    EXPECT_TRUE(
        log_->hasLine("ERROR", "<MSG001> INCOMING MESSAGE (ORM^O01): Message Queue-0: Failed to add incoming message"));
    EXPECT_TRUE(inboxFiles().empty());

    queue->setSyncHook({});
    ASSERT_TRUE(queue->start());
    EXPECT_TRUE(queue->stop(platform::Infinite));
    EXPECT_TRUE(stepRows().empty());
    EXPECT_TRUE(fileNames(applicationAckFolder()).empty());
}

// A file in the inbox that does not parse as an HL7 message is set aside in
// failed/ when its turn comes at the start; the messages after it are
// handled.
TEST_F(MessageQueueTest, AStoredFileThatDoesNotParseIsSetAsideAndTheNextIsHandled) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    {
        HL7Inbox left(inboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        writeFile(inboxFolder() / "00000000000000000001.hl7", "this is no HL7 message");
        ASSERT_TRUE(left.open(error));
        ASSERT_TRUE(left.store(order("MSG002", makeOrder("NW", "A200")).toString(), error));
    }
    pid_t worker = 0;
    {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        worker = queue->threadId();
        EXPECT_TRUE(queue->addIncoming(order("MSG003", makeOrder("NW", "A300"))));
    }
    const std::filesystem::path failed = inboxFolder() / "failed" / "00000000000000000001.hl7";
    EXPECT_EQ(readFile(failed), "this is no HL7 message");
    EXPECT_TRUE(log_->contains(
        "INCOMING MESSAGE (): Message Queue-" + std::to_string(worker) + ": the stored message cannot be read (",
        "ERROR"));
    EXPECT_TRUE(log_->contains("moved to " + failed.string() + " and not handled again", "ERROR"));
    EXPECT_EQ(stepRows(), (Rows{{"A200", "A200", "CT"}, {"A300", "A300", "CT"}}));
    EXPECT_TRUE(inboxFiles().empty());
}

// A message handled alone has its attempt counted in its file's name before
// its processor runs; the messages of a group are only marked, so a crash in
// the group counts against none of them.
TEST_F(MessageQueueTest, AMessageAloneIsCountedBeforeItsProcessorRunsAndAGroupIsOnlyMarked) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    BlockingFactory blocking;
    std::vector<std::vector<std::string>> seen;  // the inbox as each processor begins
    {
        auto queue = makeQueue(blocking.factory);
        queue->setSyncHook([&](wlHL7MessageQueue::SyncPoint point, const std::string& controlId) {
            if (point != wlHL7MessageQueue::SyncPoint::Processing) return;
            std::vector<std::string> names = inboxFiles();
            names.insert(names.begin(), controlId);
            seen.push_back(names);
        });
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", makeOrder("NW", "A100"))));
        EXPECT_TRUE(queue->addIncoming(order("MSG002", makeOrder("NW", "A200"))));
        EXPECT_TRUE(queue->addIncoming(order("MSG003", makeOrder("NW", "A300"))));
        blocking.release.set();
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    using Names = std::vector<std::string>;
    EXPECT_EQ(seen,
              (std::vector<Names>{
                  {"MSG001", "00000000000000000001.hl7.1", "00000000000000000002.hl7", "00000000000000000003.hl7"},
                  {"MSG002", "00000000000000000002.hl7.g", "00000000000000000003.hl7.g"},
                  {"MSG003", "00000000000000000002.hl7.g", "00000000000000000003.hl7.g"},
              }));
    EXPECT_EQ(stepRows().size(), 3U);
    EXPECT_TRUE(inboxFiles().empty());
}

// A stop that leaves the backlog, arriving while a group is being formed:
// the worker ends after the first message of the group, the one it was
// handling; the others stay in the inbox, unmarked, for the next start.
TEST_F(MessageQueueTest, AStopWhileAGroupFormsHandlesOnlyItsFirstMessage) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    BlockingFactory blocking;
    platform::Event formed{platform::Event::Reset::Manual};
    platform::Event stopAsked{platform::Event::Reset::Manual};
    {
        auto queue = makeQueue(blocking.factory);
        queue->setSyncHook([&](wlHL7MessageQueue::SyncPoint point, const std::string&) {
            if (point != wlHL7MessageQueue::SyncPoint::GroupFormed) return;
            formed.set();
            stopAsked.wait(PatienceMs);
        });
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", makeOrder("NW", "A100"))));
        postOrders(*queue, {"200", "300", "400"});
        blocking.release.set();
        ASSERT_TRUE(formed.wait(PatienceMs));
        EXPECT_FALSE(queue->stop(0, wlHL7MessageQueue::Backlog::LeaveInInbox));
        stopAsked.set();
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
    EXPECT_EQ(fileNames(applicationAckFolder()).size(), 2U);
    EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"00000000000000000003.hl7", "00000000000000000004.hl7"}));
    EXPECT_EQ(log_->countContaining("the queue stops; the message stays in the HL7 inbox for the next start", "INFO"),
              2U);
}

}  // namespace
