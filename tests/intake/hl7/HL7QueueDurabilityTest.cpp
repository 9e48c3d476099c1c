// Accepted means stored: a process that accepts orders through the HL7
// message queue is killed at a random moment, again and again, and every
// order it acknowledged is in worklist.db exactly once after the next start.

#include "QueueTestSupport.h"

#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "platform/Process.h"

#include "support/ChildProcess.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace queue_test;
using testing_support::ChildProcess;

constexpr int Rounds = 10;
constexpr int OrdersPerRound = 200;

std::string probePath() {
    return (platform::executablePath().parent_path() / "hl7_queue_probe").string();
}

class QueueDurabilityTest : public QueueTest {
protected:
    // The file of one round's orders for the probe, one message per line;
    // each order's control ID is also its accession number.
    fs::path writeOrders(int round) {
        std::string text;
        for (int i = 0; i < OrdersPerRound; ++i) {
            const std::string id = fmt::format("R{}N{:03}", round, i);
            text += orderMessage(makeHeader(id), {intake_test::makeOrder("NW", id)}).toString() + "\n";
        }
        const fs::path file = getWorkspaceDirectory() / fmt::format("round{}.txt", round);
        writeFile(file, text);
        return file;
    }

    // How many scheduled steps and order rows each accession number has.
    std::map<std::string, std::pair<int, int>> storedOrders() {
        std::map<std::string, std::pair<int, int>> stored;
        for (const auto& row : stepRows()) ++stored[row[0]].first;
        for (const auto& row : orderRows()) ++stored[row[0]].second;
        return stored;
    }
};

TEST_F(QueueDurabilityTest, NoAcceptedOrderIsLostWhenTheProcessIsKilled) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    const unsigned seed = std::random_device()();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::set<std::string> accepted;
    std::vector<std::string> childErrors;
    auto note = [&](const std::string& line) {
        if (line.rfind("accepted ", 0) == 0) {
            accepted.insert(line.substr(9));
            return true;
        }
        if (!line.empty()) childErrors.push_back(line);
        return false;
    };

    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const fs::path orders = writeOrders(round);
        // Killed once it has acknowledged this many orders of the round; its
        // later work at that moment (storing, handling, answering) is cut off
        // wherever it is.
        const int killAfter = std::uniform_int_distribution<int>(0, OrdersPerRound - 1)(random);
        {
            ChildProcess probe(probePath(), {orders.string()});
            ASSERT_EQ(probe.readLine(), "ready");
            for (int seen = 0; seen < killAfter;) {
                if (note(probe.readLine())) ++seen;
            }
            probe.signal(SIGKILL);
            EXPECT_EQ(probe.wait(), 128 + SIGKILL);
            // Acknowledgements it printed before it died count too.
            std::string rest = probe.rest();
            for (std::size_t start = 0; start < rest.size();) {
                const std::size_t end = std::min(rest.find('\n', start), rest.size());
                note(rest.substr(start, end - start));
                start = end + 1;
            }
        }
        // The next start handles what the killed process left.
        {
            auto queue =
                std::make_unique<wlHL7MessageQueue>(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
            ASSERT_TRUE(queue->start());
            EXPECT_TRUE(queue->stop(platform::Infinite));
        }
        log_->clear();
        EXPECT_TRUE(fileNames(inboxFolder()).empty());
        EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
    }

    EXPECT_EQ(childErrors, std::vector<std::string>{});
    // Every order is stored at most once; every acknowledged one exactly once.
    const std::map<std::string, std::pair<int, int>> stored = storedOrders();
    for (const auto& [accession, counts] : stored) {
        EXPECT_EQ(counts, std::make_pair(1, 1)) << accession;
    }
    for (const std::string& id : accepted) EXPECT_EQ(stored.count(id), 1U) << id;
    EXPECT_GE(stored.size(), accepted.size());
}

// A message that takes the process down while it is handled in a group:
// the group's messages are only marked, so after the first crash each of them
// is handled alone; the culprit then has its own attempts counted and, after
// two more crashes, is set aside in failed/. The innocent messages of its
// group are stored, none of them set aside.
TEST_F(QueueDurabilityTest, TwoInterruptionsInAGroupLeaveNoInnocentMessageInFailed) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    {
        HL7Inbox left(inboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        // The first opens the worker's connection alone; the three behind it
        // form a group.
        for (const char* id : {"X0", "A1", "B2", "C3"}) {
            ASSERT_TRUE(left.store(orderMessage(makeHeader(id), {intake_test::makeOrder("NW", id)}).toString(), error));
        }
    }
    const fs::path none = getWorkspaceDirectory() / "none.txt";
    writeFile(none, "");
    struct Round {
        const char* crashAt;
        int exitCode;
        std::vector<std::string> inboxAfter;
    };
    const Round rounds[] = {
        // In the group: marked, nothing counted.
        {"B2", 86, {"00000000000000000002.hl7.g", "00000000000000000003.hl7.g", "00000000000000000004.hl7.g"}},
        // Alone: A1 stored, B2 counted once.
        {"B2", 86, {"00000000000000000003.hl7.1", "00000000000000000004.hl7.g"}},
        // Alone again: counted twice.
        {"B2", 86, {"00000000000000000003.hl7.2", "00000000000000000004.hl7.g"}},
        // B2 set aside without being handled; C3 stored.
        {nullptr, 0, {}},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.crashAt != nullptr ? round.crashAt : "no crash");
        ChildProcess probe(probePath(), {none.string()}, {{"HL7_QUEUE_PROBE_CRASH_AT", round.crashAt}});
        const int exitCode = probe.wait();
        EXPECT_EQ(exitCode, round.exitCode) << probe.rest();
        EXPECT_EQ(fileNames(inboxFolder()), round.inboxAfter);
    }
    EXPECT_EQ(fileNames(inboxFolder() / "failed"), (std::vector<std::string>{"00000000000000000003.hl7"}));
    std::map<std::string, std::pair<int, int>> expected;
    for (const char* id : {"A1", "C3", "X0"}) expected[id] = {1, 1};
    EXPECT_EQ(storedOrders(), expected);
}

