// The HL7 server module: start order, the supported message types, an order
// from an independent MLLP client through to worklist.db and its response,
// stop order with the backlog left in the inbox, a port in use.
#include "MllpSend.h"
#include "QueueTestSupport.h"

#include "database/DatasourceFixture.h"
#include "database/wlDatasourceSqlite.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "intake/hl7/wlHL7Server.h"

#include "support/OflogCapture.h"
#include "support/TcpPort.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace queue_test;

class ServerModuleTest : public QueueTest {
protected:
    // The module's receiver settings: the process's, on 127.0.0.1 and port
    // (0: a free one).
    static HL7ReceiverSettings receiverSettings(int port = 0) {
        HL7ReceiverSettings settings = HL7ReceiverSettings::fromProcess();
        settings.port = port;
        settings.bindAddress = "127.0.0.1";
        return settings;
    }

    std::unique_ptr<wlHL7Server> makeModule(wlProviderFactory& factory, int port = 0) {
        return std::make_unique<wlHL7Server>(factory, inboxFolder(), HL7DeliverySettings::fromProcess(),
                                             receiverSettings(port));
    }
    std::unique_ptr<wlHL7Server> makeModule() { return makeModule(factory_); }

    // The index of the first line holding text, or -1.
    long lineIndex(const std::string& text) const {
        const auto lines = log_->lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }

    // How many lines of that level read text.
    std::size_t lineCount(const std::string& level, const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : log_->lines()) count += line.level == level && line.text == text ? 1 : 0;
        return count;
    }

    // True when the texts were logged in this order.
    bool loggedInOrder(const std::vector<std::string>& texts) const {
        long previous = -1;
        for (const std::string& text : texts) {
            const long index = lineIndex(text);
            if (index <= previous) {
                ADD_FAILURE() << "not logged, or out of order: " << text;
                return false;
            }
            previous = index;
        }
        return true;
    }

    static std::string orderText(const std::string& controlId, const std::string& accession) {
        return wantingResponse(orderMessage(makeHeader(controlId), {makeOrder("NW", accession)})).toString();
    }
};

TEST(HL7ServerModule, SupportsExactlyTheFourOrderAndPatientTypes) {
    const struct {
        const char* type;
        bool supported;
    } cases[] = {{"ORM^O01", true},  {"OMG^O19", true},         {"ADT^A08", true},
                 {"ADT^A40", true},  {"ADT^A01", false},        {"ORR^O02", false},
                 {"ACK", false},     {"ACK^O01", false},        {"ORM", false},
                 {"orm^o01", false}, {"ORM^O01^ORM_O01", true}, {"ADT^A40^ADT_A39", true}};
    for (const auto& c : cases) {
        HL7Message message;
        ASSERT_TRUE(
            message.parse(std::string("MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||") + c.type + "|1|P|2.3.1\rPID|1\r")
                .good());
        EXPECT_EQ(wlHL7Server::isSupportedMessageType(message), c.supported) << c.type;
    }
}

// Stop before the start returns at once and posts nothing; the start needs
// init first.
TEST_F(ServerModuleTest, StopBeforeStartAndStartBeforeInit) {
    auto module = makeModule();
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_FALSE(module->waitForThreadStartup());
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to start HL7 server"));
    EXPECT_EQ(module->receiver(), nullptr);
    EXPECT_TRUE(module->init());
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_FALSE(log_->contains("Stopping HL7 server"));
    EXPECT_FALSE(module->messageQueue().addIncoming(
        orderMessage(makeHeader(), {makeOrder()})));  // no queue worker before the start
}

