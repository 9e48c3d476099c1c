// The HL7 file handler with the default mapping's acknowledgement codes, real
// folders and a queue of the test.

#include "intake/files/wlHL7DirectoryChangeHandler.h"

#include "../hl7/HL7AnswerTestSupport.h"
#include "FileIntakeTestSupport.h"

#include "platform/Clock.h"
#include "support/FileText.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace answer_test;
using file_intake_test::writeBytes;

const std::string Stamp = "20240502_140307250";

// One order message, lines ended by LF as the watcher delivers a file written
// with CR LF.
std::string orderText(const std::string& sender, const std::string& type, const std::string& controlId) {
    return "MSH|^~\\&|RIS|" + sender + "|WL|RAD|20240305083000||" + type + "|" + controlId +
           "|P|2.3.1\nPID|1||P1||Doe^Jane\nORC|NW|O1\nOBR|1|O1||CT^Chest\n";
}

// The order text with a raw line feed inside PID-5 ("Doe<LF>X^Jane").
std::string lineFeedInPid5(std::string text) {
    return text.insert(text.find("||Doe^") + 5, "\nX");
}

// The acknowledgement files of a folder: name -> message.
struct AckFile {
    std::string name;
    HL7Message message;
};

std::vector<AckFile> ackFiles(const fs::path& folder) {
    std::vector<AckFile> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        AckFile file{entry.path().filename().string(), HL7Message()};
        EXPECT_TRUE(file.message.parse(testing_support::readFile(entry.path())).good());
        files.push_back(std::move(file));
    }
    return files;
}

class HL7FileHandler : public AnswerTest {
protected:
    HL7FileHandler() {
        fs::create_directories(inDir_);
        fs::create_directories(lab_->getAcceptAckDirectory());
    }

    std::unique_ptr<wlHL7DirectoryChangeHandler> handler(std::vector<const Config::HL7Facility*> facilities) {
        return std::make_unique<wlHL7DirectoryChangeHandler>(
            [this](const HL7Message& message) {
                taken_.push_back(message.getControlID());
                return queueTakes_;
            },
            context(std::move(facilities)));
    }

    // Drops the file and hands it to the handler as the watcher would.
    void handle(wlHL7DirectoryChangeHandler& handler, const std::string& name, const std::string& text) {
        writeBytes(inDir_ / name, text);
        file_intake_test::handOver(handler, inDir_ / name, text);
    }

    std::string where(const std::string& name) const {
        if (fs::exists(inDir_ / name)) return "stays";
        const std::string dot = name.find('.') == std::string::npos ? "" : name.substr(name.rfind('.'));
        const std::string stamped = name.substr(0, name.size() - dot.size()) + "_" + Stamp + dot;
        if (fs::exists(inDir_ / "done" / stamped)) return "done";
        if (fs::exists(inDir_ / "error" / stamped)) return "error";
        return "lost";
    }

    platform::ScopedClock clock_{[] { return testing_support::localTime(2024, 5, 2, 14, 3, 7, 250); }};
    testing_support::TempDir dir_;
    fs::path inDir_ = dir_ / "lab-in";
    std::unique_ptr<Config::HL7Facility> lab_ =
        std::make_unique<Config::HL7Facility>("LAB", "LABAPP", FacilityType::FILE, inDir_, dir_ / "out", "", 0,
                                              AckType::ALWAYS, AckType::ALWAYS, MPPSNotificationType::NO);
    std::unique_ptr<Config::HL7Facility> ris_ = makeFacility("RIS", "RISAPP");
    bool queueTakes_ = true;
    std::vector<std::string> taken_;
};

struct OutcomeCase {
    const char* name;
    std::string text;
    bool queueTakes;
    std::string ackCode;  // MSA-1 of the one acknowledgement file; "" for none
    std::string ackText;  // its MSA-3
    std::string moved;    // "done", "error" or "stays"
    std::string logLevel;
    std::string logLine;
};

class HL7FileOutcomes : public HL7FileHandler, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(HL7FileOutcomes, AcknowledgeAndMove) {
    const OutcomeCase& c = GetParam();
    queueTakes_ = c.queueTakes;
    auto made = handler({lab_.get()});
    handle(*made, "msg.hl7", c.text);

