// The whole road of an HL7 message file: the watcher hands it to the HL7 file
// handler, the real message queue stores its order in worklist.db, the
// acknowledgement file appears and the file moves on. Beside it the import
// folder of plain-text orders, for what both handlers do with files they
// cannot read or move. The shipped mapping, a ready provider factory and a Qt
// application object: an executable of its own.

#include "../hl7/QueueTestSupport.h"

#include "intake/files/PlainTextChangeHandler.h"
#include "intake/files/wlFileWatcher.h"
#include "intake/files/wlHL7DirectoryChangeHandler.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/wlHL7MessageQueue.h"

#include "FileIntakeTestSupport.h"

#include "database/RawDatabase.h"
#include "hl7tk/hl7net/HL7SocketServer.h"
#include "platform/Event.h"
#include "support/FileRightsEnforced.h"
#include "support/FsyncRecorder.h"
#include "support/NamedInodes.h"
#include "support/NoReplaceRefusal.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace queue_test;
using file_intake_test::dropFile;
using file_intake_test::writeBytes;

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

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration patience = file_intake_test::Patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitForText(const testing_support::MemoryLog& log, const std::string& level, const std::string& text,
                 std::chrono::steady_clock::duration patience = file_intake_test::Patience) {
    return waitUntil([&] { return log.contains(text, level); }, patience);
}

// Whether one line of the log holds all the texts.
bool hasLineWith(const testing_support::MemoryLog& log, const std::vector<std::string>& texts) {
    for (const auto& line : log.lines()) {
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string& text) { return line.text.find(text) != std::string::npos; })) {
            return true;
        }
    }
    return false;
}

// The names of every entry of folder, hidden ones and folders among them,
// sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry below folder (links not followed) with its content: a file's
// bytes, a link's target, "" for a folder.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            entries[name] = readFile(entry.path());
        } else {
            entries[name] = "";
        }
    }
    return entries;
}

// A plain-text order of the shipped mapping's CSV format.
const std::string CsvOrder =
    "action, patientid, patient lastname, patient firstname, patient birthdate, patient sex, accession number, "
    "study description, aet, modality, date, time\n"
    "new, PAT-0815, Doe, Jane, 19800412, F, ACC-CSV-1, Chest PA and lateral, CR_ROOM_1, CR, 20240503, 093000\n";

// Another order of that format.
const std::string SecondCsvOrder =
    "action, patientid, patient lastname, patient firstname, patient birthdate, patient sex, accession number, "
    "study description, aet, modality, date, time\n"
    "new, PAT-0816, Roe, Rick, 19810513, M, ACC-CSV-2, Knee, CR_ROOM_1, CR, 20240503, 094500\n";

class HL7FileIntake : public QueueTest {
protected:
    HL7FileIntake() {
        configure({FacilitySetting{"LAB", "LABAPP", "FILE"}});
        createDirectories(inDir());
        createDirectories(outDir() / "LAB" / "accept acknowledgement");
    }

    fs::path inDir() const { return outDir() / "in"; }
    // The import folder of plain-text orders.
    fs::path textDir() const { return getWorkspaceDirectory() / "text"; }
    fs::path acceptAckFolder() const { return outDir() / "LAB" / "accept acknowledgement"; }

    // The HL7 file handler of the program, handing messages to queue.
    static std::unique_ptr<wlHL7DirectoryChangeHandler> handlerFor(wlHL7MessageQueue& queue) {
        return std::make_unique<wlHL7DirectoryChangeHandler>(
            [&queue](const HL7Message& message) { return queue.addIncoming(message); },
            HL7BuilderContext::fromProcess());
    }

    // Watches the import folder with the plain-text handler, or the FILE
    // facility's inDir with the HL7 file handler and queue.
    void watch(wlFileWatcher& watcher, bool text, wlHL7MessageQueue& queue) {
        if (text) {
            watcher.addDirectory(textDir(), 0, std::make_unique<PlainTextChangeHandler>(factory_, 4096));
        } else {
            watcher.addDirectory(inDir(), 0, handlerFor(queue));
        }
    }