// The main road, with Debian's python3-hl7 client as the sender: the queue
// starts before the receiver, the order is acknowledged AA once stored, its
// job and bookkeeping rows are written and its ORR^O02 reaches the partner;
// the receiver stops before the queue; a second stop only returns.
TEST_F(ServerModuleTest, AnOrderTravelsFromTheSenderToTheDatabaseAndBack) {
    if (::access("/usr/bin/mllp_send", X_OK) != 0) GTEST_SKIP() << "python3-hl7 is not installed";
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());
    EXPECT_TRUE(
        loggedInOrder({"Starting HL7 server ...", "HL7 server thread starting ...", "Start HL7 message queue ...",
                       "HL7 message queue started", "Start HL7 network module ...", "HL7 network module started",
                       "waitForThreadStartup() returned 1", "HL7 server started"}));

    testing_support::TempDir folder;
    const std::string output =
        mllpSend(module->receiver()->GetPort(), {orderText("M1", "A100")}, folder.path().string());
    // mllp_send prints the answer block as received.
    ASSERT_GE(output.size(), 4U);
    const std::string ack = output.substr(1, output.find('\x1c') - 1);
    EXPECT_EQ(fieldOf(ack, "MSA", 1), "AA") << ack;
    EXPECT_EQ(fieldOf(ack, "MSA", 2), "M1");

    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(fieldOf(arrived[0], "MSH", 9), "ORR^O02");
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "M1");
    EXPECT_EQ(fieldOf(arrived[0], "ORC", 1), "OK");
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(orderRows(), (Rows{{"A100", "NW", "OK"}}));
    EXPECT_EQ(count("hl7_msh"), 1);

    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_TRUE(loggedInOrder({"Stopping HL7 server ...", "Received stop signal. Stopping HL7 server ...",
                               "Stopping HL7 network module ...", "HL7 network module stopped",
                               "Stopping HL7 message queue ...", "HL7 message queue stopped", "HL7 server stopped"}));
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_EQ(lineCount("DEBUG", "Stopping HL7 server ..."), 1U);
    EXPECT_EQ(lineCount("INFO", "HL7 server stopped"), 1U);
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
}

struct CharacterSetCase {
    const char* name;
    std::string msh18;
    std::string patientName;  // PID-5 as sent
    std::string ack;          // MSA-1
    std::string stored;       // the patient's name_dicom; "" for no patient
    std::string warning;      // the one warning; "" for none
};

