// The whole road of an HL7 message file: the watcher hands it to the HL7 file
// handler, the real message queue stores its order in worklist.db, the
// acknowledgement file appears and the file moves on. The shipped mapping, a
// ready provider factory and a Qt application object: an executable of its
// own.

#include "../hl7/QueueTestSupport.h"

#include "intake/files/wlFileWatcher.h"
#include "intake/files/wlHL7DirectoryChangeHandler.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/wlHL7MessageQueue.h"

#include "FileIntakeTestSupport.h"

#include "hl7tk/hl7net/HL7SocketServer.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace queue_test;
using file_intake_test::dropFile;

[[maybe_unused]] const auto* const qtApplication = testing_support::addQtApplication();

// CR LF line ends, as a file written on Windows has them.
std::string asFile(const HL7Message& message) {
    std::string text;
    for (const char c : message.toString()) {
        if (c == '\r')
            text += "\r\n";
        else
            text += c;
    }
    return text;
}

bool waitForText(const testing_support::MemoryLog& log, const std::string& level, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + file_intake_test::Patience;
    while (!log.contains(text, level)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HL7FileIntake : public QueueTest {
protected:
    HL7FileIntake() {
        configure({FacilitySetting{"LAB", "LABAPP", "FILE"}});
        createDirectories(inDir());
        createDirectories(outDir() / "LAB" / "accept acknowledgement");
    }

    fs::path inDir() const { return outDir() / "in"; }
    fs::path acceptAckFolder() const { return outDir() / "LAB" / "accept acknowledgement"; }

    // The HL7 file handler of the program, handing messages to queue.
    static std::unique_ptr<wlHL7DirectoryChangeHandler> handlerFor(wlHL7MessageQueue& queue) {
        return std::make_unique<wlHL7DirectoryChangeHandler>(
            [&queue](const HL7Message& message) { return queue.addIncoming(message); },
            HL7BuilderContext::fromProcess());
    }
};

TEST_F(HL7FileIntake, AnOrderFileBecomesAJobAndIsAcknowledged) {
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watcher.addDirectory(inDir(), 100, handlerFor(queue));
    ASSERT_TRUE(watcher.start());

    dropFile(inDir() / "order.hl7", asFile(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()}))));
    dropFile(inDir() / "admit.hl7", asFile(orderMessage(makeHeader("MSG002", "ADT^A01"), {makeOrder()})));
    ASSERT_TRUE(waitForText(*log_, "INFO",
                            "<MSG001> INCOMING MESSAGE: moved HL7 file: '" + (inDir() / "order.hl7").string() +
                                "' to: '" + (inDir() / "done" / "order_").string()));
    ASSERT_TRUE(waitForText(*log_, "INFO",
                            "INCOMING MESSAGE: moved HL7 file: '" + (inDir() / "admit.hl7").string() + "' to: '" +
                                (inDir() / "error" / "admit_").string()));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_TRUE(fileNames(inDir()).empty());

    std::vector<std::string> codes;
    for (const std::string& name : fileNames(acceptAckFolder())) {
        const std::string text = readFile(acceptAckFolder() / name);
        EXPECT_EQ(name, "ACK_" + fieldOf(text, "MSH", 10) + "_" + fieldOf(text, "MSA", 1) + ".hl7");
        codes.push_back(fieldOf(text, "MSA", 1) + " " + fieldOf(text, "MSA", 2) + " " + fieldOf(text, "MSA", 3));
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"AA MSG001 Success", "AR MSG002 message type not supported"}));

    // The order's application response goes to the FILE facility as well.
    const std::vector<std::string> responses = fileNames(applicationAckFolder("LAB"));
    ASSERT_EQ(responses.size(), 1U);
    EXPECT_EQ(fieldOf(readFile(applicationAckFolder("LAB") / responses[0]), "MSA", 2), "MSG001");
}

// What must not be read goes to "error" unread and unacknowledged, as a block
// over the limit on a connection does: a whole order padded to one byte over
// the receiver's block limit, and a link to an order file elsewhere, whose
// content shows nowhere.
TEST_F(HL7FileIntake, AFileOverTheBlockLimitAndALinkGoToErrorUnread) {
    log_->setLevel(stdext::LogLevel::Debug);
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watcher.addDirectory(inDir(), 0, handlerFor(queue));
    ASSERT_TRUE(watcher.start());

    const std::string order = asFile(orderMessage(makeHeader("MSG001"), {makeOrder()}));
    const std::size_t limit = HL7SocketServer::MaxBlockSize;
    const std::string big = order + "NTE|1||" + std::string(limit + 1 - order.size() - 9, 'x') + "\r\n";
    ASSERT_EQ(big.size(), limit + 1);
    testing_support::TempDir elsewhere;
    writeFile(elsewhere / "secret.hl7", asFile(orderMessage(makeHeader("SECRET"), {makeOrder()})));
    dropFile(inDir() / "big.hl7", big);
    fs::create_symlink(elsewhere / "secret.hl7", inDir() / "link.hl7");

    for (const char* name : {"big", "link"}) {
        ASSERT_TRUE(waitForText(*log_, "INFO",
                                "INCOMING MESSAGE: moved HL7 file: '" + (inDir() / name).string() + ".hl7' to: '" +
                                    (inDir() / "error" / name).string() + "_"));
    }
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_TRUE(log_->hasLine("ERROR", "<> INCOMING MESSAGE: refused message file " + (inDir() / "big.hl7").string() +
                                           ": its size of " + std::to_string(limit + 1) +
                                           " bytes exceeds the limit of " + std::to_string(limit) + " bytes"));
    EXPECT_TRUE(log_->hasLine("WARN", "<> INCOMING MESSAGE: refused message file " + (inDir() / "link.hl7").string() +
                                          ": it is a symbolic link, which is not followed"));
    EXPECT_FALSE(log_->contains("SECRET"));
    EXPECT_TRUE(fileNames(acceptAckFolder()).empty());
    EXPECT_EQ(count("hl7_msh"), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(inDir() / "error"), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(inDir()), fs::directory_iterator()), 1);  // "error" alone
}

// A message the queue cannot store is answered AE and stays for the next
// start.
TEST_F(HL7FileIntake, WithoutARunningQueueTheFileStays) {
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    const std::unique_ptr<wlHL7DirectoryChangeHandler> handler = handlerFor(queue);
    const std::string text = asFile(orderMessage(makeHeader("MSG001"), {makeOrder()}));
    writeFile(inDir() / "order.hl7", text);
    handler->parse(inDir() / "order.hl7", text);

    EXPECT_EQ(fileNames(inDir()), std::vector<std::string>{"order.hl7"});
    const std::vector<std::string> acks = fileNames(acceptAckFolder());
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(fieldOf(readFile(acceptAckFolder() / acks[0]), "MSA", 1), "AE");
    EXPECT_EQ(fieldOf(readFile(acceptAckFolder() / acks[0]), "MSA", 3),
              "failed to handle HL7 message (internal error)");
    EXPECT_EQ(count("hl7_msh"), 0);
}

}  // namespace