    // Waits until the handler of the folder is done with file: its last line
    // is written.
    bool waitUntilHandled(bool text, const fs::path& file) const {
        if (text) return waitForText(*log_, "INFO", "Finished handling of message file: " + file.string());
        return waitUntil([&] {
            return log_->contains("INCOMING MESSAGE: moved HL7 file: '" + file.string() + "'") ||
                   log_->contains("INCOMING MESSAGE: message file " + file.string() + " ");
        });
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

// A raw line feed inside a field of a file, written with CR LF line ends
// and with CR alone, leaves a text the parser refuses, wherever it stands (the
// line after it, the rest of its field, may look like a segment or be short)
// and also inside the header line: the file is answered as the same message
// over a connection, with an AE acknowledgement file naming it by MSH-10, and
// goes to "error"; nothing of it is stored. A good order beside them is taken.
TEST_F(HL7FileIntake, AFileWithALineFeedInAFieldIsAnsweredAEAndGoesToError) {
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watcher.addDirectory(inDir(), 0, handlerFor(queue));
    ASSERT_TRUE(watcher.start());

    std::vector<std::pair<std::string, std::string>> bad;  // control ID, refusal
    for (const RawByteCase& c : lineFeedCases()) {
        for (const bool crLf : {true, false}) {
            const std::string name = std::string(c.name) + (crLf ? "-CRLF" : "-CR");
            std::string text;
            for (const char byte : orderTextWith(name, c))
                text += byte == '\r' && crLf ? std::string("\r\n") : std::string(1, byte);
            dropFile(inDir() / (name + ".hl7"), text);
            bad.emplace_back(name, c.refusal);
        }
    }
    dropFile(inDir() / "good.hl7", asFile(orderMessage(makeHeader("GOOD1"), {makeOrder()})));
    std::vector<std::string> names;
    for (const auto& [name, refusal] : bad) names.push_back(name);
    names.push_back("good");
    for (const std::string& name : names) {
        const std::string moved = "INCOMING MESSAGE: moved HL7 file: '" + (inDir() / name).string() + ".hl7' to: '";
        ASSERT_TRUE(waitForText(*log_, "INFO", moved)) << name;
        const std::string status = name == "good" ? "done" : "error";
        EXPECT_TRUE(log_->contains(moved + (inDir() / status / name).string() + "_", "INFO")) << name;
    }
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    std::vector<std::string> expected = {"AA GOOD1 Success"};
    for (const auto& [controlId, refusal] : bad) {
        EXPECT_TRUE(
            log_->hasLine("ERROR", "<" + controlId + "> INCOMING MESSAGE: failed to load message file: " + refusal));
        expected.push_back("AE " + controlId + " " + refusal);
    }
    std::vector<std::string> acks;
    for (const std::string& name : fileNames(acceptAckFolder())) {
        const std::string text = readFile(acceptAckFolder() / name);
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(name, "ACK_" + fieldOf(text, "MSH", 10) + "_" + fieldOf(text, "MSA", 1) + ".hl7");
        acks.push_back(fieldOf(text, "MSA", 1) + " " + fieldOf(text, "MSA", 2) + " " + fieldOf(text, "MSA", 3));
    }
    std::sort(acks.begin(), acks.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(raw_->value("SELECT group_concat(message_controle_id) FROM hl7_msh"), "GOOD1");
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_EQ(fileNames(inDir() / "error").size(), bad.size());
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
    file_intake_test::handOver(*handler, inDir() / "order.hl7", text);

    EXPECT_EQ(fileNames(inDir()), std::vector<std::string>{"order.hl7"});
    const std::vector<std::string> acks = fileNames(acceptAckFolder());
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(fieldOf(readFile(acceptAckFolder() / acks[0]), "MSA", 1), "AE");
    EXPECT_EQ(fieldOf(readFile(acceptAckFolder() / acks[0]), "MSA", 3),
              "failed to handle HL7 message (internal error)");
    EXPECT_EQ(count("hl7_msh"), 0);
}

// The acknowledgement files and application responses of the FILE facility,
// each as "<MSA-1> <MSA-2>".
std::vector<std::string> answersIn(const fs::path& folder) {
    std::vector<std::string> answers;
    for (const std::string& name : fileNames(folder)) {
        const std::string text = readFile(folder / name);
        answers.push_back(fieldOf(text, "MSA", 1) + " " + fieldOf(text, "MSA", 2));
    }
    std::sort(answers.begin(), answers.end());
    return answers;
}

// Whether names hold a message of an HL7 outbox (or inbox).
bool hasOutboxEntry(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return HL7Inbox::parseFileName(name).has_value(); });
}
bool hasOutboxEntry(const fs::path& outbox) {
    return hasOutboxEntry(fileNames(outbox));
}

// Whoever may write the exchange folder a partner collects its answers from
// may put links to folders elsewhere in place of the answer folders while the
// program runs. No answer goes through them: error lines name each link and
// why, the acknowledgement is kept and the application response stays in the
// HL7 outbox, and once the links are gone both reach the answer folders (made
// again) at the next start.
TEST_F(HL7FileIntake, AnswersAreNeverWrittenThroughLinksMadeSinceTheStart) {
    testing_support::TempDir outside;
    fs::create_directories(outside / "accept");
    fs::create_directories(outside / "application");
    const std::map<std::string, std::string> before = tree(outside.path());
    const fs::path applicationAck = applicationAckFolder("LAB");
    const std::string order = asFile(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    {
        wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
        ASSERT_TRUE(queue.start());
        wlFileWatcher watcher;
        watcher.addDirectory(inDir(), 0, handlerFor(queue));
        ASSERT_TRUE(watcher.start());
        fs::remove_all(acceptAckFolder());
        fs::create_symlink(outside / "accept", acceptAckFolder());
        fs::remove_all(applicationAck);
        fs::create_symlink(outside / "application", applicationAck);

        dropFile(inDir() / "order.hl7", order);
        ASSERT_TRUE(waitUntilHandled(false, inDir() / "order.hl7"));
        ASSERT_TRUE(waitForText(*log_, "WARN", "OUTGOING MESSAGE (ORR^O02): Message Queue-"));
        watcher.stop();
        ASSERT_TRUE(queue.stop(platform::Infinite));
    }
    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(fileNames(inDir() / "done").size(), 1U);
    const std::string linkRefused = ": it is a symbolic link, which is not followed";
    EXPECT_TRUE(hasLineWith(
        *log_,
        {"<MSG001> INCOMING MESSAGE: could not write acknowledgement file '" + acceptAckFolder().string() + "/ACK_",
         "_AA.hl7' - refused folder " + acceptAckFolder().string() + linkRefused + "; it is kept as " +
             wlHL7DirectoryChangeHandler::keptAcknowledgementFolder().string()}));
    EXPECT_TRUE(log_->contains("' - refused folder", "ERROR"));
    EXPECT_TRUE(hasLineWith(
        *log_, {"OUTGOING MESSAGE (ORR^O02): Message Queue-", "cannot write '" + applicationAck.string() + "/ORR^O02_",
                "': refused folder " + applicationAck.string() + linkRefused}));
    EXPECT_TRUE(hasLineWith(
        *log_, {"OUTGOING MESSAGE (ORR^O02): Message Queue-", "not delivered; it stays in the HL7 outbox"}));

    // The site removes the links; the next start writes what is owed.
    fs::remove(acceptAckFolder());
    fs::remove(applicationAck);
    log_->clear();
    {
        wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
        ASSERT_TRUE(queue.start());
        const std::unique_ptr<wlHL7DirectoryChangeHandler> handler = handlerFor(queue);
        ASSERT_TRUE(waitUntil([&] { return fileNames(applicationAck).size() == 1; }));
        ASSERT_TRUE(queue.stop(platform::Infinite));
    }
    EXPECT_EQ(answersIn(acceptAckFolder()), std::vector<std::string>{"AA MSG001"});
    EXPECT_EQ(answersIn(applicationAck), std::vector<std::string>{"CA MSG001"});
    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// The facility's folder and its answer folders removed while the program
// runs are made again: both answers to a file dropped then reach the partner
// without a restart.
TEST_F(HL7FileIntake, AnswerFoldersRemovedWhileRunningAreMadeAgain) {
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watcher.addDirectory(inDir(), 0, handlerFor(queue));
    ASSERT_TRUE(watcher.start());
    fs::remove_all(outDir() / "LAB");

    dropFile(inDir() / "order.hl7", asFile(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()}))));
    ASSERT_TRUE(waitUntil([&] {
        return fileNames(acceptAckFolder()).size() == 1 && fileNames(applicationAckFolder("LAB")).size() == 1;
    }));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_EQ(answersIn(acceptAckFolder()), std::vector<std::string>{"AA MSG001"});
    EXPECT_EQ(answersIn(applicationAckFolder("LAB")), std::vector<std::string>{"CA MSG001"});
    for (const fs::path& made : {outDir() / "LAB", acceptAckFolder(), applicationAckFolder("LAB")}) {
        EXPECT_EQ(log_->countContaining("the folder " + made.string() + " was missing; it is made again", "WARN"), 1U)
            << made;
    }
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// The file systems a workspace may lie on, as a file's move and its answers
// meet them.
enum class FileSystem {
    NoReplaceRefused,  // NFS, bindfs: RENAME_NOREPLACE refused
    NumberedByName,    // sshfs, mergerfs: refused, and each name has its own inode number and one link
    WithoutHardLinks,  // refused, and no hard link either
};

class FileSystems : public HL7FileIntake, public testing::WithParamInterface<FileSystem> {
protected:
    testing_support::ScopedNoReplaceRefusal::Options refusal() const {
        testing_support::ScopedNoReplaceRefusal::Options options;
        if (GetParam() == FileSystem::WithoutHardLinks) {
            options.links = testing_support::ScopedNoReplaceRefusal::HardLinks::Refused;
        }
        return options;
    }
};

// Every file is taken, answered and moved as anywhere else: an HL7 file gets
// its acknowledgement and its application response, a plain-text order is
// stored, and both reach "done" once. No temporary name stays in the answer
// folders. Once the watcher starts again and later files arrive, nothing of
// the first ones is handed over, stored or answered again.
TEST_P(FileSystems, EveryFileIsAnsweredAndMovedOnce) {
    createDirectories(textDir());
    std::optional<testing_support::ScopedNamedInodes> namedInodes;
    if (GetParam() == FileSystem::NumberedByName) namedInodes.emplace(getWorkspaceDirectory());
    const testing_support::ScopedNoReplaceRefusal refusal(this->refusal());
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    {
        wlFileWatcher watcher;
        watch(watcher, false, queue);
        watch(watcher, true, queue);
        ASSERT_TRUE(watcher.start());
        dropFile(inDir() / "order.hl7", asFile(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()}))));
        dropFile(textDir() / "order.csv", CsvOrder);
        ASSERT_TRUE(waitUntilHandled(false, inDir() / "order.hl7"));
        ASSERT_TRUE(waitUntilHandled(true, textDir() / "order.csv"));
        ASSERT_TRUE(waitUntil([&] { return fileNames(applicationAckFolder("LAB")).size() == 1; }));
        watcher.stop();
    }
    {
        wlFileWatcher watcher;
        watch(watcher, false, queue);
        watch(watcher, true, queue);
        ASSERT_TRUE(watcher.start());
        dropFile(inDir() / "admit.hl7", asFile(orderMessage(makeHeader("MSG002", "ADT^A01"), {makeOrder()})));
        dropFile(textDir() / "later.csv", SecondCsvOrder);
        ASSERT_TRUE(waitUntilHandled(false, inDir() / "admit.hl7"));
        ASSERT_TRUE(waitUntilHandled(true, textDir() / "later.csv"));
        watcher.stop();
    }
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_GT(refusal.refusals(), 0);
    if (namedInodes) {
        EXPECT_GT(namedInodes->renumbered(), 0);
    }
    EXPECT_EQ(answersIn(acceptAckFolder()), (std::vector<std::string>{"AA MSG001", "AR MSG002"}));
    EXPECT_EQ(answersIn(applicationAckFolder("LAB")), std::vector<std::string>{"CA MSG001"});
    Rows steps = stepRows();
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (Rows{{"A100", "A100", "CT"}, {"ACC-CSV-1", "ACC-CSV-1", "CR"}, {"ACC-CSV-2", "ACC-CSV-2", "CR"}}));
    EXPECT_EQ(log_->countContaining("new message file detected: " + (inDir() / "order.hl7").string()), 1U);
    EXPECT_EQ(log_->countContaining("New message file: " + (textDir() / "order.csv").string()), 1U);
    EXPECT_EQ(namesIn(inDir()), (std::vector<std::string>{"done", "error"}));
    EXPECT_EQ(namesIn(textDir()), std::vector<std::string>{"done"});
    EXPECT_EQ(fileNames(inDir() / "done").size(), 1U);
    EXPECT_EQ(fileNames(inDir() / "error").size(), 1U);
    EXPECT_EQ(fileNames(textDir() / "done").size(), 2U);
    for (const fs::path& folder : {acceptAckFolder(), applicationAckFolder("LAB")}) {
        for (const std::string& name : fileNames(folder)) EXPECT_NE(name.front(), '.') << folder / name;
    }
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystems,
                         testing::Values(FileSystem::NoReplaceRefused, FileSystem::NumberedByName,
                                         FileSystem::WithoutHardLinks),
                         [](const testing::TestParamInfo<FileSystem>& info) {
                             switch (info.param) {
                                 case FileSystem::NoReplaceRefused:
                                     return std::string("NoReplaceRefused");
                                 case FileSystem::NumberedByName:
                                     return std::string("NumberedByName");
                                 case FileSystem::WithoutHardLinks:
                                     return std::string("WithoutHardLinks");
                             }
                             return std::string();
                         });