// MSH-18 decides how a message's text is read; without it the code page of
// the configuration (1251 here: FC is ь, E9 й) applies as before, and so with
// a name that is not known, which is said once. Bytes that are not valid in
// the named set are refused with AE before anything is stored: so is an
// escape sequence of a set MSH-18 does not name, and an ESC where no named
// set has escape sequences. The sender is Debian's python3-hl7 client, which
// sends the bytes as they are.
TEST_F(ServerModuleTest, Msh18DecidesHowTheTextIsRead) {
    if (::access("/usr/bin/mllp_send", X_OK) != 0) GTEST_SKIP() << "python3-hl7 is not installed";
    const CharacterSetCase cases[] = {
        {"Utf8", "UNICODE UTF-8", "M\xC3\xBCller^Ren\xC3\xA9", "AA", "M\xC3\xBCller^Ren\xC3\xA9", ""},
        {"Latin1", "8859/1", "M\xFCller^Ren\xE9", "AA", "M\xC3\xBCller^Ren\xC3\xA9", ""},
        {"NoName", "", "M\xFCller^Ren\xE9", "AA", "M\xD1\x8Cller^Ren\xD0\xB9", ""},
        {"UnknownName", "LATIN-1", "M\xFCller^Ren\xE9", "AA", "M\xD1\x8Cller^Ren\xD0\xB9",
         "<UnknownName> INCOMING MESSAGE (ORM^O01): MSH-18 names the character set 'LATIN-1', which is not known "
         "here; the message is read in code page 1251"},
        {"InvalidInTheNamedSet", "UNICODE UTF-8", "M\xFCller^Ren\xE9", "AE", "",
         "<InvalidInTheNamedSet> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('UNICODE "
         "UTF-8')"},
        // ESC $ B, JIS X 0208 3B33 4544 (山田), ESC ( B.
        {"KanjiUnderIsoIr87", "~ISO IR87", "\x1B$B;3ED\x1B(B^Tarou", "AA", "\xE5\xB1\xB1\xE7\x94\xB0^Tarou", ""},
        // Other sets' designations, 3021 (0!) in each: JIS X 0212 (ESC $ ( D),
        // GB 2312 (ESC $ A), katakana (ESC ( I), KS C 5601 (ESC $ ( C), ISO
        // 8859-1 into G2 (ESC . A) with its single shift (ESC N); and a bare
        // ESC where no set has escape sequences.
        {"SupplementaryUnderIsoIr87", "~ISO IR87", "\x1B$(D0!\x1B(B^Tarou", "AE", "",
         "<SupplementaryUnderIsoIr87> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('~ISO "
         "IR87')"},
        {"ChineseUnderIsoIr87", "~ISO IR87", "\x1B$A0!\x1B(B^Tarou", "AE", "",
         "<ChineseUnderIsoIr87> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('~ISO IR87')"},
        {"KatakanaUnderIsoIr14", "ISO IR14", "\x1B(I1\x1B(B^Tarou", "AE", "",
         "<KatakanaUnderIsoIr14> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('ISO IR14')"},
        {"SupplementaryUnderIsoIr14", "ISO IR14", "\x1B$(D0!\x1B(B^Tarou", "AE", "",
         "<SupplementaryUnderIsoIr14> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('ISO "
         "IR14')"},
        {"KoreanUnderIsoIr159", "~ISO IR87~ISO IR159", "\x1B$(C0!\x1B(B^Tarou", "AE", "",
         "<KoreanUnderIsoIr159> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('~ISO IR87~ISO "
         "IR159')"},
        {"ChineseUnderIsoIr159", "ISO IR159", "\x1B$A0!\x1B(B^Tarou", "AE", "",
         "<ChineseUnderIsoIr159> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('ISO IR159')"},
        {"Latin1UnderIsoIr159", "~ISO IR87~ISO IR159", "Doe^Ren\x1B.A\x1BNi", "AE", "",
         "<Latin1UnderIsoIr159> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('~ISO IR87~ISO "
         "IR159')"},
        {"EscapeUnderAscii", "ASCII", "Doe\x1B(I1^John", "AE", "",
         "<EscapeUnderAscii> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('ASCII')"},
        {"EscapeUnderLatin1", "8859/1", "M\xFCller\x1B^Ren\xE9", "AE", "",
         "<EscapeUnderLatin1> INCOMING MESSAGE: message rejected: invalid characters for MSH-18 ('8859/1')"},
    };
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}}, "", R"(<Mapping codePage="1251"/>)");
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());
    testing_support::TempDir folder;
    int number = 0;
    std::size_t answered = 0;
    for (const CharacterSetCase& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        const std::string patientId = "P" + std::to_string(++number);
        HL7Message message =
            wantingResponse(orderMessage(makeHeader(c.name), {makeOrder("NW", "A" + std::to_string(number))}));
        (void)message.findSegment("MSH", 0)->setFieldValue(12, "2.5");
        (void)message.findSegment("MSH", 0)->setFieldValue(18, c.msh18);
        (void)message.findSegment("PID", 0)->setFieldValue(3, patientId);
        (void)message.findSegment("PID", 0)->setFieldValue(5, c.patientName);

        const std::string output =
            mllpSend(module->receiver()->GetPort(), {message.toString()}, folder.path().string());
        const std::string ack = output.substr(1, output.find('\x1c') - 1);
        EXPECT_EQ(fieldOf(ack, "MSA", 1), c.ack) << ack;
        if (c.ack == "AE") {
            EXPECT_EQ(fieldOf(ack, "MSA", 3), "invalid characters for MSH-18");
            for (const std::string& name : fileNames(inboxFolder())) {
                EXPECT_EQ(readFile(inboxFolder() / name).find(c.name), std::string::npos) << name;
            }
        } else {
            // The response goes out once the order is stored.
            ASSERT_EQ(partner.waitForMessages(++answered).size(), answered);
        }
        EXPECT_EQ(
            raw_->value("SELECT ifnull(max(name_dicom), '') FROM patients WHERE patient_id = '" + patientId + "'"),
            c.stored);
        std::vector<std::string> warnings;
        for (const auto& line : log_->lines()) {
            if (line.level == "WARN") warnings.push_back(line.text);
        }
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
    EXPECT_TRUE(module->stop(platform::Infinite));
}

class LineFeedInAField : public ServerModuleTest, public testing::WithParamInterface<RawByteCase> {};

