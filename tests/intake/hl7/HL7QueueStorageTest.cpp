// The HL7 message queue while worklist.db cannot be written: a lock held by
// another connection, a full disk, an I/O error, each made to happen on a real
// file (another real connection, SQLite's file layer failing on demand). An
// acknowledged message is never refused for it: it stays in the inbox
// unanswered, and is stored and answered once the database works again.

#include "QueueTestSupport.h"

#include "database/wlDatasourceSqlite.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "platform/Event.h"

#include "support/FaultySqliteVfs.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace queue_test;
using namespace std::chrono_literals;
using testing_support::FaultySqliteVfs;
using SyncPoint = wlHL7MessageQueue::SyncPoint;

class QueueStorageTest : public QueueTest {
protected:
    ~QueueStorageTest() override { vfs_.clear(); }

    // A queue whose pause after a storage failure starts at 1 ms and grows to 4 ms.
    std::unique_ptr<wlHL7MessageQueue> makeQueue(wlProviderFactory& factory) {
        auto queue = std::make_unique<wlHL7MessageQueue>(factory, inboxFolder(), HL7DeliverySettings::fromProcess());
        queue->setStorageRetry(1ms, 4ms);
        return queue;
    }

    static HL7Message order(const std::string& controlId, const std::string& accessionNumber) {
        return wantingResponse(orderMessage(makeHeader(controlId), {makeOrder("NW", accessionNumber)}));
    }

    // "<MSA-2> <MSA-1> <ORC-1>" of each answer, sorted.
    static std::vector<std::string> answersOf(const std::vector<std::string>& texts) {
        std::vector<std::string> answers;
        for (const std::string& text : texts) {
            answers.push_back(fieldOf(text, "MSA", 2) + " " + fieldOf(text, "MSA", 1) + " " + fieldOf(text, "ORC", 1));
        }
        std::sort(answers.begin(), answers.end());
        return answers;
    }
    std::vector<std::string> fileAnswers() {
        std::vector<std::string> texts;
        for (const std::string& name : fileNames(applicationAckFolder())) {
            texts.push_back(readFile(applicationAckFolder() / name));
        }
        return answersOf(texts);
    }

    // The texts of the log lines of that level.
    std::vector<std::string> linesAt(const std::string& level) const {
        std::vector<std::string> texts;
        for (const auto& line : log_->lines()) {
            if (line.level == level) texts.push_back(line.text);
        }
        return texts;
    }

    // The warning of a failed attempt, when the first pause follows.
    static std::string attemptWarning(pid_t worker, const std::string& text, int waiting) {
        return "Message Queue-" + std::to_string(worker) + ": the database cannot store the incoming messages now (" +
               text + "); " + std::to_string(waiting) + " message(s) wait in the HL7 inbox; trying again in 0.001 s";
    }

    void arm(FaultySqliteVfs::Fault fault, int code, bool once) {
        if (once) {
            vfs_.failOnce(fault, code);
        } else {
            vfs_.fail(fault, code);
        }
    }

    FaultySqliteVfs& vfs_ = FaultySqliteVfs::install();
};

struct GroupFailure {
    const char* name;
    FaultySqliteVfs::Fault fault;
    int code;
    const char* text;   // SQLite's
    bool once = false;  // only the first call the fault hits fails
};

void PrintTo(const GroupFailure& c, std::ostream* out) {
    *out << c.name;
}

// Where a transaction meets the failure. A full disk makes SQLite end the
// whole transaction; a write refused once ends only the statement, and the
// transaction could still be committed.
const GroupFailure groupFailures[] = {
    {"Begin", FaultySqliteVfs::Fault::Lock, SQLITE_IOERR_LOCK, "disk I/O error"},
    {"Statement", FaultySqliteVfs::Fault::Write, SQLITE_FULL, "database or disk is full"},
    {"OneStatement", FaultySqliteVfs::Fault::Write, SQLITE_READONLY, "attempt to write a readonly database", true},
    {"Commit", FaultySqliteVfs::Fault::Sync, SQLITE_IOERR_FSYNC, "disk I/O error"},
};