// A folder that refuses every rename: nothing moved there is lost, and the
// error lines name each file and the system's reason.
TEST_F(HL7FileIntake, WhereNoRenameIsAllowedTheErrorLinesNameTheFileAndWhy) {
    createDirectories(textDir());
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, true, queue);
    testing_support::ScopedNoReplaceRefusal::Options options;
    options.renameError = EACCES;
    std::optional<testing_support::ScopedNoReplaceRefusal> refusal;
    ASSERT_TRUE(watcher.start());
    // The partner's own rename goes through first.
    writeBytes(textDir() / ".order.csv", CsvOrder);
    refusal.emplace(std::move(options));
    ASSERT_EQ(::rename((textDir() / ".order.csv").c_str(), (textDir() / "order.csv").c_str()), 0);
    ASSERT_TRUE(waitUntilHandled(true, textDir() / "order.csv"));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));
    refusal.reset();

    EXPECT_EQ(stepRows(), (Rows{{"ACC-CSV-1", "ACC-CSV-1", "CR"}}));
    EXPECT_TRUE(fs::exists(textDir() / "order.csv"));
    EXPECT_TRUE(hasLineWith(*log_, {"Could not move message file: " + (textDir() / "order.csv").string(),
                                    "Permission denied"}));
    EXPECT_TRUE(hasLineWith(*log_, {"Message file " + (textDir() / "order.csv").string(),
                                    "could not be renamed to", "Permission denied"}));
}