// A raw line feed inside a field leaves a text the parser refuses ("bad field
// separator"): the line after it is the rest of that field, whatever it looks
// like, and taken for a segment or dropped as a short line it would cut the
// order. The header can be read (up to its CR, also when the line feed
// stands inside it), so the sender gets an HL7 acknowledgement, AE naming the
// message, and not a lower-layer NAK, which an MLLP sender answers by sending
// the same message for ever, holding back every order behind it. The answer
// carries no raw line feed of its own. Nothing of the order is stored, and a
// good order after it on the same connection is answered AA and stored. The
// sender is Debian's python3-hl7 client.
TEST_P(LineFeedInAField, IsAnsweredAEAndTheNextOrderIsTaken) {
    if (::access("/usr/bin/mllp_send", X_OK) != 0) GTEST_SKIP() << "python3-hl7 is not installed";
    const RawByteCase& c = GetParam();
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());

    const std::string bad = orderTextWith("BAD1", c);
    ASSERT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1);

    testing_support::TempDir folder;
    const std::string output =
        mllpSend(module->receiver()->GetPort(), {bad, orderText("GOOD1", "A100")}, folder.path().string());
    // mllp_send prints each answer block as received, followed by a line feed.
    std::vector<std::string> answers;
    for (std::size_t start = 0, end; (end = output.find("\x1c\r\n", start)) != std::string::npos; start = end + 3) {
        answers.push_back(output.substr(start + 1, end - start - 1));
    }
    ASSERT_EQ(answers.size(), 2U) << output;
    EXPECT_EQ(answers[0].find('\n'), std::string::npos) << answers[0];
    EXPECT_EQ(fieldOf(answers[0], "MSH", 9), "ACK^O01") << answers[0];
    EXPECT_EQ(fieldOf(answers[0], "MSA", 1), "AE") << answers[0];
    EXPECT_EQ(fieldOf(answers[0], "MSA", 2), "BAD1");
    EXPECT_EQ(fieldOf(answers[0], "MSA", 3), c.refusal);
    EXPECT_EQ(fieldOf(answers[1], "MSA", 1), "AA") << answers[1];
    EXPECT_EQ(fieldOf(answers[1], "MSA", 2), "GOOD1");
    EXPECT_TRUE(log_->hasLine("WARN", "<BAD1> INCOMING MESSAGE: can't handle message from 127.0.0.1: " + c.refusal));

    // The good order's response goes out once it is stored.
    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "GOOD1");
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_EQ(raw_->value("SELECT group_concat(message_controle_id) FROM hl7_msh"), "GOOD1");
    EXPECT_EQ(raw_->value("SELECT count(*) FROM patients"), "1");
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
    EXPECT_TRUE(fileNames(inboxFolder() / "failed").empty());
}

INSTANTIATE_TEST_SUITE_P(Fields, LineFeedInAField, testing::ValuesIn(lineFeedCases()),
                         [](const testing::TestParamInfo<RawByteCase>& info) { return std::string(info.param.name); });

// Where a block end byte (0x1C) is written into an order, and how its field
// is stored; a row that writes none ("" for "") checks the block's own end.
struct EndByteCase {
    RawByteCase where;   // "<FS>" stands for the byte
    std::string query;   // reads the stored field
    std::string stored;  // what it reads
    // Every segment but the last ends with LF; the last keeps its CR, before
    // the block's end byte.
    bool lineFeedSegments = false;
};

void PrintTo(const EndByteCase& c, std::ostream* os) {
    *os << c.where.name;
}

class EndByteInAField : public ServerModuleTest, public testing::WithParamInterface<EndByteCase> {};

// A block end byte inside a field is a byte of the data: the block ends at
// the one its final CR follows, so the order is taken whole and stored with
// the byte as its hex escape \X1C\, as the same text in a file is; a good
// order after it on the same connection is answered AA. So is an order whose
// segments end with LF, with a CR before the block's end byte. The sender is
// the suite's own MLLP client (mllp_send splits its input at every 0x1C).
TEST_P(EndByteInAField, IsStoredWholeWithItsEscape) {
    const EndByteCase& c = GetParam();
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());

    std::string order = orderTextWith("FS1", c.where);
    if (c.lineFeedSegments) std::replace(order.begin(), order.end() - 1, '\r', '\n');
    MllpClient client(module->receiver()->GetPort());
    const std::string answer = client.exchange(order);
    EXPECT_EQ(fieldOf(answer, "MSA", 1), "AA") << answer;
    EXPECT_EQ(fieldOf(answer, "MSA", 2), "FS1");
    // Its response goes out once it is stored (the good order after it is of
    // the same patient, whose name it stores again).
    ASSERT_EQ(partner.waitForMessages(1).size(), 1U);
    EXPECT_EQ(raw_->value(c.query), c.stored);
    const std::string next = client.exchange(orderText("GOOD1", "A100"));
    EXPECT_EQ(fieldOf(next, "MSA", 1), "AA") << next;
    EXPECT_EQ(fieldOf(next, "MSA", 2), "GOOD1");

    const std::vector<std::string> arrived = partner.waitForMessages(2);
    ASSERT_EQ(arrived.size(), 2U);
    for (const std::string& response : arrived) EXPECT_EQ(fieldOf(response, "ORC", 1), "OK") << response;
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_EQ(stepRows(), (Rows{{"A666", "A666", "CT"}, {"A100", "A100", "CT"}}));
    EXPECT_FALSE(log_->contains("final delimiter <CR> missing"));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, EndByteInAField,
    testing::Values(EndByteCase{{"InObr4", "CT head", "Chest<FS>PA"},
                                "SELECT description FROM requested_procedures ORDER BY p_id LIMIT 1",
                                "Chest\\X1C\\PA"},
                    // It used to end the message before PV1, ORC and OBR.
                    EndByteCase{{"InPid5", "DOE^JOHN^^JR^DR", "DOE<FS>X^JOHN"},
                                "SELECT name_dicom FROM patients ORDER BY p_id LIMIT 1",
                                "DOE\\X1C\\X^JOHN"},
                    EndByteCase{{"AfterTheCrOfAnOrderOfLfSegments", "", ""},
                                "SELECT description FROM requested_procedures ORDER BY p_id LIMIT 1",
                                "CT head",
                                true}),
    [](const testing::TestParamInfo<EndByteCase>& info) { return std::string(info.param.where.name); });

