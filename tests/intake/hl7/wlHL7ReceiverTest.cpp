// The HL7 receiver over real TCP on 127.0.0.1: the facility check, the
// message checks and their acknowledgements, acceptance only once the queue
// has stored the message, the peer address in the log, and the allowed hosts.
#include "MllpSend.h"
#include "QueueTestSupport.h"

#include "config/HL7Facility.h"
#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/hl7/wlHL7Receiver.h"

#include "support/OflogCapture.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace queue_test;

// The text of a test order (MSH-15 "AL"), with header fields changed.
std::string orderText(const Header& header, const std::string& acceptAck = "AL") {
    HL7Message message = orderMessage(header, {makeOrder()});
    (void)message.findSegment("MSH", 0)->setFieldValue(15, acceptAck);
    return message.toString();
}

class ReceiverTest : public QueueTest {
protected:
    ~ReceiverTest() override {
        if (receiver_) receiver_->stop(platform::Infinite);
    }

    // The receiver's settings: the process's, on 127.0.0.1 and a free port.
    static HL7ReceiverSettings settings() {
        HL7ReceiverSettings settings = HL7ReceiverSettings::fromProcess();
        settings.port = 0;
        settings.bindAddress = "127.0.0.1";
        return settings;
    }

    // Starts the queue (unless told not to) and the receiver.
    void start(HL7ReceiverSettings receiverSettings = settings(), bool withQueue = true) {
        queue_ = std::make_unique<wlHL7MessageQueue>(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
        if (withQueue) {
            ASSERT_TRUE(queue_->start());
        }
        receiver_ = std::make_unique<wlHL7Receiver>(queue_.get(), std::move(receiverSettings));
        ASSERT_TRUE(receiver_->start());
        ASSERT_NE(receiver_->GetPort(), 0);
    }

    int port() const { return receiver_->GetPort(); }

    // Sends one message on a new connection and returns the answer's data.
    std::string exchange(const std::string& text) {
        MllpClient client(port());
        return client.exchange(text);
    }

    // Declared before the receiver, which points to it.
    std::unique_ptr<wlHL7MessageQueue> queue_;
    std::unique_ptr<wlHL7Receiver> receiver_;
};

// ---------------------------------------------------------------------------
// The acknowledgement table, row by row.

struct AckCase {
    const char* name;
    Header header;
    std::vector<FacilitySetting> facilities;  // configuration.xml's
    bool noFacilities;                        // the receiver knows none
    bool queueRuns;
    std::string msa1;
    std::string msa3;
    std::string logLevel;
    std::string logText;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class Acknowledgement : public ReceiverTest, public testing::WithParamInterface<AckCase> {};

TEST_P(Acknowledgement, FollowsTheTable) {
    const AckCase& c = GetParam();
    configure(c.facilities);
    HL7ReceiverSettings receiverSettings = settings();
    if (c.noFacilities) receiverSettings.answers.facilities.clear();
    start(receiverSettings, c.queueRuns);

    const std::string ack = exchange(orderText(c.header));
    EXPECT_EQ(fieldOf(ack, "MSH", 9), "ACK^" + c.header.type.substr(4)) << ack;
    EXPECT_EQ(fieldOf(ack, "MSA", 1), c.msa1) << ack;
    EXPECT_EQ(fieldOf(ack, "MSA", 2), c.header.controlId) << ack;
    EXPECT_EQ(fieldOf(ack, "MSA", 3), c.msa3) << ack;
    EXPECT_TRUE(log_->hasLine(c.logLevel, c.logText)) << c.logLevel << " " << c.logText;
    if (c.msa1 != "AA") {
        // Refused: nothing stored, so nothing will be handled.
        EXPECT_TRUE(fileNames(inboxFolder()).empty());
        EXPECT_FALSE(log_->contains("message accepted"));
    }
}

const FacilitySetting tcpFacility{"RIS", "RISAPP", "TCPIP", 1};
const FacilitySetting fileFacility{"RIS", "RISAPP", "FILE", 1};

INSTANTIATE_TEST_SUITE_P(
    Receiver, Acknowledgement,
    testing::Values(
        // The one TCPIP facility takes any sender.
        AckCase{"Accepted",
                makeHeader("MSG001", "ORM^O01", "20240305083000", "OTHER", "ELSEWHERE"),
                {tcpFacility},
                false,
                true,
                "AA",
                "Success",
                "INFO",
                "<MSG001> INCOMING MESSAGE: message accepted"},
        AckCase{"EmptyControlId",
                makeHeader(""),
                {tcpFacility},
                false,
                true,
                "AR",
                "message controle ID is invalid (MSH-10)",
                "WARN",
                "<> INCOMING MESSAGE: MSH-10 (message controle ID) is invalid, this field is required "},
        AckCase{"UnsupportedType",
                makeHeader("MSG001", "ADT^A01"),
                {tcpFacility},
                false,
                true,
                "AR",
                "message type not supported",
                "WARN",
                "<MSG001> INCOMING MESSAGE: message rejected: message type not supported"},
        AckCase{"NoFacility",
                makeHeader(),
                {tcpFacility},
                true,
                true,
                "AE",
                "invalid configuration, no facilities defined",
                "ERROR",
                "<MSG001> INCOMING MESSAGE: can't handle message: invalid configuration, no facilities defined"},
        AckCase{"FileOnlyFacility",
                makeHeader(),
                {fileFacility},
                false,
                true,
                "AR",
                "no TCPIP facility configured",
                "WARN",
                "<MSG001> INCOMING MESSAGE: message rejected: no TCPIP facility configured"},
        // The queue cannot store it: not "accept" (the sender sends it again).
        AckCase{"FailedPost",
                makeHeader(),
                {tcpFacility},
                false,
                false,
                "AE",
                "failed to handle HL7 message (internal error)",
                "ERROR",
                "<MSG001> INCOMING MESSAGE: can't handle message: failed to handle HL7 message (internal error)"}),
    [](const testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

// MSH-15 "NE": no acknowledgement is wanted, so the answer is a block with
// empty data; the message is still taken over.
TEST_F(ReceiverTest, NoAcknowledgementWantedGivesTheEmptyBlock) {
    start();
    MllpClient client(port());
    ASSERT_TRUE(client.send(MllpClient::frame(orderText(makeHeader(), "NE"))));
    EXPECT_EQ(client.readBlock(), std::string("\x0b\x1c\x0d"));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG001> INCOMING MESSAGE: message accepted"));
    EXPECT_TRUE(log_->contains("no ACK response because its undesired (level: message)", "INFO"));
}

// A block without a message never reaches the receiver: the socket server
// answers it with a negative acknowledgement block. Handed over directly,
// such messages are answered AE by the receiver's checks.
TEST_F(ReceiverTest, MessagesWithoutSegmentsOrHeaderAreErrors) {
    start();
    const struct {
        std::string data;
        std::string nak;  // the simple form's NAK block: SB, the code, EB, CR
    } blocks[] = {{"", std::string("\x0b"
                                   "C\x1c\r")},
                  {"PID|1||P100\rORC|NW|A100\r", "\x0bG\x1c\r"}};
    for (const auto& block : blocks) {
        MllpClient client(port());
        ASSERT_TRUE(client.send(MllpClient::frame(block.data)));
        EXPECT_EQ(testing::PrintToString(client.readBlock()), testing::PrintToString(block.nak));
    }
    EXPECT_FALSE(log_->contains("INCOMING MESSAGE: new"));

    const SockAddrIn peer;
    HL7Message empty;
    HL7Message response;
    receiver_->OnMessageReceived(empty, response, peer);
    EXPECT_EQ(fieldOf(response.toString(), "MSA", 1), "AE");
    EXPECT_EQ(fieldOf(response.toString(), "MSA", 3), "invalid HL7 message (empty)");
    EXPECT_TRUE(log_->hasLine("WARN", "<> INCOMING MESSAGE: can't handle message: invalid HL7 message (empty)"));

    HL7Message headless;
    ASSERT_TRUE(headless.addSegment(std::make_unique<HL7Segment>("PID", '|', '^', '~', '\\', '&')).good());
    receiver_->OnMessageReceived(headless, response, peer);
    EXPECT_EQ(fieldOf(response.toString(), "MSA", 1), "AE");
    EXPECT_EQ(fieldOf(response.toString(), "MSA", 3), "invalid HL7 message (MSH segment missing)");
    EXPECT_TRUE(
        log_->hasLine("WARN", "<> INCOMING MESSAGE: can't handle message: invalid HL7 message (MSH segment missing)"));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
}

// A block the parser refuses is answered by the acknowledgement builder with
// the refusal's text, and MSH-15 still decides whether it is answered.
TEST_F(ReceiverTest, ARefusedBlockIsAnsweredThroughTheAcknowledgementRules) {
    start();
    std::string text = orderText(makeHeader("NUL1"));
    text.insert(text.find("PID|") + 6, 1, '\0');
    const std::string ack = exchange(text);
    EXPECT_EQ(fieldOf(ack, "MSA", 1), "AE");
    EXPECT_EQ(fieldOf(ack, "MSA", 2), "NUL1");
    EXPECT_EQ(fieldOf(ack, "MSA", 3), "invalid HL7 message");
    EXPECT_EQ(fieldOf(ack, "MSH", 3), "WL");  // the builder's header: the request's receiver
    EXPECT_TRUE(log_->hasLine("WARN",
                              "<NUL1> INCOMING MESSAGE: can't handle message from 127.0.0.1: invalid HL7 "
                              "message"));

    std::string unwanted = orderText(makeHeader("NUL2"), "NE");
    unwanted.insert(unwanted.find("PID|") + 6, 1, '\0');
    MllpClient client(port());
    ASSERT_TRUE(client.send(MllpClient::frame(unwanted)));
    EXPECT_EQ(client.readBlock(), std::string("\x0b\x1c\x0d"));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());
}

// The log names the sender as MSH-4:MSH-3 and the address the connection
// really came from.
TEST_F(ReceiverTest, TheLogNamesThePeerAddress) {
    start();
    EXPECT_EQ(fieldOf(exchange(orderText(makeHeader())), "MSA", 1), "AA");
    EXPECT_TRUE(
        log_->hasLine("INFO", "<MSG001> INCOMING MESSAGE: new 'ORM^O01' message received from HOSP:RIS (127.0.0.1)"));
    EXPECT_TRUE(log_->contains("<MSG001> INCOMING MESSAGE: Original message content:\nMSH|^~\\&|RIS|HOSP|", "DEBUG"));
}

// At Debug the message received is shown as the dump below its debug line,
// each of its lines marked in the file log, and not as text of the line
// itself, which would let a sender's bytes pass for lines of the log.
TEST_F(ReceiverTest, TheMessageReceivedIsTheDumpBelowItsDebugLine) {
    start();
    const std::string text = orderText(makeHeader());
    EXPECT_EQ(fieldOf(exchange(text), "MSA", 1), "AA");
    EXPECT_EQ(log_->dumpsOf("DEBUG", "<MSG001> INCOMING MESSAGE: Original message content:"),
              std::vector<std::string>{text});
}

// ---------------------------------------------------------------------------
// Several partners: the first TCPIP facility whose name or appName equals
// MSH-3 or MSH-4, byte for byte; the facility check comes before the others.

struct SenderCase {
    const char* name;
    Header header;
    std::string msa1;
    std::string msa3;
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class SeveralFacilities : public ReceiverTest, public testing::WithParamInterface<SenderCase> {
protected:
    ~SeveralFacilities() override {
        if (receiver_) receiver_->stop(platform::Infinite);  // before its facilities go
    }

    // Facilities the configuration cannot hold (it keeps one): given to the
    // receiver directly.
    std::vector<std::unique_ptr<Config::HL7Facility>> facilities_;
};

TEST_P(SeveralFacilities, TheSenderPicksTheFacility) {
    const SenderCase& c = GetParam();
    const auto make = [&](const char* name, const char* appName, Config::FacilityType type) {
        facilities_.push_back(std::make_unique<Config::HL7Facility>(
            name, appName, type, outDir() / "in", outDir(), "127.0.0.1", 1, Config::AckType::ALWAYS,
            Config::AckType::ALWAYS, Config::MPPSNotificationType::NO));
        return facilities_.back().get();
    };
    HL7ReceiverSettings receiverSettings = settings();
    receiverSettings.answers.facilities = {make("LIS", "LAB", Config::FacilityType::FILE),
                                           make("RIS", "RISAPP", Config::FacilityType::TCPIP),
                                           make("PACS", "ARCHIVE", Config::FacilityType::TCPIP)};
    start(receiverSettings);
    const std::string ack = exchange(orderText(c.header));
    EXPECT_EQ(fieldOf(ack, "MSA", 1), c.msa1) << ack;
    EXPECT_EQ(fieldOf(ack, "MSA", 3), c.msa3) << ack;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, SeveralFacilities,
    testing::Values(SenderCase{"ApplicationIsAName", makeHeader("M1", "ORM^O01", "20240305083000", "RIS", "X"), "AA",
                               "Success"},
                    SenderCase{"FacilityIsAnAppName", makeHeader("M1", "ORM^O01", "20240305083000", "X", "ARCHIVE"),
                               "AA", "Success"},
                    SenderCase{"OnlyAFileFacilityMatches", makeHeader("M1", "ORM^O01", "20240305083000", "LAB", "LIS"),
                               "AR", "no TCPIP facility configured"},
                    SenderCase{"LetterCaseDiffers", makeHeader("M1", "ORM^O01", "20240305083000", "X", "risapp"), "AR",
                               "no TCPIP facility configured"},
                    SenderCase{"FacilityBeforeType", makeHeader("M1", "ADT^A01", "20240305083000", "X", "Y"), "AR",
                               "no TCPIP facility configured"},
                    SenderCase{"FacilityBeforeControlId", makeHeader("", "ORM^O01", "20240305083000", "X", "Y"), "AR",
                               "no TCPIP facility configured"}),
    [](const testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, TheMatchingFacilityIsLogged) {
    Config::HL7Facility file("LIS", "LAB", Config::FacilityType::FILE, outDir() / "in", outDir(), "127.0.0.1", 1,
                             Config::AckType::ALWAYS, Config::AckType::ALWAYS, Config::MPPSNotificationType::NO);
    Config::HL7Facility tcp("RIS", "RISAPP", Config::FacilityType::TCPIP, outDir() / "in", outDir(), "127.0.0.1", 1,
                            Config::AckType::ALWAYS, Config::AckType::ALWAYS, Config::MPPSNotificationType::NO);
    HL7ReceiverSettings receiverSettings = settings();
    receiverSettings.answers.facilities = {&file, &tcp};
    start(receiverSettings);
    EXPECT_EQ(fieldOf(exchange(orderText(makeHeader())), "MSA", 1), "AA");
    EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG001> INCOMING MESSAGE: valid TCPIP facility found : RIS"));
    receiver_->stop(platform::Infinite);
}

// ---------------------------------------------------------------------------
// Allowed hosts.

TEST_F(ReceiverTest, WithoutAllowedHostsAnyHostIsTakenWithOneWarning) {
    start();
    EXPECT_EQ(log_->countContaining("HL7 orders are accepted from any host", "WARN"), 1U);
    MllpClient client(port(), "127.0.0.2");
    EXPECT_EQ(fieldOf(client.exchange(orderText(makeHeader())), "MSA", 1), "AA");
}

// A host outside the list is closed before anything is read; the listed one
// is served.
TEST_F(ReceiverTest, AHostNotAllowedIsClosedUnread) {
    HL7ReceiverSettings receiverSettings = settings();
    receiverSettings.allowedHosts = {"127.0.0.2"};
    start(receiverSettings);
    EXPECT_FALSE(log_->contains("HL7 orders are accepted from any host"));
    {
        MllpClient refused(port(), "127.0.0.1");
        (void)refused.send(MllpClient::frame(orderText(makeHeader("REFUSED"))));
        std::string rest;
        EXPECT_TRUE(refused.waitClosed(&rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_TRUE(log_->hasLine("WARN",
                              "HL7 connection from 127.0.0.1 refused: the host is not among the allowed hosts "
                              "(allowedHosts in configuration.xml)"));
    EXPECT_FALSE(log_->contains("REFUSED"));
    EXPECT_TRUE(fileNames(inboxFolder()).empty());

    MllpClient allowed(port(), "127.0.0.2");
    EXPECT_EQ(fieldOf(allowed.exchange(orderText(makeHeader("ALLOWED"))), "MSA", 1), "AA");
    EXPECT_TRUE(
        log_->hasLine("INFO", "<ALLOWED> INCOMING MESSAGE: new 'ORM^O01' message received from HOSP:RIS (127.0.0.2)"));
}

// Host names are resolved at start; one that does not resolve admits nobody.
TEST_F(ReceiverTest, AllowedHostNamesAreResolved) {
    HL7ReceiverSettings receiverSettings = settings();
    receiverSettings.allowedHosts = {"no-such-host.invalid", "localhost"};
    start(receiverSettings);
    EXPECT_TRUE(log_->contains("The allowed HL7 host 'no-such-host.invalid' cannot be resolved", "WARN"));
    MllpClient client(port(), "127.0.0.1");
    EXPECT_EQ(fieldOf(client.exchange(orderText(makeHeader())), "MSA", 1), "AA");
}

// maxConnections of configuration.xml reaches the socket server: a
// connection beyond it is closed unread with a warning naming its address,
// and the one served goes on.
TEST_F(ReceiverTest, AConnectionBeyondMaxConnectionsIsClosed) {
    configure({FacilitySetting{}}, R"(maxConnections="1")");
    const testing_support::ScopedOflogCapture network(hl7netLogger);
    start();
    MllpClient served(port());
    EXPECT_EQ(fieldOf(served.exchange(orderText(makeHeader("SERVED"))), "MSA", 1), "AA");
    {
        MllpClient beyond(port(), "127.0.0.2");
        (void)beyond.send(MllpClient::frame(orderText(makeHeader("BEYOND"))));
        std::string rest;
        EXPECT_TRUE(beyond.waitClosed(&rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_TRUE(network.hasLine("WARN", "connection from 127.0.0.2 refused: the limit of 1 connections is reached"));
    EXPECT_EQ(fieldOf(served.exchange(orderText(makeHeader("AGAIN"))), "MSA", 1), "AA");
    EXPECT_FALSE(log_->contains("BEYOND"));
    receiver_->stop(platform::Infinite);
}

// A port in use: the start fails and says why.
TEST_F(ReceiverTest, APortInUseFailsTheStartWithTheReason) {
    start();
    HL7ReceiverSettings second = settings();
    second.port = port();
    wlHL7Receiver other(queue_.get(), second);
    EXPECT_FALSE(other.start());
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to start network server: Socket error (port " + std::to_string(port()) +
                                           " on 127.0.0.1: Address already in use)"));
    EXPECT_TRUE(other.stop(platform::Infinite));
}

}  // namespace