class FailedGroup : public QueueStorageTest, public testing::WithParamInterface<GroupFailure> {};

// Three messages wait behind a first one and are handled together; their
// transaction fails once (at its begin, a statement or the commit). Until
// the retry has stored them nothing of them is answered and the inbox keeps
// every one; the attempt writes one warning and no line that calls an order
// refused or failed; the retry stores them in their order, and each gets one
// answer.
TEST_P(FailedGroup, NothingIsAnsweredUntilTheRetryHasStoredEachInOrder) {
    const GroupFailure& c = GetParam();
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    BlockingFactory blocking;
    int groups = 0;
    int failures = 0;
    std::vector<std::string> inboxAtFailure;
    std::vector<std::string> answersAtFailure;
    platform::Event retried{platform::Event::Reset::Manual};
    pid_t worker = 0;
    {
        auto queue = makeQueue(blocking.factory);
        // The hook runs on the worker; the test reads what it saw after the stop.
        queue->setSyncHook([&](SyncPoint point, const std::string& controlId) {
            if (point == SyncPoint::GroupFormed && groups++ == 0) arm(c.fault, c.code, c.once);
            if (point == SyncPoint::NotStored && failures++ == 0) {
                inboxAtFailure = fileNames(inboxFolder());
                answersAtFailure = fileAnswers();
                vfs_.clear();
            }
            // The last of the group is being handled again: the stop lets it
            // finish.
            if (point == SyncPoint::Processing && controlId == "MSG400" && failures > 0) retried.set();
        });
        ASSERT_TRUE(blocking.startHolding(*queue, order("MSG001", "A100")));
        worker = queue->threadId();
        for (const char* id : {"200", "300", "400"}) {
            EXPECT_TRUE(queue->addIncoming(order(std::string("MSG") + id, std::string("A") + id)));
        }
        blocking.release.set();
        ASSERT_TRUE(retried.wait(PatienceMs));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(groups, 2);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(inboxAtFailure, (std::vector<std::string>{"00000000000000000002.hl7.g", "00000000000000000003.hl7.g",
                                                        "00000000000000000004.hl7.g"}));
    EXPECT_EQ(answersAtFailure, (std::vector<std::string>{"MSG001 CA OK"}));
    EXPECT_EQ(linesAt("WARN"), (std::vector<std::string>{attemptWarning(worker, c.text, 3)}));
    EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>());

    EXPECT_EQ(stepRows(),
              (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}, {"A300", "A300", "CT"}, {"A400", "A400", "CT"}}));
    EXPECT_EQ(count("hl7_orders"), 4);
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
    EXPECT_EQ(fileAnswers(),
              (std::vector<std::string>{"MSG001 CA OK", "MSG200 CA OK", "MSG300 CA OK", "MSG400 CA OK"}));
}