// An EB CR inside a field ends the block there, as MLLP defines: the order
// is taken cut, and its rest, dropped up to the next block, is named by one
// ERROR line with its length and the sender, so that the cut order can be
// found. A good order after it on the same connection is answered AA.
TEST_F(ServerModuleTest, TheRestOfAnOrderCutByAnEndByteBeforeACarriageReturnIsNamed) {
    const testing_support::ScopedOflogCapture network(hl7netLogger);
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());

    const std::string cut = orderTextWith("CUT1", RawByteCase{"InPid5", "DOE^JOHN^^JR^DR", "DOE<FS>\rX^JOHN"});
    // From X^JOHN through the block's own EB CR.
    const std::size_t rest = cut.size() - cut.find("X^JOHN") + 2;
    MllpClient client(module->receiver()->GetPort());
    // The block and its rest go in one write.
    const std::string answer = client.exchange(cut);
    EXPECT_EQ(fieldOf(answer, "MSA", 2), "CUT1") << answer;
    const std::string next = client.exchange(orderText("GOOD1", "A100"));
    EXPECT_EQ(fieldOf(next, "MSA", 1), "AA") << next;
    EXPECT_EQ(fieldOf(next, "MSA", 2), "GOOD1");
    const std::string line = "missing <SB> delimiter in received data  - ignore data (" + std::to_string(rest) +
                             " bytes from 127.0.0.1:" + std::to_string(client.localPort()) + ")";
    EXPECT_EQ(network.count("ERROR", line), 1U) << line;
    EXPECT_EQ(network.countContaining("missing <SB>"), 1U);
    EXPECT_TRUE(module->stop(platform::Infinite));
}

// A stop that does not finish in time posts the quit request once; a later
// stop waits again. The receiver stops first, so nothing is accepted any
// more; the queue finishes the message it handles and leaves the one behind
// it in the inbox, which the next start handles.
TEST_F(ServerModuleTest, TheStopLeavesTheBacklogInTheInbox) {
    BlockingFactory blocking;
    ASSERT_TRUE(blocking.factory.updateDatabaseSchema().good());
    {
        auto module = makeModule(blocking.factory);
        ASSERT_TRUE(module->init());
        ASSERT_TRUE(module->waitForThreadStartup());
        MllpClient client(module->receiver()->GetPort());
        EXPECT_EQ(fieldOf(client.exchange(orderText("MSG001", "A100")), "MSA", 1), "AA");
        ASSERT_TRUE(blocking.entered.wait(PatienceMs));
        // Accepted while the queue is busy: it waits in the inbox.
        EXPECT_EQ(fieldOf(client.exchange(orderText("MSG002", "A200")), "MSA", 1), "AA");

        EXPECT_FALSE(module->stop(0));
        EXPECT_TRUE(log_->hasLine("DEBUG", "Server not stopped (yet)"));
        // The receiver is stopped while the queue is still busy.
        ASSERT_TRUE(log_->waitForLine("INFO", "HL7 network module stopped", PatienceMs));
        EXPECT_FALSE(module->receiver()->IsRunning());
        blocking.release.set();
        EXPECT_TRUE(module->stop(platform::Infinite));
        EXPECT_EQ(lineCount("DEBUG", "Stopping HL7 server ..."), 1U);
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_TRUE(log_->contains("<MSG002> INCOMING MESSAGE (ORM^O01): Message Queue-", "INFO"));
    EXPECT_EQ(fileNames(inboxFolder()), (std::vector<std::string>{"00000000000000000002.hl7"}));

    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());
    // The worker takes the inbox up after its start; a message leaves the
    // inbox once its job is committed.
    EXPECT_TRUE(testing_support::waitUntil([&] { return fileNames(inboxFolder()).empty(); },
                                           std::chrono::milliseconds(PatienceMs)));
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}, {"A200", "A200", "CT"}}));
}