    EXPECT_EQ(where("msg.hl7"), c.moved);
    const std::vector<AckFile> acks = ackFiles(lab_->getAcceptAckDirectory());
    if (c.ackCode.empty()) {
        EXPECT_TRUE(acks.empty());
    } else {
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].name, "ACK_" + field(acks[0].message, "MSH", 10) + "_" + c.ackCode + ".hl7");
        EXPECT_EQ(field(acks[0].message, "MSA", 1), c.ackCode);
        EXPECT_EQ(field(acks[0].message, "MSA", 3), c.ackText);
    }
    std::string line = c.logLine;
    if (const auto at = line.find("{file}"); at != std::string::npos) {
        line.replace(at, 6, (inDir_ / "msg.hl7").string());
    }
    EXPECT_TRUE(log_->hasLine(c.logLevel, line)) << line;
    EXPECT_EQ(taken_.size(), c.moved == "error" ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HL7FileOutcomes,
    testing::Values(
        OutcomeCase{"Accepted", orderText("HOSP", "ORM^O01", "CTRL1"), true, "AA", "Success", "done", "INFO",
                    "<CTRL1> INCOMING MESSAGE: message accepted"},
        OutcomeCase{"NotHL7", "hello\nworld\n", true, "", "", "error", "ERROR",
                    "<> INCOMING MESSAGE: failed to load message file: message format not supported"},
        // A text the parser refuses keeps its header: it is answered as over a
        // connection, and nothing of it is queued.
        OutcomeCase{"LineFeedInAField", lineFeedInPid5(orderText("HOSP", "ORM^O01", "CTRL5")), true, "AE",
                    "bad field separator", "error", "ERROR",
                    "<CTRL5> INCOMING MESSAGE: failed to load message file: bad field separator"},
        OutcomeCase{"NulByte", orderText("HOSP", "ORM^O01", "CTRL6") + std::string(1, '\0'), true, "AE",
                    "invalid HL7 message", "error", "ERROR",
                    "<CTRL6> INCOMING MESSAGE: failed to load message file: invalid HL7 message"},
        OutcomeCase{"UnsupportedType", orderText("HOSP", "ADT^A01", "CTRL2"), true, "AR", "message type not supported",
                    "error", "WARN", "<CTRL2> INCOMING MESSAGE: message rejected: message type not supported"},
        OutcomeCase{"EmptyControlId", orderText("HOSP", "OMG^O19", ""), true, "AR",
                    "message controle ID is invalid (MSH-10)", "error", "WARN",
                    "<> INCOMING MESSAGE: MSH-10 (message controle ID) is invalid, this field is required "},
        OutcomeCase{"TypeBeforeControlId", orderText("HOSP", "ORR^O02", ""), true, "AR", "message type not supported",
                    "error", "WARN", "<> INCOMING MESSAGE: message rejected: message type not supported"},
        // Latin-1's ü (FC) where MSH-18 says UTF-8.
        OutcomeCase{"InvalidCharactersForMsh18",
                    "MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A08|CTRL4|P|2.5||||||UNICODE UTF-8\n"
                    "PID|1||P1||M\xFCller^Jane\n",
                    true, "AE", "invalid characters for MSH-18", "error", "WARN",
                    "<CTRL4> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('UNICODE UTF-8')"},
        OutcomeCase{"QueueDoesNotTakeIt", orderText("HOSP", "ADT^A08", "CTRL3"), false, "AE",
                    "failed to handle HL7 message (internal error)", "stays", "ERROR",
                    "<CTRL3> INCOMING MESSAGE: failed to handle HL7 message (internal error); the message file " +
                        std::string() + "{file} stays in its folder until the next start"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// Only the accepted message reaches the queue; a file the queue did not take
// is not handed over again until it changes.
TEST_F(HL7FileHandler, AFileTheQueueDidNotTakeWaitsForTheNextStart) {
    queueTakes_ = false;
    auto made = handler({lab_.get()});
    handle(*made, "msg.hl7", orderText("HOSP", "ORM^O01", "CTRL1"));
    file_intake_test::handOver(*made, inDir_ / "msg.hl7", orderText("HOSP", "ORM^O01", "CTRL1"));
    EXPECT_EQ(taken_, std::vector<std::string>{"CTRL1"});
    EXPECT_EQ(where("msg.hl7"), "stays");

    queueTakes_ = true;
    handle(*made, "msg.hl7", orderText("HOSP", "ORM^O01", "CTRL1") + "NTE|1||again\n");
    EXPECT_EQ(taken_, (std::vector<std::string>{"CTRL1", "CTRL1"}));
    EXPECT_EQ(where("msg.hl7"), "done");
}

// With several facilities the FILE one is found by MSH-3 or MSH-4 against its
// name and appName; a sender that names none is rejected, acknowledged in the
// folder of the facility remembered from the file before, with its own
// control ID in the log.
TEST_F(HL7FileHandler, SeveralFacilitiesAreMatchedByName) {
    auto made = handler({ris_.get(), lab_.get()});
    handle(*made, "first.hl7", orderText("LABAPP", "ORM^O01", "CTRL1"));
    EXPECT_EQ(where("first.hl7"), "done");
    handle(*made, "second.hl7", orderText("OTHER", "ORM^O01", "CTRL2"));
    EXPECT_EQ(where("second.hl7"), "error");
    EXPECT_TRUE(
        log_->hasLine("INFO", "<> INCOMING MESSAGE: new message file detected: " + (inDir_ / "second.hl7").string()));
    EXPECT_TRUE(log_->hasLine("WARN", "<CTRL2> INCOMING MESSAGE: message rejected: no FILE facility configured"));

    std::vector<std::string> codes;
    for (const AckFile& ack : ackFiles(lab_->getAcceptAckDirectory())) codes.push_back(field(ack.message, "MSA", 1));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"AA", "AR"}));
    EXPECT_EQ(taken_, std::vector<std::string>{"CTRL1"});
}