INSTANTIATE_TEST_SUITE_P(QueueStorage, FailedGroup, testing::ValuesIn(groupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

class FailedAttempt : public QueueStorageTest, public testing::WithParamInterface<GroupFailure> {};

// A message handled alone meets the same failures: it stays in the inbox,
// uncounted and unanswered, never answered as refused, also when only one of
// its statements failed and its transaction could have been committed; the
// attempt writes one warning with SQLite's text and no error; the retry
// stores it and answers it once.
TEST_P(FailedAttempt, LeavesTheMessageUnansweredInTheInboxWithOneWarning) {
    const GroupFailure& c = GetParam();
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    int failures = 0;
    std::vector<std::string> inboxAtFailure;
    std::vector<std::string> answersAtFailure;
    platform::Event retried{platform::Event::Reset::Manual};
    pid_t worker = 0;
    {
        auto queue = makeQueue(factory_);
        queue->setSyncHook([&](SyncPoint point, const std::string&) {
            if (point == SyncPoint::NotStored && failures++ == 0) {
                inboxAtFailure = fileNames(inboxFolder());
                answersAtFailure = fileAnswers();
                vfs_.clear();
            }
            if (point == SyncPoint::Processing && failures > 0) retried.set();
        });
        // Nothing but the worker's handling touches worklist.db from here on.
        arm(c.fault, c.code, c.once);
        ASSERT_TRUE(queue->start());
        worker = queue->threadId();
        EXPECT_TRUE(queue->addIncoming(order("MSG001", "A100")));
        ASSERT_TRUE(retried.wait(PatienceMs));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(inboxAtFailure, (std::vector<std::string>{"00000000000000000001.hl7"}));
    EXPECT_TRUE(answersAtFailure.empty());
    EXPECT_EQ(linesAt("WARN"), (std::vector<std::string>{attemptWarning(worker, c.text, 1)}));
    EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>());

    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
    EXPECT_EQ(fileAnswers(), (std::vector<std::string>{"MSG001 CA OK"}));
}

INSTANTIATE_TEST_SUITE_P(QueueStorage, FailedAttempt, testing::ValuesIn(groupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program holds worklist.db locked (BEGIN EXCLUSIVE) longer than the
// busy time-out: the order waits in the inbox, unanswered, and is stored and
// answered once the lock is released.
TEST_F(QueueStorageTest, AnOrderWaitsForALockHeldByAnotherConnection) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    server_test::TestFactory impatient([](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
        Database::SqliteBusyPolicy busy;
        busy.busyTimeout = 10ms;
        busy.attempts = 1;
        return std::make_unique<Database::wlDatasourceSqlite>(name, getDatabaseFile(), busy);
    });
    ASSERT_TRUE(impatient.updateDatabaseSchema().good());
    database_test::RawDatabase holder(getDatabaseFile());
    holder.exec("BEGIN EXCLUSIVE;");
    platform::Event failed{platform::Event::Reset::Manual};
    std::vector<std::string> inboxAtFailure;
    {
        auto queue = makeQueue(impatient);
        queue->setSyncHook([&](SyncPoint point, const std::string&) {
            if (point == SyncPoint::NotStored && !failed.isSet()) {
                inboxAtFailure = fileNames(inboxFolder());
                failed.set();
            }
        });
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG001", "A100")));
        ASSERT_TRUE(failed.wait(PatienceMs));
        holder.exec("COMMIT;");
        const std::vector<std::string> arrived = partner.waitForMessages(1);
        EXPECT_EQ(answersOf(arrived), (std::vector<std::string>{"MSG001 CA OK"}));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(inboxAtFailure, (std::vector<std::string>{"00000000000000000001.hl7"}));
    EXPECT_TRUE(
        log_->contains("the database cannot store the incoming messages now (database is locked); 1 "
                       "message(s) wait in the HL7 inbox",
                       "WARN"));
    EXPECT_FALSE(log_->contains("unable to accept order"));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_EQ(partner.waitForMessages(1).size(), 1U);
}

// The disk is full while orders arrive: each is acknowledged (the inbox is
// elsewhere), none is refused, and each is stored and answered once space
// returns (here after the fourth failed attempt). The pause doubles up to its
// limit, one warning per attempt.
TEST_F(QueueStorageTest, AFullDiskKeepsEveryAcknowledgedOrderUntilSpaceReturns) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    vfs_.fail(FaultySqliteVfs::Fault::Write, SQLITE_FULL);
    int failures = 0;
    {
        auto queue = makeQueue(factory_);
        queue->setSyncHook([&](SyncPoint point, const std::string&) {
            if (point == SyncPoint::NotStored && ++failures == 4) vfs_.clear();
        });
        ASSERT_TRUE(queue->start());
        for (const char* id : {"100", "200", "300"}) {
            EXPECT_TRUE(queue->addIncoming(order(std::string("MSG") + id, std::string("A") + id)));
        }
        EXPECT_EQ(answersOf(partner.waitForMessages(3)),
                  (std::vector<std::string>{"MSG100 CA OK", "MSG200 CA OK", "MSG300 CA OK"}));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(failures, 4);
    std::vector<std::string> pauses;
    const std::string retry = "trying again in ";
    for (const auto& line : log_->lines()) {
        const std::size_t at = line.text.find(retry);
        if (line.level == "WARN" && line.text.find("(database or disk is full)") != std::string::npos &&
            at != std::string::npos) {
            pauses.push_back(line.text.substr(at + retry.size()));
        }
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"0.001 s", "0.002 s", "0.004 s", "0.004 s"}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}, {"A300", "A300", "CT"}}));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_EQ(partner.waitForMessages(3).size(), 3U);
}