// Another program holds worklist.db's write lock (BEGIN IMMEDIATE) while an
// accepted order waits for it: the stop ends the worker's wait at once (with
// the program's busy policy it would last about 52 s, past the 30 s the
// module gives the queue), the order stays in the inbox, unanswered, for the
// next start, and nothing of the stop is an error.
class ServerModuleLockStop : public ServerModuleTest, public testing::WithParamInterface<database_test::LockStopRow> {};

TEST_P(ServerModuleLockStop, AStopEndsTheWaitForALockAnotherProgramHolds) {
    const Database::SqliteBusyPolicy busy = GetParam().busy;
    server_test::TestFactory policyFactory([&busy](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
        return std::make_unique<Database::wlDatasourceSqlite>(name, getDatabaseFile(), busy);
    });
    ASSERT_TRUE(policyFactory.updateDatabaseSchema().good());
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    database_test::RawDatabase holder(getDatabaseFile());
    holder.exec("BEGIN IMMEDIATE;");
    {
        auto module = makeModule(policyFactory);
        ASSERT_TRUE(module->init());
        ASSERT_TRUE(module->waitForThreadStartup());
        MllpClient client(module->receiver()->GetPort());
        EXPECT_EQ(fieldOf(client.exchange(orderText("MSG001", "A100")), "MSA", 1), "AA");
        const std::string waiting =
            "<HL7 message queue>: The database is locked by another connection; waiting up to " +
            std::to_string(busy.busyTimeout.count()) + " ms";
        ASSERT_TRUE(log_->waitForLine("DEBUG", waiting, PatienceMs));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(module->stop(platform::Infinite));
        // At once; the bound only keeps a loaded machine from failing it.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    }
    for (const auto& line : log_->lines()) EXPECT_NE(line.level, "ERROR") << line.text;
    EXPECT_EQ(lineCount("INFO", "HL7 message queue stopped"), 1U);
    EXPECT_TRUE(
        log_->contains("the database cannot store the incoming messages now (database is locked); the queue stops, "
                       "and 1 message(s) wait in the HL7 inbox for the next start",
                       "WARN"));
    EXPECT_EQ(fileNames(inboxFolder()), (std::vector<std::string>{"00000000000000000001.hl7"}));

    holder.exec("ROLLBACK;");
    auto module = makeModule();
    ASSERT_TRUE(module->init());
    ASSERT_TRUE(module->waitForThreadStartup());
    // Its answer goes out once it is stored.
    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "MSG001");
    EXPECT_EQ(fieldOf(arrived[0], "ORC", 1), "OK");
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
}

INSTANTIATE_TEST_SUITE_P(BusyPolicies, ServerModuleLockStop, testing::ValuesIn(database_test::lockStopRows),
                         database_test::lockStopRowName);

// The HL7 port in use: the module still starts, says why the network failed,
// and its queue still takes messages and sends responses.
TEST_F(ServerModuleTest, APortInUseLeavesTheQueueWorking) {
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    auto module = makeModule(factory_, port);
    ASSERT_TRUE(module->init());
    EXPECT_TRUE(module->waitForThreadStartup());
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to start network server: Socket error (port " + std::to_string(port) +
                                           " on 127.0.0.1: Address already in use)"));
    EXPECT_TRUE(loggedInOrder({"HL7 message queue started", "Failed to start HL7 network module",
                               "waitForThreadStartup() returned 1", "HL7 server started"}));

    EXPECT_TRUE(module->messageQueue().addIncoming(
        wantingResponse(orderMessage(makeHeader("FILE1"), {makeOrder("NW", "A300")}))));
    EXPECT_EQ(partner.waitForMessages(1).size(), 1U);  // its response went out
    EXPECT_TRUE(module->stop(platform::Infinite));
    EXPECT_FALSE(log_->contains("Stopping HL7 network module"));
    EXPECT_EQ(stepRows(), (Rows{{"A300", "A300", "CT"}}));
    ::close(taken);
}

}  // namespace