// A facility that matches by name but is not of type FILE is passed over; the
// one facility of another type is none; without a facility no acknowledgement
// can be written.
TEST_F(HL7FileHandler, WithoutAFileFacilityNothingIsAcknowledged) {
    for (const auto& facilities : {std::vector<const Config::HL7Facility*>{ris_.get()},
                                   std::vector<const Config::HL7Facility*>{ris_.get(), lab_.get()}}) {
        auto made = handler(facilities);
        handle(*made, "msg.hl7", orderText("RISAPP", "ORM^O01", "CTRL1"));
        EXPECT_EQ(where("msg.hl7"), "error");
        fs::remove_all(inDir_ / "error");
    }
    EXPECT_TRUE(ackFiles(lab_->getAcceptAckDirectory()).empty());
    EXPECT_TRUE(taken_.empty());
}

// With the one FILE facility, every file is taken as its own, whatever the
// sender says; a missing acknowledgement folder is made again (a warning) and
// the acknowledgement written.
TEST_F(HL7FileHandler, OneFileFacilityTakesEveryFile) {
    fs::remove_all(lab_->getAcceptAckDirectory());
    auto made = handler({lab_.get()});
    handle(*made, "msg", orderText("ANYONE", "ADT^A40", "CTRL1"));
    EXPECT_EQ(where("msg"), "done");
    EXPECT_TRUE(log_->hasLine("WARN", "<CTRL1> INCOMING MESSAGE: the folder " + lab_->getAcceptAckDirectory().string() +
                                          " was missing; it is made again"));
    const std::vector<AckFile> acks = ackFiles(lab_->getAcceptAckDirectory());
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(field(acks[0].message, "MSA", 1), "AA");
    EXPECT_FALSE(log_->contains("", "ERROR"));
    EXPECT_EQ(taken_, std::vector<std::string>{"CTRL1"});
}

// Where a link is put, since the handler was made, on the way to the accept
// acknowledgement folder.
struct LinkCase {
    const char* name;
    std::string linked;  // the folder replaced by a link to the same place outside, relative to dir_
    std::string why;     // why the error gives; "{start}": where outDir led at the start
};