// A partner that publishes a file as Maildir writers do: written under a
// hidden name, linked under its visible one, the hidden name removed a while
// later. The visible name is handled once, stored and moved; the hidden one
// stays the partner's. An operator who links a handled file back from "done"
// hands it over again.
class HardLinkPublishes : public HL7FileIntake, public testing::WithParamInterface<bool> {};

TEST_P(HardLinkPublishes, AreHandledAndAnOperatorsLinkFromDoneIsHandledAgain) {
    const bool text = GetParam();
    createDirectories(textDir());
    const fs::path folder = text ? textDir() : inDir();
    const std::string name = text ? "order.csv" : "order.hl7";
    const fs::path file = folder / name;
    const fs::path hidden = folder / ("." + name);
    const std::string handed = text ? "New message file: " + file.string() : "new message file detected: " + file.string();

    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, text, queue);
    ASSERT_TRUE(watcher.start());
    writeBytes(hidden, text ? CsvOrder : asFile(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    fs::create_hard_link(hidden, file);
    ASSERT_TRUE(waitUntilHandled(text, file));
    ASSERT_TRUE(waitUntil([&] { return fileNames(folder / "done").size() == 1; }));
    EXPECT_EQ(fileNames(folder), std::vector<std::string>{"." + name});
    EXPECT_EQ(readFile(hidden), readFile(folder / "done" / fileNames(folder / "done").front()));
    fs::remove(hidden);
    ASSERT_TRUE(waitUntil([&] { return stepRows().size() == 1; }));
    if (!text) {
        EXPECT_EQ(answersIn(acceptAckFolder()), std::vector<std::string>{"AA MSG001"});
    }

    fs::create_hard_link(folder / "done" / fileNames(folder / "done").front(), file);
    ASSERT_TRUE(waitUntil([&] { return log_->countContaining(handed) == 2 && fileNames(folder / "done").size() == 2; }));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));
    EXPECT_TRUE(fileNames(folder).empty());
    EXPECT_FALSE(log_->contains("before the service stopped"));
}

INSTANTIATE_TEST_SUITE_P(Folders, HardLinkPublishes, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("PlainText") : std::string("Hl7");
});

// A response written for a FILE facility is on disk, file and name, before
// the outbox lets its copy go: its file is synced under its temporary name
// while the outbox still holds the copy, and its folder once the file has its
// name there.
TEST_F(HL7FileIntake, AFileDeliveryIsOnDiskBeforeTheOutboxLetsItsCopyGo) {
    const fs::path outbox = getDataDirectory() / "hl7-outbox";
    const fs::path answers = applicationAckFolder("LAB");
    createDirectories(answers);
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, false, queue);
    ASSERT_TRUE(watcher.start());
    using Sync = testing_support::ScopedFsyncRecorder::Sync;
    std::vector<Sync> syncs;
    {
        const testing_support::ScopedFsyncRecorder recorder(answers, outbox);
        dropFile(inDir() / "order.hl7", asFile(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()}))));
        ASSERT_TRUE(waitUntil([&] { return fileNames(answers).size() == 1 && !hasOutboxEntry(outbox); }));
        syncs = recorder.syncs();
    }
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    const std::string name = fileNames(answers).at(0);
    ASSERT_EQ(syncs.size(), 2U);
    EXPECT_EQ(syncs[0].path, fs::canonical(answers) / ("." + name + ".tmp"));
    EXPECT_TRUE(hasOutboxEntry(syncs[0].watchedNames));
    EXPECT_EQ(syncs[1].path, fs::canonical(answers));
    EXPECT_EQ(syncs[1].names, std::vector<std::string>{name});
    EXPECT_TRUE(hasOutboxEntry(syncs[1].watchedNames));
}

enum class Target { FolderOutside, FileOutside, Dangling };