// Once a message is stored, the next storage failure pauses for the first
// pause again, however long the pauses before it had grown.
TEST_F(QueueStorageTest, TheBackOffStartsAgainAtItsFirstPauseAfterAMessageIsStored) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    int failures = 0;
    bool secondFailed = false;
    platform::Event retried{platform::Event::Reset::Manual};
    {
        auto queue = makeQueue(factory_);
        queue->setSyncHook([&](SyncPoint point, const std::string& controlId) {
            // MSG100 fails three times (pauses of 1, 2 and 4 ms), then is
            // stored; MSG200 fails once.
            if (point == SyncPoint::NotStored && ++failures >= 3) vfs_.clear();
            if (point == SyncPoint::Processing && controlId == "MSG200") {
                if (secondFailed) retried.set();
                if (!secondFailed) vfs_.fail(FaultySqliteVfs::Fault::Write, SQLITE_FULL);
                secondFailed = true;
            }
        });
        vfs_.fail(FaultySqliteVfs::Fault::Write, SQLITE_FULL);
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG100", "A100")));
        EXPECT_TRUE(queue->addIncoming(order("MSG200", "A200")));
        ASSERT_TRUE(retried.wait(PatienceMs));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    EXPECT_EQ(failures, 4);
    std::vector<std::string> pauses;
    const std::string retry = "trying again in ";
    for (const std::string& text : linesAt("WARN")) {
        if (const std::size_t at = text.find(retry); at != std::string::npos) {
            pauses.push_back(text.substr(at + retry.size()));
        }
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"0.001 s", "0.002 s", "0.004 s", "0.001 s"}));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
    EXPECT_EQ(fileAnswers(), (std::vector<std::string>{"MSG100 CA OK", "MSG200 CA OK"}));
}

// A stop while the worker pauses after a storage failure ends the pause at
// once (here it would last a day); the messages stay in the inbox, uncounted,
// and the next start stores and answers them.
TEST_F(QueueStorageTest, AStopEndsThePauseAndTheMessagesWaitForTheNextStart) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    vfs_.fail(FaultySqliteVfs::Fault::Write, SQLITE_FULL);
    platform::Event failed{platform::Event::Reset::Manual};
    {
        auto queue = makeQueue(factory_);
        queue->setStorageRetry(24h, 24h);
        queue->setSyncHook([&](SyncPoint point, const std::string&) {
            if (point == SyncPoint::NotStored) failed.set();
        });
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(order("MSG001", "A100")));
        EXPECT_TRUE(queue->addIncoming(order("MSG002", "A200")));
        ASSERT_TRUE(failed.wait(PatienceMs));
        EXPECT_TRUE(queue->stop(platform::Infinite));
    }
    vfs_.clear();
    EXPECT_TRUE(fileAnswers().empty());
    EXPECT_EQ(fileNames(inboxFolder()),
              (std::vector<std::string>{"00000000000000000001.hl7", "00000000000000000002.hl7"}));
    EXPECT_EQ(log_->countContaining("the queue stops; the message stays in the HL7 inbox for the next start", "INFO"),
              2U);
    EXPECT_TRUE(stepRows().empty());

    {
        auto queue = makeQueue(factory_);
        ASSERT_TRUE(queue->start());
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
    EXPECT_EQ(fileAnswers(), (std::vector<std::string>{"MSG001 CA OK", "MSG002 CA OK"}));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
}

}  // namespace