class HL7FileAckLinks : public HL7FileHandler, public testing::WithParamInterface<LinkCase> {
protected:
    // The acknowledgement files of the folder, by MSA-2 (the control ID they
    // answer).
    static std::vector<std::string> answered(const fs::path& folder) {
        std::vector<std::string> ids;
        for (const AckFile& ack : ackFiles(folder)) ids.push_back(field(ack.message, "MSA", 2));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// No acknowledgement is written through a link made since the start: an
// error names the refused folder and why, the acknowledgement is kept (the
// file is still handled), and once the link is gone it is written, after the
// next file's own, into the folder made again.
TEST_P(HL7FileAckLinks, AnAcknowledgementIsNeverWrittenThroughALinkAndIsKept) {
    const LinkCase& c = GetParam();
    auto made = handler({lab_.get()});
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / c.linked);
    fs::remove_all(dir_ / c.linked);
    fs::create_symlink(outside / c.linked, dir_ / c.linked);

    handle(*made, "first.hl7", orderText("HOSP", "ORM^O01", "CTRL1"));
    EXPECT_EQ(where("first.hl7"), "done");
    EXPECT_TRUE(fs::is_empty(outside / c.linked));
    std::string why = c.why;
    if (const auto at = why.find("{start}"); at != std::string::npos) why.replace(at, 7, (dir_ / "out").string());
    const fs::path kept = wlHL7DirectoryChangeHandler::keptAcknowledgementFolder();
    EXPECT_TRUE(log_->contains("<CTRL1> INCOMING MESSAGE: could not write acknowledgement file '" +
                                   lab_->getAcceptAckDirectory().string() + "/ACK_MSG",
                               "ERROR"));
    EXPECT_TRUE(log_->contains("_AA.hl7' - refused folder " + (dir_ / c.linked).string() + ": " + why +
                                   "; it is kept as " + (kept / "00000000000000000001.hl7").string(),
                               "ERROR"));
    EXPECT_TRUE(fs::exists(kept / "00000000000000000001.hl7"));

    fs::remove(dir_ / c.linked);
    // The configured folder is the site's to make again; the program makes
    // its own below it.
    if (c.linked == "out") fs::create_directory(dir_ / c.linked);
    handle(*made, "second.hl7", orderText("HOSP", "ORM^O01", "CTRL2"));
    EXPECT_TRUE(fs::is_empty(outside / c.linked));
    EXPECT_EQ(answered(lab_->getAcceptAckDirectory()), (std::vector<std::string>{"CTRL1", "CTRL2"}));
    EXPECT_TRUE(log_->contains("<CTRL1> INCOMING MESSAGE: wrote the kept acknowledgement file '" +
                                   lab_->getAcceptAckDirectory().string() + "/ACK_MSG",
                               "INFO"));
    EXPECT_FALSE(fs::exists(kept / "00000000000000000001.hl7"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HL7FileAckLinks,
    testing::Values(LinkCase{"TheAnswerFolder", "out/LAB/accept acknowledgement",
                             "it is a symbolic link, which is not followed"},
                    LinkCase{"TheFacilityFolder", "out/LAB", "it is a symbolic link, which is not followed"},
                    LinkCase{"TheConfiguredOutDir", "out",
                             "its path passes through a symbolic link made since the start, when it led to {start}"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// What a run kept is written when the next handler is made (the next start),
// into the folder of the facility it answers; one that names no FILE facility
// is set aside.
TEST_F(HL7FileHandler, KeptAcknowledgementsAreWrittenAtTheNextStart) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    {
        auto made = handler({lab_.get()});
        fs::remove_all(lab_->getAcceptAckDirectory());
        fs::create_symlink(outside, lab_->getAcceptAckDirectory());
        handle(*made, "first.hl7", orderText("HOSP", "ORM^O01", "CTRL1"));
        handle(*made, "second.hl7", orderText("HOSP", "ADT^A01", "CTRL2"));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(lab_->getAcceptAckDirectory());
    log_->clear();

    auto next = handler({lab_.get()});
    EXPECT_TRUE(log_->hasLine("INFO", "<> INCOMING MESSAGE: 2 acknowledgement(s) kept in " +
                                          wlHL7DirectoryChangeHandler::keptAcknowledgementFolder().string() +
                                          " are written first"));
    std::vector<std::string> codes;
    for (const AckFile& ack : ackFiles(lab_->getAcceptAckDirectory())) {
        codes.push_back(field(ack.message, "MSA", 2) + " " + field(ack.message, "MSA", 1));
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"CTRL1 AA", "CTRL2 AR"}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(log_->contains("", "ERROR"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(wlHL7DirectoryChangeHandler::keptAcknowledgementFolder())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"failed"});
}

// What a file is, and the line that says what became of it; every line of
// the file names its own message or none.
struct OwnIdCase {
    const char* name;
    std::string text;  // handed to parse; empty: refused unread with refusal
    FileRefusal refusal;
    std::string controlId;  // the file's own MSH-10, "" for none
    std::string level;
    std::string line;  // "{file}" stands for the file's path
};

FileRefusal refusalFor(FileRefusal::Reason reason, const std::string& error = "") {
    FileRefusal refusal;
    refusal.reason = reason;
    refusal.error = error;
    if (reason == FileRefusal::Reason::TooLarge) {
        refusal.size = 5000000;
        refusal.limit = 4194304;
    }
    return refusal;
}

class HL7FileLogLines : public HL7FileHandler, public testing::WithParamInterface<OwnIdCase> {};

// A file handled after one whose control ID was PREV: none of its lines
// carries PREV, each carries the file's own control ID or "<>" where the
// message has none yet (before its text is parsed, refused unread, without
// MSH-10).
TEST_P(HL7FileLogLines, NameTheirOwnMessage) {
    const OwnIdCase& c = GetParam();
    auto made = handler({ris_.get(), lab_.get()});
    handle(*made, "first.hl7", orderText("LABAPP", "ORM^O01", "PREV"));
    ASSERT_EQ(where("first.hl7"), "done");
    log_->clear();

    const fs::path file = inDir_ / "msg.hl7";
    if (c.text.empty()) {
        writeBytes(file, "MSH|^~\\&|RIS|LABAPP|WL|RAD|20240305083000||ORM^O01|SECRET|P|2.3.1\n");
        file_intake_test::refuseAt(*made, file, c.refusal);
    } else {
        handle(*made, "msg.hl7", c.text);
    }

    EXPECT_EQ(where("msg.hl7"), c.controlId == "CTRL4" ? "done" : "error");
    std::string line = c.line;
    if (const auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, file.string());
    EXPECT_TRUE(log_->hasLine(c.level, line)) << line;
    const std::vector<testing_support::MemoryLog::Line> lines = log_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, "<> INCOMING MESSAGE: new message file detected: " + file.string());
    EXPECT_FALSE(log_->contains("SECRET"));
    // The acknowledgement's own lines ("OUTGOING MESSAGE") name the message
    // they answer.
    const std::string own = "<" + c.controlId + "> ";
    for (const auto& logged : lines) {
        const bool named = logged.text.rfind(own, 0) == 0 || logged.text.rfind("<> ", 0) == 0;
        EXPECT_TRUE(named) << logged.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HL7FileLogLines,
    testing::Values(
        OwnIdCase{"UnsupportedType", orderText("LABAPP", "ADT^A01", "CTRL2"), FileRefusal{}, "CTRL2", "WARN",
                  "<CTRL2> INCOMING MESSAGE: message rejected: message type not supported"},
        OwnIdCase{"NoFileFacility", orderText("OTHER", "ORM^O01", "CTRL3"), FileRefusal{}, "CTRL3", "WARN",
                  "<CTRL3> INCOMING MESSAGE: message rejected: no FILE facility configured"},
        OwnIdCase{"Accepted", orderText("LABAPP", "ORM^O01", "CTRL4"), FileRefusal{}, "CTRL4", "INFO",
                  "<CTRL4> INCOMING MESSAGE: message accepted"},
        OwnIdCase{"EmptyControlId", orderText("LABAPP", "ORM^O01", ""), FileRefusal{}, "", "WARN",
                  "<> INCOMING MESSAGE: MSH-10 (message controle ID) is invalid, this field is required "},
        OwnIdCase{"NotHL7", "hello\nworld\n", FileRefusal{}, "", "ERROR",
                  "<> INCOMING MESSAGE: failed to load message file: message format not supported"},
        OwnIdCase{"LineFeedInAField", lineFeedInPid5(orderText("LABAPP", "ORM^O01", "CTRL5")), FileRefusal{}, "CTRL5",
                  "ERROR", "<CTRL5> INCOMING MESSAGE: failed to load message file: bad field separator"},
        OwnIdCase{"TooLarge", "", refusalFor(FileRefusal::Reason::TooLarge), "", "ERROR",
                  "<> INCOMING MESSAGE: refused message file {file}: its size of 5000000 bytes exceeds the limit of "
                  "4194304 bytes"},
        OwnIdCase{"Unreadable", "", refusalFor(FileRefusal::Reason::Unreadable, "Permission denied"), "", "ERROR",
                  "<> INCOMING MESSAGE: refused message file {file}: it cannot be opened: Permission denied"}),
    [](const testing::TestParamInfo<OwnIdCase>& info) { return info.param.name; });

}  // namespace