struct StatusLinkCase {
    const char* name;
    bool text;           // the import folder; else the FILE facility's inDir
    std::string status;  // the status folder that is a link, and where the file is due
    Target target;       // where the link points
    bool dropLink;       // the dropped entry is itself a link to the same place
};

class StatusFolderLinks : public HL7FileIntake, public testing::WithParamInterface<StatusLinkCase> {};

// Whoever may drop files into a watched folder may put a symbolic link in
// place of "done" or "error". Nothing goes through it: the link is left as it
// is, error lines name it (once when it is found, and in the line of each file
// that cannot be moved), and the file is set aside under a hidden name in its
// own folder. A shell script without a mapping is due in "error", a good order
// in "done".
TEST_P(StatusFolderLinks, AreNeverFollowed) {
    const StatusLinkCase& c = GetParam();
    testing_support::TempDir outside;
    const fs::path folder = c.text ? textDir() : inDir();
    createDirectories(folder);
    const fs::path link = folder / c.status;
    const fs::path target = outside / (c.target == Target::FileOutside ? "file" : "folder");
    if (c.target == Target::FolderOutside) fs::create_directory(target);
    if (c.target == Target::FileOutside) writeFile(target, "outside");
    fs::create_symlink(target, link);
    const std::map<std::string, std::string> before = tree(outside.path());

    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, c.text, queue);
    ASSERT_TRUE(watcher.start());
    // The first scan hands the link over at once. Its line is awaited for a
    // few seconds, not the whole patience: a link that is followed (or not
    // handed over) fails the case in seconds instead of by the time-out.
    const std::string found = std::string(c.text ? "Refused " : "<> INCOMING MESSAGE: refused ") + "status folder " +
                              link.string() + ": it is a symbolic link, which is not followed; it is left as it is";
    ASSERT_TRUE(waitForText(*log_, "ERROR", found, std::chrono::seconds(10)));

    const bool done = c.status == "done";
    const std::string name = c.text ? (done ? "order.csv" : "evil.sh") : (done ? "order.hl7" : "admit.hl7");
    const std::string content =
        c.text ? (done ? CsvOrder : "#!/bin/sh\necho owned\n")
               : asFile(orderMessage(makeHeader("MSG001", done ? "ORM^O01" : "ADT^A01"), {makeOrder()}));
    const fs::path file = folder / name;
    if (c.dropLink) {
        fs::create_symlink(target, file);
    } else {
        dropFile(file, content);
    }
    ASSERT_TRUE(waitUntilHandled(c.text, file));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_TRUE(log_->hasLine("ERROR", found));
    EXPECT_EQ(log_->countContaining(found), 1U);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    const std::string refused = "the status folder is a symbolic link, which is not followed";
    if (c.text) {
        EXPECT_TRUE(log_->hasLine(
            "ERROR", "Could not move message file: " + file.string() + " to: " + link.string() + " - " + refused));
    } else {
        EXPECT_TRUE(hasLineWith(
            *log_, {"INCOMING MESSAGE: could not move HL7 file: '" + file.string() + "' to: '" + link.string() + "/",
                    "' - " + refused}));
    }

    // The folder holds the link and the file under its hidden stamped name.
    const std::string stem = name.substr(0, name.rfind('.'));
    const std::string extension = name.substr(name.rfind('.'));
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != link) others.push_back(entry.path());
    }
    ASSERT_EQ(others.size(), 1U);
    const std::string hidden = others[0].filename().string();
    EXPECT_EQ(hidden.rfind("." + stem + "_", 0), 0U) << hidden;
    EXPECT_EQ(hidden.substr(hidden.size() - extension.size()), extension) << hidden;
    if (c.dropLink) {
        EXPECT_EQ(fs::read_symlink(others[0]), target);
    } else {
        EXPECT_EQ(readFile(others[0]), content);
    }
    EXPECT_TRUE(hasLineWith(*log_, {file.string() + " was renamed to '" + others[0].string() + "' in its folder"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFolderLinks,
    testing::Values(StatusLinkCase{"TextDoneToAFolderOutside", true, "done", Target::FolderOutside, false},
                    StatusLinkCase{"TextDoneToAFileOutside", true, "done", Target::FileOutside, false},
                    StatusLinkCase{"TextDoneDangling", true, "done", Target::Dangling, false},
                    StatusLinkCase{"TextErrorToAFolderOutside", true, "error", Target::FolderOutside, false},
                    StatusLinkCase{"TextErrorToAFileOutside", true, "error", Target::FileOutside, false},
                    StatusLinkCase{"TextErrorDangling", true, "error", Target::Dangling, false},
                    StatusLinkCase{"TextRefusedLinkIntoItsOwnTarget", true, "error", Target::FolderOutside, true},
                    StatusLinkCase{"Hl7DoneToAFolderOutside", false, "done", Target::FolderOutside, false},
                    StatusLinkCase{"Hl7DoneToAFileOutside", false, "done", Target::FileOutside, false},
                    StatusLinkCase{"Hl7DoneDangling", false, "done", Target::Dangling, false},
                    StatusLinkCase{"Hl7ErrorToAFolderOutside", false, "error", Target::FolderOutside, false},
                    StatusLinkCase{"Hl7ErrorToAFileOutside", false, "error", Target::FileOutside, false},
                    StatusLinkCase{"Hl7ErrorDangling", false, "error", Target::Dangling, false},
                    StatusLinkCase{"Hl7RefusedLinkIntoItsOwnTarget", false, "error", Target::FolderOutside, true}),
    [](const testing::TestParamInfo<StatusLinkCase>& info) { return info.param.name; });

enum class Replacement { RemovedAndMadeAgain, RenamedAwayAndMadeAgain, ReplacedByALinkToAFolder };

struct ReplacedFolderCase {
    const char* name;
    bool text;  // the import folder; else the FILE facility's inDir
    Replacement replacement;
};

class ReplacedFolders : public HL7FileIntake, public testing::WithParamInterface<ReplacedFolderCase> {};

// The watched folder is replaced while the program runs. The path is followed:
// a warning says so once, the folder the path names then is watched (one info
// line) and scanned, so an order dropped in the gap is handled, and so is one
// dropped afterwards, each once. Nothing is taken out of a renamed-away
// folder.
TEST_P(ReplacedFolders, AreWatchedAgain) {
    const ReplacedFolderCase& c = GetParam();
    const fs::path folder = c.text ? textDir() : inDir();
    createDirectories(folder);
    testing_support::TempDir outside;
    const fs::path away = folder.parent_path() / "away";
    const std::string extension = c.text ? ".csv" : ".hl7";
    const auto order = [&](const char* controlId) {
        return c.text ? CsvOrder : asFile(orderMessage(makeHeader(controlId), {makeOrder()}));
    };

    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, c.text, queue);
    ASSERT_TRUE(watcher.start());
    const fs::path before = folder / ("before" + extension);
    dropFile(before, order("MSG001"));
    ASSERT_TRUE(waitUntilHandled(c.text, before));

    const std::string gone = "The watched folder " + folder.string() +
                             " is gone or replaced; files dropped there wait until it is a folder again";
    switch (c.replacement) {
        case Replacement::RemovedAndMadeAgain:
            fs::remove_all(folder);
            ASSERT_TRUE(waitForText(*log_, "WARN", gone));
            createDirectories(folder);
            break;
        case Replacement::RenamedAwayAndMadeAgain:
            fs::rename(folder, away);
            createDirectories(folder);
            // A change in the renamed-away folder hands nothing over.
            dropFile(away / ("old" + extension), order("MSG002"));
            break;
        case Replacement::ReplacedByALinkToAFolder:
            fs::remove_all(folder);
            fs::create_symlink(outside.path(), folder);
            break;
    }
    const fs::path gap = folder / ("gap" + extension);
    dropFile(gap, order("MSG003"));
    const std::string again = "Watching " + folder.string() + " again";
    ASSERT_TRUE(waitForText(*log_, "INFO", again));
    const fs::path after = folder / ("after" + extension);
    dropFile(after, order("MSG004"));
    ASSERT_TRUE(waitUntilHandled(c.text, gap));
    ASSERT_TRUE(waitUntilHandled(c.text, after));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_EQ(log_->countContaining(gone, "WARN"), 1U);
    EXPECT_EQ(log_->countContaining(again, "INFO"), 1U);
    const std::string found = c.text ? "New message file: " : "INCOMING MESSAGE: new message file detected: ";
    for (const fs::path& file : {gap, after}) {
        EXPECT_EQ(log_->countContaining(found + file.string()), 1U) << file;
    }
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0U);
    const std::vector<std::string> done = fileNames(folder / "done");
    ASSERT_EQ(done.size(), 2U);
    EXPECT_EQ(done[0].rfind("after_", 0), 0U) << done[0];
    EXPECT_EQ(done[1].rfind("gap_", 0), 0U) << done[1];
    if (c.replacement == Replacement::RenamedAwayAndMadeAgain) {
        EXPECT_EQ(fileNames(away), std::vector<std::string>{"old" + extension});
        EXPECT_EQ(readFile(away / ("old" + extension)), order("MSG002"));
        const std::vector<std::string> doneBefore = fileNames(away / "done");
        ASSERT_EQ(doneBefore.size(), 1U);
        EXPECT_EQ(doneBefore[0].rfind("before_", 0), 0U) << doneBefore[0];
        EXPECT_FALSE(fs::exists(away / "error"));
    }
    if (c.replacement == Replacement::ReplacedByALinkToAFolder) {
        EXPECT_TRUE(fs::is_symlink(folder));
        EXPECT_EQ(fileNames(outside / "done"), done);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedFolders,
    testing::Values(ReplacedFolderCase{"TextRemovedAndMadeAgain", true, Replacement::RemovedAndMadeAgain},
                    ReplacedFolderCase{"TextRenamedAwayAndMadeAgain", true, Replacement::RenamedAwayAndMadeAgain},
                    ReplacedFolderCase{"TextReplacedByALinkToAFolder", true, Replacement::ReplacedByALinkToAFolder},
                    ReplacedFolderCase{"Hl7RemovedAndMadeAgain", false, Replacement::RemovedAndMadeAgain},
                    ReplacedFolderCase{"Hl7RenamedAwayAndMadeAgain", false, Replacement::RenamedAwayAndMadeAgain},
                    ReplacedFolderCase{"Hl7ReplacedByALinkToAFolder", false, Replacement::ReplacedByALinkToAFolder}),
    [](const testing::TestParamInfo<ReplacedFolderCase>& info) { return info.param.name; });

class FoldersRenamedWhileHandled : public HL7FileIntake, public testing::WithParamInterface<bool> {};

// The watched folder is renamed away while one of its files is being handled,
// and renamed back later. The plain-text handler is held while it waits for
// worklist.db's write lock, which another connection holds; the HL7 file
// handler, which writes nothing to worklist.db, where the queue has stored
// the message. The file goes into the done/ of the folder it was found in,
// wherever that is by then, so it comes back with the folder and is handed
// over once; its order is stored once, and no line says it is no longer in
// its folder.
TEST_P(FoldersRenamedWhileHandled, HandTheirFileOverOnce) {
    const bool text = GetParam();
    const fs::path folder = text ? textDir() : inDir();
    createDirectories(folder);
    const fs::path away = folder.parent_path() / "away";
    const std::string extension = text ? ".csv" : ".hl7";

    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    platform::Event inside{platform::Event::Reset::Manual};
    platform::Event release{platform::Event::Reset::Manual};
    queue.setSyncHook([&](wlHL7MessageQueue::SyncPoint point, const std::string& controlId) {
        if (point != wlHL7MessageQueue::SyncPoint::Stored || controlId != "MSG001") return;
        inside.set();
        release.wait(PatienceMs);
    });
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, text, queue);
    ASSERT_TRUE(watcher.start());

    database_test::RawDatabase holder(getDatabaseFile());
    if (text) holder.exec("BEGIN EXCLUSIVE;");
    const fs::path file = folder / ("order" + extension);
    dropFile(file, text ? CsvOrder : asFile(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    if (text) {
        ASSERT_TRUE(waitForText(*log_, "INFO", "New message file: " + file.string()));
    } else {
        ASSERT_TRUE(inside.wait(PatienceMs));
    }
    fs::rename(folder, away);
    if (text) {
        holder.exec("COMMIT;");
    } else {
        release.set();
    }
    ASSERT_TRUE(waitUntilHandled(text, file));

    const std::string gone = "The watched folder " + folder.string() +
                             " is gone or replaced; files dropped there wait until it is a folder again";
    ASSERT_TRUE(waitForText(*log_, "WARN", gone));
    fs::rename(away, folder);
    ASSERT_TRUE(waitForText(*log_, "INFO", "Watching " + folder.string() + " again"));
    // Handed over after whatever the scan of the folder found.
    const fs::path next = folder / ("next" + extension);
    dropFile(next, text ? SecondCsvOrder : asFile(orderMessage(makeHeader("MSG002"), {makeOrder("NW", "A200")})));
    ASSERT_TRUE(waitUntilHandled(text, next));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    const std::string found = text ? "New message file: " : "INCOMING MESSAGE: new message file detected: ";
    EXPECT_EQ(log_->countContaining(found + file.string()), 1U);
    EXPECT_FALSE(log_->contains("no longer in its folder"));
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0U);
    EXPECT_TRUE(fileNames(folder).empty());
    const std::vector<std::string> done = fileNames(folder / "done");
    ASSERT_EQ(done.size(), 2U);
    EXPECT_EQ(done[0].rfind("next_", 0), 0U) << done[0];
    EXPECT_EQ(done[1].rfind("order_", 0), 0U) << done[1];
    EXPECT_EQ(stepRows(), text ? (Rows{{"ACC-CSV-1", "ACC-CSV-1", "CR"}, {"ACC-CSV-2", "ACC-CSV-2", "CR"}})
                               : (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
    if (!text) {
        // Queued and acknowledged once.
        EXPECT_EQ(log_->countContaining("<MSG001> INCOMING MESSAGE: message accepted"), 1U);
        EXPECT_EQ(fileNames(acceptAckFolder()).size(), 2U);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, FoldersRenamedWhileHandled, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Text" : "Hl7"; });

class UnlistableFolders : public HL7FileIntake, public testing::WithParamInterface<bool> {};

// A drop folder the program may not list (mode 0333, with the watcher's
// thread held to the permission bits as a service account is) while a file
// is dropped into it: one warning names the folder and the system's reason.
// Once the folder can be read again, the file that waited and a new one are
// each handed over once.
TEST_P(UnlistableFolders, AreNamedAndServedOnceTheyCanBeListed) {
    const bool text = GetParam();
    const fs::path folder = text ? textDir() : inDir();
    createDirectories(folder);
    const testing_support::ScopedFileRightsEnforced rights;
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, text, queue);
    ASSERT_TRUE(watcher.start());

    const std::string extension = text ? ".csv" : ".hl7";
    ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
    const fs::path waiting = folder / ("waiting" + extension);
    dropFile(waiting, text ? CsvOrder : asFile(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    const std::string warning = "The folder " + folder.string() +
                                " cannot be listed: Permission denied; files dropped there wait until it can be";
    ASSERT_TRUE(waitUntil([&] { return log_->hasLine("WARN", warning); }));
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    ASSERT_TRUE(waitUntilHandled(text, waiting));
    const fs::path next = folder / ("next" + extension);
    dropFile(next, text ? SecondCsvOrder : asFile(orderMessage(makeHeader("MSG002"), {makeOrder("NW", "A200")})));
    ASSERT_TRUE(waitUntilHandled(text, next));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    EXPECT_EQ(log_->countContaining(warning), 1U);
    const std::string found = text ? "New message file: " : "INCOMING MESSAGE: new message file detected: ";
    for (const fs::path& file : {waiting, next}) {
        EXPECT_EQ(log_->countContaining(found + file.string()), 1U) << file;
    }
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0U);
    EXPECT_EQ(fileNames(folder / "done").size(), 2U);
    EXPECT_EQ(stepRows(), text ? (Rows{{"ACC-CSV-1", "ACC-CSV-1", "CR"}, {"ACC-CSV-2", "ACC-CSV-2", "CR"}})
                               : (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
    if (!text) {
        std::vector<std::string> acks;
        for (const std::string& name : fileNames(acceptAckFolder())) {
            const std::string ack = readFile(acceptAckFolder() / name);
            acks.push_back(fieldOf(ack, "MSA", 1) + " " + fieldOf(ack, "MSA", 2));
        }
        std::sort(acks.begin(), acks.end());
        EXPECT_EQ(acks, (std::vector<std::string>{"AA MSG001", "AA MSG002"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, UnlistableFolders, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Text" : "Hl7"; });

// A stop requested while HL7 files and order files wait past their delay
// hands none of them over: nothing of them is stored or acknowledged, and
// they stay in their folders. At the next start each is handed over once
// and accepted (AA). They are made to wait past their delay by the file of a
// third folder, whose handler holds the watcher: it is dropped last, so the
// others are scheduled before it, and it is due before them.
TEST_F(HL7FileIntake, AStopRequestedWhileFilesWaitPastTheirDelayHandsNoneOver) {
    constexpr std::chrono::milliseconds Delay{300};
    const fs::path gate = getWorkspaceDirectory() / "gate";
    createDirectories(textDir());
    createDirectories(gate);
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    platform::Event inside{platform::Event::Reset::Manual};
    platform::Event release{platform::Event::Reset::Manual};
    file_intake_test::HandlerCalls held;
    auto hold = [&](const fs::path&) {
        inside.set();
        release.wait(PatienceMs);
    };
    wlFileWatcher watcher;
    watcher.addDirectory(inDir(), Delay.count(), handlerFor(queue));
    watcher.addDirectory(textDir(), Delay.count(), std::make_unique<PlainTextChangeHandler>(factory_, 4096));
    watcher.addDirectory(gate, 0, std::make_unique<file_intake_test::RecordingHandler>(held, hold));
    ASSERT_TRUE(watcher.start());

    const std::vector<fs::path> files = {inDir() / "first.hl7", inDir() / "second.hl7", textDir() / "first.csv",
                                         textDir() / "second.csv"};
    dropFile(files[0], asFile(orderMessage(makeHeader("MSG001"), {makeOrder()})));
    dropFile(files[1], asFile(orderMessage(makeHeader("MSG002"), {makeOrder("NW", "A200")})));
    dropFile(files[2], CsvOrder);
    dropFile(files[3], SecondCsvOrder);
    dropFile(gate / "gate.txt", "gate");
    ASSERT_TRUE(inside.wait(PatienceMs));
    // Every file above was scheduled before the gate's was handed over: a
    // whole delay later all of them are due.
    std::this_thread::sleep_for(Delay);
    watcher.requestStop();
    release.set();
    ASSERT_TRUE(held.waitFor(1));
    watcher.stop();

    EXPECT_FALSE(log_->contains("new message file detected"));
    EXPECT_FALSE(log_->contains("New message file"));
    EXPECT_EQ(fileNames(inDir()), (std::vector<std::string>{"first.hl7", "second.hl7"}));
    EXPECT_EQ(fileNames(textDir()), (std::vector<std::string>{"first.csv", "second.csv"}));
    EXPECT_TRUE(fileNames(acceptAckFolder()).empty());
    EXPECT_EQ(count("hl7_msh"), 0);
    EXPECT_TRUE(stepRows().empty());

    // The next start.
    wlFileWatcher next;
    watch(next, false, queue);
    watch(next, true, queue);
    ASSERT_TRUE(next.start());
    for (const fs::path& file : files) ASSERT_TRUE(waitUntilHandled(file.extension() == ".csv", file)) << file;
    next.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    for (const fs::path& file : files) {
        const std::string found =
            file.extension() == ".csv" ? "New message file: " : "INCOMING MESSAGE: new message file detected: ";
        EXPECT_EQ(log_->countContaining(found + file.string()), 1U) << file;
    }
    std::vector<std::string> acks;
    for (const std::string& name : fileNames(acceptAckFolder())) {
        const std::string ack = readFile(acceptAckFolder() / name);
        acks.push_back(fieldOf(ack, "MSA", 1) + " " + fieldOf(ack, "MSA", 2));
    }
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks, (std::vector<std::string>{"AA MSG001", "AA MSG002"}));
    Rows steps = stepRows();
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (Rows{{"A100", "A100", "CT"},
                           {"A200", "A200", "CT"},
                           {"ACC-CSV-1", "ACC-CSV-1", "CR"},
                           {"ACC-CSV-2", "ACC-CSV-2", "CR"}}));
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0U);
}

class UnreadableFiles : public HL7FileIntake, public testing::WithParamInterface<bool> {};

// A file the program may not read (mode 0000, with the watcher's thread held
// to the permission bits as a service account is) is refused once: one error
// line, moved to "error" unread, and not seen again when the folder changes
// for the next file.
TEST_P(UnreadableFiles, AreRefusedOnce) {
    const bool text = GetParam();
    const fs::path folder = text ? textDir() : inDir();
    createDirectories(folder);
    const testing_support::ScopedFileRightsEnforced rights;
    wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    ASSERT_TRUE(queue.start());
    wlFileWatcher watcher;
    watch(watcher, text, queue);
    ASSERT_TRUE(watcher.start());

    const std::string extension = text ? ".csv" : ".hl7";
    const std::string order = text ? CsvOrder : asFile(orderMessage(makeHeader("SECRET"), {makeOrder()}));
    const fs::path locked = folder / ("locked" + extension);
    const fs::path hidden = folder / (".locked" + extension);
    writeFile(hidden, order);
    fs::permissions(hidden, fs::perms::none);
    fs::rename(hidden, locked);
    ASSERT_TRUE(waitUntilHandled(text, locked));
    const fs::path next = folder / ("next" + extension);
    dropFile(next, text ? CsvOrder : asFile(orderMessage(makeHeader("MSG002"), {makeOrder()})));
    ASSERT_TRUE(waitUntilHandled(text, next));
    watcher.stop();
    ASSERT_TRUE(queue.stop(platform::Infinite));

    const std::string refusal = "efused message file " + locked.string() + ": it cannot be opened: Permission denied";
    EXPECT_TRUE(log_->hasLine("ERROR", text ? "R" + refusal : "<> INCOMING MESSAGE: r" + refusal));
    EXPECT_EQ(log_->countContaining(locked.string(), "ERROR"), 1U);
    EXPECT_FALSE(log_->contains("Failed to open message file"));
    EXPECT_FALSE(log_->contains("SECRET"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(locked)));
    std::vector<fs::path> refused;
    for (const auto& entry : fs::directory_iterator(folder / "error")) refused.push_back(entry.path());
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].filename().string().rfind("locked_", 0), 0U);
    EXPECT_EQ(fs::status(refused[0]).permissions(), fs::perms::none);
}

INSTANTIATE_TEST_SUITE_P(Folders, UnreadableFiles, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Text" : "Hl7"; });

}  // namespace