// A process killed once a handling is committed and its responses are kept
// in the outbox, but before its messages leave the inbox, handles them again
// at the next start, and each is answered again. Every response that goes out
// for one message then carries one control ID, so the partner can drop the
// copy as a resend; alone and in a group alike.
TEST_F(QueueDurabilityTest, AResponseSentAgainAfterACrashCarriesTheControlIdOfTheFirst) {
    configure({FacilitySetting{"RIS", "RISAPP", "FILE"}});
    const fs::path none = getWorkspaceDirectory() / "none.txt";
    writeFile(none, "");
    struct Case {
        std::string crashAt;
        std::vector<std::string> inboxAfterCrash;
        std::size_t keptAtCrash;  // responses in the outbox
        std::vector<std::string> answeredTwice;
    };
    const Case cases[] = {
        // The first message opens the worker's connection alone.
        {"X0",
         {"00000000000000000001.hl7.1", "00000000000000000002.hl7", "00000000000000000003.hl7",
          "00000000000000000004.hl7"},
         1,
         {"X0"}},
        // The three behind it are handled together.
        {"A1",
         {"00000000000000000002.hl7.g", "00000000000000000003.hl7.g", "00000000000000000004.hl7.g"},
         4,
         {"A1", "B2", "C3"}},
    };
    const fs::path outbox = getDataDirectory() / "hl7-outbox";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crashAt);
        const std::string round = c.crashAt + "-";
        {
            HL7Inbox left(inboxFolder());
            std::string error;
            ASSERT_TRUE(left.open(error));
            for (const char* id : {"X0", "A1", "B2", "C3"}) {
                const HL7Message order =
                    wantingResponse(orderMessage(makeHeader(round + id), {intake_test::makeOrder("NW", round + id)}));
                ASSERT_TRUE(left.store(order.toString(), error));
            }
        }
        {
            ChildProcess probe(
                probePath(), {none.string()},
                {{"HL7_QUEUE_PROBE_CRASH_AT", (round + c.crashAt).c_str()}, {"HL7_QUEUE_PROBE_CRASH_WHEN", "kept"}});
            EXPECT_EQ(probe.wait(), 86) << probe.rest();
        }
        EXPECT_EQ(fileNames(inboxFolder()), c.inboxAfterCrash);
        EXPECT_EQ(fileNames(outbox).size(), c.keptAtCrash);
        EXPECT_TRUE(fileNames(applicationAckFolder()).empty());

        log_->clear();
        {
            auto queue =
                std::make_unique<wlHL7MessageQueue>(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
            ASSERT_TRUE(queue->start());
            EXPECT_TRUE(queue->stop(platform::Infinite));
        }
        EXPECT_TRUE(fileNames(inboxFolder()).empty());
        EXPECT_TRUE(fileNames(outbox).empty());
        EXPECT_TRUE(
            log_->contains("is handled again after an interruption; its response keeps the control ID of the "
                           "response kept before",
                           "INFO"));
        // The control IDs of the responses to each message of the round.
        std::map<std::string, std::set<std::string>> controlIds;
        std::map<std::string, int> responses;
        for (const std::string& name : fileNames(applicationAckFolder())) {
            const std::string text = readFile(applicationAckFolder() / name);
            const std::string answered = fieldOf(text, "MSA", 2).substr(round.size());
            controlIds[answered].insert(fieldOf(text, "MSH", 10));
            ++responses[answered];
            fs::remove(applicationAckFolder() / name);
        }
        for (const char* id : {"X0", "A1", "B2", "C3"}) {
            SCOPED_TRACE(id);
            const bool twice = std::count(c.answeredTwice.begin(), c.answeredTwice.end(), id) > 0;
            EXPECT_EQ(responses[id], twice ? 2 : 1);
            EXPECT_EQ(controlIds[id].size(), 1U);
        }
    }
    std::map<std::string, std::pair<int, int>> expected;
    for (const std::string round : {"X0-", "A1-"}) {
        for (const char* id : {"X0", "A1", "B2", "C3"}) expected[round + id] = {1, 1};
    }
    EXPECT_EQ(storedOrders(), expected);
}

}  // namespace
