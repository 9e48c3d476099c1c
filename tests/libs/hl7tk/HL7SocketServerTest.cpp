#include "HL7NetTestSupport.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7NetConditions.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"
#include "hl7tk/hl7net/HL7SocketClient.h"
#include "hl7tk/hl7net/HL7SocketServer.h"

#include "platform/Socket.h"
#include "support/MllpClient.h"
#include "support/OflogCapture.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using hl7_testing::decodedBlock;
using hl7_testing::ScopedSimpleEncoding;
using hl7_testing::simpleBlock;
using testing_support::wire;
using namespace std::chrono_literals;

// The longest any step waits for the server: only a server that is broken
// takes it, so it is generous for a busy machine under the sanitizers.
constexpr int patienceMs = 60000;
constexpr auto patience = std::chrono::milliseconds(patienceMs);

// --- Wire texts -------------------------------------------------------------

std::string requestText(const std::string& controlId) {
    return "MSH|^~\\&|HIS|HOSP|CORVANE|RAD|20240105120000||ORM^O01|" + controlId +
           "|P|2.3.1\rPID|1||P12345||Doe^John\rORC|NW|ORD1001\r";
}

// The ACK the test server parses into its response, and the same ACK as the
// encoder sends it (every field followed by the field separator).
std::string ackText(const std::string& controlId) {
    return "MSH|^~\\&|CORVANE|RAD|HIS|HOSP|20240105120001||ACK^O01|A" + controlId + "|P|2.3.1\rMSA|AA|" + controlId;
}
std::string ackWireText(const std::string& controlId) {
    return "MSH|^~\\&|CORVANE|RAD|HIS|HOSP|20240105120001||ACK^O01|A" + controlId + "|P|2.3.1|\rMSA|AA|" + controlId +
           "|\r";
}

// The normal (hybrid) form, written out independently of the encoder: size
// and checksum cover SB through the last data byte.
std::string normalBlock(char type, const std::string& protocolId, const std::string& data) {
    std::string block = wire("<SB>") + type + protocolId + wire("<CR>") + data;
    unsigned checksum = 0;
    for (char c : block) checksum ^= static_cast<unsigned char>(c);
    char trailer[16];
    std::snprintf(trailer, sizeof trailer, "%05zu%03u", block.size(), checksum);
    return block + trailer + wire("<EB><CR>");
}

// --- A partner on 127.0.0.1 -------------------------------------------------

using Partner = testing_support::MllpClient;

// --- The test server --------------------------------------------------------

// Answers every message with an ACK that echoes its control id, except:
// "EMPTY" leaves the response empty; "BIG" and "HUGE" add an NTE of 200,000
// bytes or 1 MiB; "THROW" throws. Keeps what it was called with.
class AckServer final : public HL7SocketServer {
public:
    using HL7SocketServer::HL7SocketServer;
    ~AckServer() override { Stop(platform::Infinite); }

    struct Call {
        std::string controlId;
        std::string peerAddress;
        int peerPort;
        std::string patientName;  // PID-5 of the request
    };

    void OnMessageReceived(const HL7Message& request, HL7Message& response, const SockAddrIn& peer) override {
        const std::string controlId = request.getControlID();
        {
            std::lock_guard lock(mutex_);
            const HL7Segment* pid = request.findSegment("PID", 0);
            calls_.push_back(Call{controlId, socketAddressText(peer), peer.port(),
                                  pid != nullptr ? pid->getFieldString(5) : std::string()});
        }
        if (controlId == "THROW") throw std::runtime_error("handler failed");
        if (controlId == "EMPTY") return;
        std::string text = ackText(controlId);
        if (controlId == "BIG") text += "\rNTE|1||" + std::string(200000, 'n');
        if (controlId == "HUGE") text += "\rNTE|1||" + std::string(1 << 20, 'n');
        if (response.parse(text).bad()) throw std::logic_error("test ACK does not parse");
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // From now on each new connection gets the smallest send buffer, so
    // that a reply of a megabyte fills it when the partner does not read.
    void useSmallSendBuffers() { smallSendBuffers_ = true; }

    void OnAddConnection(HL7SocketHandle& handle, platform::Socket socket) override {
        if (smallSendBuffers_) {
            const int size = 4096;
            ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        HL7SocketServer::OnAddConnection(handle, socket);
    }

    // Refuses each new connection (throwing instead when asked), keeping
    // the addresses it was asked about.
    enum class Admission { Accept, Refuse, Throw };
    void admit(Admission admission) { admission_ = admission; }
    bool AcceptConnection(const SockAddrIn& peer) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(socketAddressText(peer));
        }
        if (admission_ == Admission::Throw) throw std::runtime_error("check failed");
        return admission_ == Admission::Accept;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    // Counts the replies the worker begins to send, then sends.
    void sendData(platform::Socket socket, HL7SocketBlock& block) override {
        count(replies_);
        HL7SocketServer::sendData(socket, block);
    }

    // Counts the connections that end, after the base has logged it.
    void OnRemoveConnection(HL7SocketHandle& handle, platform::Socket socket) override {
        HL7SocketServer::OnRemoveConnection(handle, socket);
        count(removals_);
    }

    // Wait until the worker has begun to send count replies, or has ended
    // count connections; false only when that does not happen within patience.
    bool waitForReplies(std::size_t count) { return waitFor(replies_, count); }
    bool waitForRemovals(std::size_t count) { return waitFor(removals_, count); }

private:
    void count(std::size_t& counter) {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    bool waitFor(const std::size_t& counter, std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return counter >= count; });
    }

    mutable std::mutex mutex_;  // guards calls_, asked_, replies_ and removals_
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::string> asked_;
    std::atomic<Admission> admission_{Admission::Accept};
    std::size_t replies_ = 0;
    std::size_t removals_ = 0;
    std::atomic<bool> smallSendBuffers_{false};
};

// The open descriptors of this process, each as its number and what it
// refers to ("5 -> socket:[1234]"): a socket that is closed and another that
// takes its number differ. The directory's own descriptor is left out.
std::set<std::string> openDescriptors() {
    std::set<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // closed while the directory was read
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (gone || target.rfind("/proc/", 0) == 0) continue;
        open.insert(entry.path().filename().string() + " -> " + target);
    }
    return open;
}

// Waits until every descriptor open is one that was open before, so none
// was left behind (descriptors that were only passing through when before
// was read may be gone); true when that happens.
bool waitForNoNewDescriptors(const std::set<std::string>& before) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto now = openDescriptors();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
        if (std::chrono::steady_clock::now() > end) {
            for (const auto& entry : now) {
                if (before.count(entry) == 0) ADD_FAILURE() << "left open: " << entry;
            }
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

class SocketServer : public testing::Test {
protected:
    void SetUp() override { platform::ignoreBrokenPipeSignal(); }

    // Starts the server on 127.0.0.1 and a free port.
    void start(std::uint32_t sendTimeoutMs = HL7SocketServer::DefaultSendTimeoutMs, bool tolerantDecoding = true,
               std::size_t maxConnections = HL7SocketServer::DefaultMaxConnections) {
        server_ = std::make_unique<AckServer>(0, sendTimeoutMs, "127.0.0.1", tolerantDecoding, maxConnections);
        const OFCondition started = server_->Start();
        ASSERT_TRUE(started.good()) << started.text();
        ASSERT_TRUE(server_->IsRunning());
        ASSERT_NE(server_->GetPort(), 0);
    }

    int port() const { return server_->GetPort(); }

    // Leaves out the TRACE lines, which dump every byte sent and received:
    // for tests that send megabytes.
    void withoutTrace() { hl7netLogger.setLogLevel(dcmtk::log4cplus::DEBUG_LOG_LEVEL); }

    // Waits until the server has logged at least count lines containing text.
    bool waitForLog(const std::string& text, std::size_t count = 1, const std::string& level = "") {
        return log_.waitForLines(text, level, count, patience);
    }

    // The index of the first line of that level reading text, or -1.
    long lineIndex(const std::string& level, const std::string& text) const {
        const auto lines = log_.lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].level == level && lines[i].text == text) return static_cast<long>(i);
        }
        return -1;
    }

    // Declared first: it must outlive the server's threads.
    testing_support::ScopedOflogCapture log_{hl7netLogger};
    std::unique_ptr<AckServer> server_;
};

// --- One partner, one exchange ----------------------------------------------

struct ExchangeCase {
    const char* name;
    bool tolerant;
    std::vector<std::string> writes;  // sent one after another, each once the server has read the one before
    std::string reply;                // every byte the server answers
    std::string logLevel;             // a line the exchange logs ("" for none to check)
    std::string logText;              // "{peer}" stands for the partner's address and port
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

class Exchange : public SocketServer, public testing::WithParamInterface<ExchangeCase> {};

// After the case a probe request follows on the same connection: the bytes up
// to its answer must be exactly the case's reply, so nothing more was sent.
TEST_P(Exchange, AnswersWithTheExactBytes) {
    const ExchangeCase& c = GetParam();
    start(HL7SocketServer::DefaultSendTimeoutMs, c.tolerant);
    Partner partner(port());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        ASSERT_TRUE(partner.send(c.writes[i]));
        ASSERT_TRUE(waitForLog("received data from", i + 1, "DEBUG"));
    }
    const std::string probe = simpleBlock(ackWireText("PROBE"));
    ASSERT_TRUE(partner.send(simpleBlock(requestText("PROBE"))));
    const std::string received = partner.read(c.reply.size() + probe.size());
    EXPECT_EQ(testing::PrintToString(received), testing::PrintToString(c.reply + probe));
    if (!c.logText.empty()) {
        std::string text = c.logText;
        const std::size_t peer = text.find("{peer}");
        if (peer != std::string::npos) text.replace(peer, 6, "127.0.0.1:" + std::to_string(partner.localPort()));
        EXPECT_EQ(log_.count(c.logLevel, text), 1u) << c.logLevel << " " << text;
    }
    EXPECT_TRUE(log_.hasLine("TRACE", "block is complete"));
}

const std::string orm = requestText("C1");
const std::string ack = ackWireText("C1");
// A normal-form block with one digit of its trailer changed; back counts
// from the end (EB CR come last): 3 is the checksum's last digit, 6 the size's.
std::string withWrongDigit(std::string block, std::size_t back) {
    char& digit = block[block.size() - back];
    digit = digit == '0' ? '1' : '0';
    return block;
}
const std::string ormBadChecksum = withWrongDigit(normalBlock('D', "23", orm), 3);
const std::string ormBadSize = withWrongDigit(normalBlock('D', "23", orm), 6);

INSTANTIATE_TEST_SUITE_P(
    Table, Exchange,
    testing::Values(
        ExchangeCase{"SimpleForm",
                     true,
                     {simpleBlock(orm)},
                     simpleBlock(ack),
                     "DEBUG",
                     "send LLP response block (" + std::to_string(ack.size() + 3) + " bytes)"},
        ExchangeCase{"NormalForm", true, {normalBlock('D', "23", orm)}, normalBlock('D', "23", ack), "", ""},
        // The reply always carries protocol id "23".
        ExchangeCase{
            "NormalFormOtherProtocolId", true, {normalBlock('D', "45", orm)}, normalBlock('D', "23", ack), "", ""},
        ExchangeCase{"TwoPieces",
                     true,
                     {wire("<SB>") + orm.substr(0, 20), orm.substr(20) + wire("<EB><CR>")},
                     simpleBlock(ack),
                     "",
                     ""},
        ExchangeCase{
            "EndDelimitersApart", true, {wire("<SB>") + orm + wire("<EB>"), wire("<CR>")}, simpleBlock(ack), "", ""},
        ExchangeCase{"TwoBlocksInOneWrite",
                     true,
                     {simpleBlock(requestText("C1")) + simpleBlock(requestText("C2"))},
                     simpleBlock(ackWireText("C1")) + simpleBlock(ackWireText("C2")),
                     "",
                     ""},
        ExchangeCase{"BothFormsInOneWrite",
                     true,
                     {normalBlock('D', "23", orm) + simpleBlock(requestText("C2"))},
                     normalBlock('D', "23", ack) + simpleBlock(ackWireText("C2")),
                     "",
                     ""},
        ExchangeCase{"NewStartDiscardsTheOpenBlock",
                     true,
                     {wire("<SB>MSH|^~\\&|HIS|HO"), simpleBlock(orm)},
                     simpleBlock(ack),
                     "WARN",
                     "additional <SB> delimiter in data received - discard previous data"},
        ExchangeCase{"NoStartIsDroppedUnanswered",
                     true,
                     {"MSH|^~\\&|HIS" + wire("<EB><CR>")},
                     "",
                     "ERROR",
                     "missing <SB> delimiter in received data  - ignore data (14 bytes from {peer})"},
        // The rest of an order that an EB CR inside a field cut off.
        ExchangeCase{"TheRestAfterABlockIsNamed",
                     true,
                     {simpleBlock(orm) + "^John" + wire("<CR><EB><CR>")},
                     simpleBlock(ack),
                     "ERROR",
                     "missing <SB> delimiter in received data  - ignore data (8 bytes from {peer})"},
        ExchangeCase{"WrongChecksumTolerated",
                     true,
                     {ormBadChecksum},
                     normalBlock('D', "23", ack),
                     "WARN",
                     "invalid block checksum - ignored"},
        ExchangeCase{"WrongChecksumStrictIsNakX",
                     false,
                     {ormBadChecksum},
                     wire("<SB>N23<CR>X00006017<EB><CR>"),
                     "ERROR",
                     "invalid data block received (Checksum Error)"},
        ExchangeCase{"WrongSizeStrictIsNakC",
                     false,
                     {ormBadSize},
                     wire("<SB>N23<CR>C00006010<EB><CR>"),
                     "ERROR",
                     "invalid data block received (Block Size Error)"},
        // What decoding found is logged too.
        ExchangeCase{"WrongSizeStrictSaysWhy",
                     false,
                     {ormBadSize},
                     wire("<SB>N23<CR>C00006010<EB><CR>"),
                     "ERROR",
                     "invalid block size - " + ormBadSize.substr(ormBadSize.size() - 10, 5) +
                         " != " + std::to_string(orm.size() + 5)},
        ExchangeCase{"UnknownTypeStrictIsNakG",
                     false,
                     {normalBlock('Z', "23", orm)},
                     wire("<SB>N23<CR>G00006014<EB><CR>"),
                     "ERROR",
                     "invalid data block received (Unknown Block type)"},
        // A NAK block is no HL7 message.
        ExchangeCase{"ReceivedNakIsNakG",
                     true,
                     {wire("<SB>x<EB><CR>")},
                     wire("<SB>G<EB><CR>"),
                     "ERROR",
                     "failed to decode HL7 message (not enough segments)"},
        ExchangeCase{"NotHL7IsNakG",
                     true,
                     {simpleBlock("hello\rworld")},
                     wire("<SB>G<EB><CR>"),
                     "ERROR",
                     "failed to decode HL7 message (message format not supported)"},
        ExchangeCase{"NotHL7NormalFormIsNakGNormal",
                     true,
                     {normalBlock('D', "23", "hello\rworld")},
                     wire("<SB>N23<CR>G00006014<EB><CR>"),
                     "",
                     ""},
        ExchangeCase{"EmptyResponseSimple", true, {simpleBlock(requestText("EMPTY"))}, wire("<SB><EB><CR>"), "", ""},
        ExchangeCase{"EmptyResponseNormal",
                     true,
                     {normalBlock('D', "23", requestText("EMPTY"))},
                     wire("<SB>D23<CR>00005067<EB><CR>"),
                     "",
                     ""},
        // A normal-form size field has five digits: the reply cannot be sent.
        ExchangeCase{"NormalFormReplyTooLarge",
                     true,
                     {normalBlock('D', "23", requestText("BIG"))},
                     "",
                     "ERROR",
                     "failed to encode LLP response block (Block Size Error)"}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST_F(SocketServer, HandlerGetsTheMessageAndThePeer) {
    start();
    Partner partner(port());
    ASSERT_TRUE(partner.send(simpleBlock(requestText("C7"))));
    EXPECT_EQ(partner.read(ack.size() + 3), simpleBlock(ackWireText("C7")));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].controlId, "C7");
    EXPECT_EQ(calls[0].peerAddress, "127.0.0.1");
    EXPECT_EQ(calls[0].peerPort, partner.localPort());
    EXPECT_TRUE(log_.hasLine("INFO", "server listen on port " + std::to_string(port())));
    EXPECT_TRUE(log_.hasLine("INFO", "connection established with 127.0.0.1"));
    EXPECT_TRUE(log_.hasLine("DEBUG", "received data from 127.0.0.1:" + std::to_string(partner.localPort())));
}

// The lines that show what arrived, the bytes on a line of their own: the
// server's and the client's, which read alike.
TEST(ReceivedBytes, AreShownAsTheyCame) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    SockAddrIn peer;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(2575);
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr), 1);
    const std::string bytes = wire("<SB>A|{}%s<CR>");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    HL7SocketHandle handle;

    AckServer server(0);  // not started: no connection takes the bytes
    server.OnDataReceived(handle, data, bytes.size(), peer, platform::InvalidSocket);
    HL7SocketClient client;
    client.OnDataReceived(handle, data, bytes.size(), peer);

    EXPECT_EQ(log.count("DEBUG", "received data from 127.0.0.1:2575"), 2u);
    EXPECT_EQ(log.count("TRACE", "received 8 byte: \n<0x0B>A|{}%s<0x0D>"), 2u);
}

// --- Messages the parser refuses or reads differently -------------------------

struct RefusalCase {
    const char* name;
    std::string request;   // the block's data
    std::string text;      // MSA-3 of the AE answer
    std::string receiver;  // MSH-6:MSH-5 of the answer: the request's sender
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public SocketServer, public testing::WithParamInterface<RefusalCase> {};

// A block that is not one whole message is answered with an error
// acknowledgement that names it, in the form of the request, and never
// reaches the handler; the connection serves on.
TEST_P(Refusal, IsAnsweredWithAnErrorAcknowledgement) {
    const RefusalCase& c = GetParam();
    start();
    for (const bool simple : {true, false}) {
        Partner partner(port());
        ASSERT_TRUE(partner.send(simple ? simpleBlock(c.request) : normalBlock('D', "23", c.request)));
        const HL7SocketBlock reply = decodedBlock(partner.readBlock());
        ASSERT_TRUE(reply.getStatus().good()) << reply.getStatus().text();
        EXPECT_EQ(reply.isSimpleEncoding(), simple);
        // What the answer echoes of the request carries no raw line feed.
        EXPECT_EQ(reply.getData().find('\n'), std::string::npos) << reply.getData();
        HL7Message answer;
        ASSERT_TRUE(answer.parse(reply.getData()).good()) << reply.getData();
        const HL7Segment* msh = answer.findSegment("MSH", 0);
        const HL7Segment* msa = answer.findSegment("MSA", 0);
        ASSERT_NE(msa, nullptr);
        EXPECT_EQ(msa->getFieldString(1), "AE");
        EXPECT_EQ(msa->getFieldString(2), "C9");
        EXPECT_EQ(msa->getFieldString(3), c.text);
        EXPECT_EQ(answer.getMessageType(), "ACK^O01");
        EXPECT_EQ(answer.getSender(), "RAD:CORVANE");
        EXPECT_EQ(answer.getReceiver(), c.receiver);
        EXPECT_EQ(msh->getFieldString(7).size(), 14u);
        EXPECT_EQ(msh->getFieldString(10).size(), 18u);
        EXPECT_EQ(msh->getFieldString(12), "2.3.1");
        EXPECT_TRUE(log_.hasLine("ERROR", "failed to decode HL7 message (" + c.text + ")"));

        ASSERT_TRUE(partner.send(simpleBlock(orm)));
        EXPECT_EQ(partner.read(ack.size() + 3), simpleBlock(ack));
    }
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].controlId, "C1");
    EXPECT_EQ(calls[1].controlId, "C1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        // A NUL used to cut the order short, and the rest was acknowledged.
        RefusalCase{"NulByte", requestText("C9").insert(70, 1, '\0'), "invalid HL7 message", "HOSP:HIS"},
        RefusalCase{"NulAtTheEnd", requestText("C9") + std::string(1, '\0'), "invalid HL7 message", "HOSP:HIS"},
        // Two messages in one block used to be merged into the first.
        RefusalCase{"SecondMessage", requestText("C9") + requestText("C10"),
                    "invalid HL7 message (more than one MSH segment)", "HOSP:HIS"},
        // A raw line feed inside PID-5 used to get a NAK, which a sender
        // answers by sending the message again.
        RefusalCase{"LineFeedInAField", requestText("C9").insert(requestText("C9").find("Doe^") + 3, "\n"),
                    "bad field separator", "HOSP:HIS"},
        // One at the end of a segment, before a short rest of its field,
        // used to be dropped with that rest: the order was taken cut. A rest
        // too short to have a fourth character is named as no segment.
        RefusalCase{"LineFeedBeforeAShortRest", requestText("C9").insert(requestText("C9").find("\rORC|"), "\nX"),
                    "invalid HL7 message (a line that is no segment)", "HOSP:HIS"},
        // One inside the header line used to cut MSH-10 off the answer.
        // The header is read up to its CR; what the answer echoes of it
        // carries the line feed as its escape.
        RefusalCase{"LineFeedInTheHeaderLine", requestText("C9").insert(requestText("C9").find("HOSP") + 2, "\n"),
                    "bad field separator", "HO\\X0A\\SP:HIS"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// MSH-2 of three characters: the fields keep their positions, and the reply
// carries the four encoding characters.
TEST_F(SocketServer, ThreeEncodingCharactersKeepTheHeaderFields) {
    start();
    Partner partner(port());
    std::string request = requestText("C3");
    request.erase(7, 1);  // without its '&'
    ASSERT_EQ(request.substr(0, 12), "MSH|^~\\|HIS|");
    ASSERT_TRUE(partner.send(simpleBlock(request)));
    EXPECT_EQ(partner.read(ackWireText("C3").size() + 3), simpleBlock(ackWireText("C3")));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].controlId, "C3");
}

// An EB (0x1C) inside a field is a byte of the data in either form: the
// block ends at the EB the final CR follows, and the handler gets the whole
// message with the byte in its field.
TEST_F(SocketServer, AnEndByteInsideAFieldStaysInTheField) {
    start();
    std::string request = requestText("FS");
    request.insert(request.find("Doe^") + 3, "\x1C");
    for (const bool simple : {true, false}) {
        Partner partner(port());
        ASSERT_TRUE(partner.send(simple ? simpleBlock(request) : normalBlock('D', "23", request)));
        const HL7SocketBlock reply = decodedBlock(partner.readBlock());
        ASSERT_TRUE(reply.getStatus().good()) << reply.getStatus().text();
        EXPECT_EQ(reply.getData(), ackWireText("FS"));
    }
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.patientName, "Doe\x1C^John");
    EXPECT_FALSE(log_.contains("final delimiter <CR> missing"));
}

// A run of dropped bytes still going on when its connection ends is named
// then, before the connection's end is: when the partner closes, and when the
// server stops.
TEST_F(SocketServer, ARestIsNamedWhenItsConnectionEnds) {
    start();
    Partner closing(port());
    Partner staying(port());
    for (Partner* partner : {&closing, &staying}) {
        ASSERT_TRUE(partner->send(simpleBlock(orm) + "rest"));
        EXPECT_EQ(partner->read(ack.size() + 3), simpleBlock(ack));
    }
    const auto line = [](const Partner& partner) {
        return "missing <SB> delimiter in received data  - ignore data (4 bytes from 127.0.0.1:" +
               std::to_string(partner.localPort()) + ")";
    };
    EXPECT_FALSE(log_.contains("missing <SB>"));
    const std::string closed = line(closing);
    closing.close();
    ASSERT_TRUE(server_->waitForRemovals(1));
    EXPECT_LT(lineIndex("ERROR", closed), lineIndex("INFO", "connection finished with 127.0.0.1"));
    server_->Stop(platform::Infinite);
    EXPECT_EQ(log_.count("ERROR", line(staying)), 1u);
    EXPECT_EQ(log_.countContaining("missing <SB>"), 2u);
}

// Two partners whose pieces arrive interleaved each get their own answer.
// A connection the derived class refuses (or whose check throws) is closed
// before anything is read: no answer, no handler call, not listed; the next
// one is served again.
TEST_F(SocketServer, ARefusedConnectionIsClosedUnread) {
    start();
    for (const auto admission : {AckServer::Admission::Refuse, AckServer::Admission::Throw}) {
        server_->admit(admission);
        Partner refused(port());
        (void)refused.send(simpleBlock(requestText("REFUSED")));
        std::string rest;
        EXPECT_TRUE(refused.waitClosed(&rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(server_->asked(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_TRUE(log_.hasLine("ERROR", "failed to check connection from 127.0.0.1 (check failed)"));

    server_->admit(AckServer::Admission::Accept);
    Partner partner(port());
    ASSERT_TRUE(partner.send(simpleBlock(requestText("AFTER"))));
    EXPECT_EQ(partner.readBlock(), simpleBlock(ackWireText("AFTER")));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].controlId, "AFTER");
    EXPECT_EQ(log_.countContaining("connection established with", "INFO"), 1u);
    EXPECT_FALSE(log_.contains("connection finished with"));
}

// Past the limit a connection is closed at once, unread and with a warning
// naming its peer; the connections served stay, and once one of them ends a
// new one is served again. 0 is no limit.
TEST_F(SocketServer, AConnectionBeyondTheLimitIsClosedAtOnce) {
    start(HL7SocketServer::DefaultSendTimeoutMs, true, 2);
    Partner first(port());
    Partner second(port());
    for (Partner* partner : {&first, &second}) {
        ASSERT_TRUE(partner->send(simpleBlock(requestText("SERVED"))));
        EXPECT_EQ(partner->readBlock(), simpleBlock(ackWireText("SERVED")));
    }
    {
        Partner third(port(), "127.0.0.3");
        (void)third.send(simpleBlock(requestText("BEYOND")));
        std::string rest;
        EXPECT_TRUE(third.waitClosed(&rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_TRUE(log_.hasLine("WARN", "connection from 127.0.0.3 refused: the limit of 2 connections is reached"));
    EXPECT_EQ(server_->asked().size(), 2u);
    for (Partner* partner : {&first, &second}) {
        ASSERT_TRUE(partner->send(simpleBlock(requestText("STILL"))));
        EXPECT_EQ(partner->readBlock(), simpleBlock(ackWireText("STILL")));
    }

    first.close();
    ASSERT_TRUE(server_->waitForRemovals(1));
    Partner after(port());
    ASSERT_TRUE(after.send(simpleBlock(requestText("AFTER"))));
    EXPECT_EQ(after.readBlock(), simpleBlock(ackWireText("AFTER")));
    EXPECT_EQ(log_.countContaining("refused", "WARN"), 1u);

    server_->Stop(platform::Infinite);
    start(HL7SocketServer::DefaultSendTimeoutMs, true, 0);
    std::vector<std::unique_ptr<Partner>> many;
    for (std::size_t i = 0; i <= HL7SocketServer::DefaultMaxConnections; ++i) {
        many.push_back(std::make_unique<Partner>(port()));
    }
    for (const auto& partner : many) {
        ASSERT_TRUE(partner->send(simpleBlock(requestText("MANY"))));
        EXPECT_EQ(partner->readBlock(), simpleBlock(ackWireText("MANY")));
    }
}

TEST_F(SocketServer, InterleavedPartnersEachGetTheirAnswer) {
    start();
    Partner a(port());
    Partner b(port());
    const std::string requestA = simpleBlock(requestText("FROM-A"));
    const std::string requestB = simpleBlock(requestText("FROM-B"));
    const std::vector<std::pair<Partner*, std::string>> writes = {
        {&a, requestA.substr(0, 30)},
        {&b, requestB.substr(0, 40)},
        {&a, requestA.substr(30)},
        {&b, requestB.substr(40)},
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        ASSERT_TRUE(writes[i].first->send(writes[i].second));
        ASSERT_TRUE(waitForLog("received data from", i + 1, "DEBUG"));
    }
    const std::string answerA = simpleBlock(ackWireText("FROM-A"));
    const std::string answerB = simpleBlock(ackWireText("FROM-B"));
    EXPECT_EQ(a.read(answerA.size()), answerA);
    EXPECT_EQ(b.read(answerB.size()), answerB);

    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].controlId, "FROM-A");
    EXPECT_EQ(calls[0].peerPort, a.localPort());
    EXPECT_EQ(calls[1].controlId, "FROM-B");
    EXPECT_EQ(calls[1].peerPort, b.localPort());
    EXPECT_EQ(log_.count("WARN"), 0u);
}

TEST_F(SocketServer, ManyMessagesOnOneConnection) {
    start();
    Partner partner(port());
    for (int i = 0; i < 50; ++i) {
        const std::string id = fmt::format("M{}", i);
        ASSERT_TRUE(partner.send(simpleBlock(requestText(id))));
        const std::string answer = simpleBlock(ackWireText(id));
        ASSERT_EQ(partner.read(answer.size()), answer);
    }
}

// The toolkit's own client, in both forms.
TEST_F(SocketServer, ToolkitClientExchange) {
    start();
    for (const bool simple : {true, false}) {
        ScopedSimpleEncoding encoding(simple);
        HL7SocketClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<unsigned long>(port()), patienceMs).good());
        HL7Message request;
        ASSERT_TRUE(request.parse(requestText(simple ? "SIMPLE" : "NORMAL")).good());
        HL7Message response;
        const OFCondition sent = client.Send(request, response);
        ASSERT_TRUE(sent.good()) << sent.text();
        EXPECT_EQ(response.getControlID(), simple ? "ASIMPLE" : "ANORMAL");
        EXPECT_EQ(response.getMessageType(), "ACK^O01");
        client.Close();
    }
}

struct EndCase {
    const char* name;
    bool reset;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class PartnerEnds : public SocketServer, public testing::WithParamInterface<EndCase> {};

// The partner closing or resetting the connection ends it on the server:
// dropped, then finished with the partner's address, and its descriptor closed.
TEST_P(PartnerEnds, TheConnectionEnds) {
    start();
    const auto before = openDescriptors();
    Partner partner(port());
    ASSERT_TRUE(waitForLog("connection established with 127.0.0.1", 1, "INFO"));
    ASSERT_TRUE(partner.send(wire("<SB>MSH|partial")));
    ASSERT_TRUE(waitForLog("received data from", 1, "DEBUG"));
    if (GetParam().reset)
        partner.reset();
    else
        partner.close();

    ASSERT_TRUE(waitForLog("connection finished with", 1, "INFO"));
    const long dropped = lineIndex("TRACE", "connection to client dropped");
    const long finished = lineIndex("INFO", "connection finished with 127.0.0.1");
    EXPECT_GE(dropped, 0);
    EXPECT_GT(finished, dropped);
    EXPECT_EQ(log_.count("ERROR"), 0u);
    EXPECT_TRUE(waitForNoNewDescriptors(before));
}

INSTANTIATE_TEST_SUITE_P(Table, PartnerEnds, testing::Values(EndCase{"Close", false}, EndCase{"Reset", true}),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Many connections opened and closed or reset leave no descriptor behind.
TEST_F(SocketServer, ConnectCyclesLeaveNoDescriptors) {
    start();
    const auto before = openDescriptors();

    for (int i = 0; i < 1000; ++i) {
        Partner closing(port());
        closing.close();
        Partner resetting(port());
        resetting.reset();
    }
    EXPECT_TRUE(waitForNoNewDescriptors(before));
    // And the server still answers.
    Partner partner(port());
    ASSERT_TRUE(partner.send(simpleBlock(requestText("AFTER"))));
    const std::string answer = simpleBlock(ackWireText("AFTER"));
    EXPECT_EQ(partner.read(answer.size()), answer);
}

struct OversizeCase {
    const char* name;
    std::string head;  // the block's start; filler follows up to one byte over the cap
    std::string nak;
};

void PrintTo(const OversizeCase& c, std::ostream* os) {
    *os << c.name;
}

class Oversize : public SocketServer, public testing::WithParamInterface<OversizeCase> {};

// A block beyond the cap is refused in its form and its connection closed;
// the server serves on.
TEST_P(Oversize, IsRefusedAndTheConnectionClosed) {
    const OversizeCase& c = GetParam();
    start();
    Partner partner(port());
    // Exactly one byte over: the server reads all of it, so it closes cleanly.
    std::string block = c.head;
    block.resize(HL7SocketServer::MaxBlockSize + 1, 'a');
    ASSERT_TRUE(partner.send(block));
    std::string answer;
    EXPECT_TRUE(partner.waitClosed(&answer));
    EXPECT_EQ(answer, c.nak);
    EXPECT_TRUE(log_.hasLine("ERROR", "invalid data block received (Block Size Error)"));
    EXPECT_TRUE(waitForLog("connection finished with 127.0.0.1", 1, "INFO"));
    EXPECT_TRUE(server_->calls().empty());

    Partner next(port());
    ASSERT_TRUE(next.send(simpleBlock(orm)));
    EXPECT_EQ(next.read(ack.size() + 3), simpleBlock(ack));
}

INSTANTIATE_TEST_SUITE_P(Table, Oversize,
                         testing::Values(OversizeCase{"Simple", wire("<SB>MSH|"), wire("<SB>C<EB><CR>")},
                                         OversizeCase{"Normal", wire("<SB>D23<CR>MSH|"),
                                                      wire("<SB>N23<CR>C00006010<EB><CR>")}),
                         [](const testing::TestParamInfo<OversizeCase>& info) { return info.param.name; });

// A handler that throws costs its partner the connection, not the server.
TEST_F(SocketServer, AThrowingHandlerEndsOnlyItsConnection) {
    start();
    Partner partner(port());
    ASSERT_TRUE(partner.send(simpleBlock(requestText("THROW"))));
    std::string answer;
    EXPECT_TRUE(partner.waitClosed(&answer));
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(log_.hasLine("ERROR", "failed to handle received data (handler failed)"));

    Partner next(port());
    ASSERT_TRUE(next.send(simpleBlock(orm)));
    EXPECT_EQ(next.read(ack.size() + 3), simpleBlock(ack));
}

// A partner that does not read its replies loses its connection after the
// send time-out; another partner is answered meanwhile or afterwards.
TEST_F(SocketServer, APartnerThatDoesNotReadLosesItsConnection) {
    start(500);
    withoutTrace();
    server_->useSmallSendBuffers();
    Partner stuck(port(), nullptr, 4096);
    ASSERT_TRUE(stuck.send(simpleBlock(requestText("HUGE"))));
    ASSERT_TRUE(server_->waitForReplies(1));
    Partner other(port());
    ASSERT_TRUE(other.send(simpleBlock(orm)));
    EXPECT_EQ(other.read(ack.size() + 3), simpleBlock(ack));
    // The stuck partner's connection ends, and the send time-out ended it.
    ASSERT_TRUE(server_->waitForRemovals(1));
    EXPECT_TRUE(log_.hasLine("ERROR", "failed to send response (Connection timed out)"));
    EXPECT_TRUE(log_.hasLine("INFO", "connection finished with 127.0.0.1"));
    EXPECT_TRUE(stuck.waitClosed());
}

TEST_F(SocketServer, StartOnAPortInUseFails) {
    start();
    AckServer second(port(), HL7SocketServer::DefaultSendTimeoutMs, "127.0.0.1");
    EXPECT_EQ(second.Start(), HL7EC_SocketError);
    EXPECT_FALSE(second.IsRunning());
    EXPECT_TRUE(log_.hasLine("ERROR",
                             "failed to start server on port " + std::to_string(port()) + " (Address already in use)"));
    second.Stop(platform::Infinite);  // nothing to stop
}

TEST_F(SocketServer, SecondStartFails) {
    start();
    EXPECT_EQ(server_->Start(), HL7EC_SocketError);
    EXPECT_TRUE(log_.contains("failed to start server on port 0 (", "ERROR"));
    EXPECT_TRUE(server_->IsRunning());
}

TEST_F(SocketServer, StopClosesTheConnectionsAndTheServerStartsAgain) {
    start();
    Partner partner(port());
    ASSERT_TRUE(waitForLog("connection established with", 1, "INFO"));
    server_->Stop(platform::Infinite);
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_TRUE(partner.waitClosed());
    EXPECT_TRUE(log_.hasLine("INFO", "server stopped"));
    server_->Stop(platform::Infinite);  // again: nothing happens
    EXPECT_EQ(log_.count("INFO", "server stopped"), 1u);

    ASSERT_TRUE(server_->Start().good());
    Partner again(port());
    ASSERT_TRUE(again.send(simpleBlock(orm)));
    EXPECT_EQ(again.read(ack.size() + 3), simpleBlock(ack));
}

TEST_F(SocketServer, StopIsPromptWithIdleConnections) {
    start();
    std::vector<std::unique_ptr<Partner>> partners;
    for (int i = 0; i < 20; ++i) partners.push_back(std::make_unique<Partner>(port()));
    ASSERT_TRUE(waitForLog("connection established with", 20, "INFO"));
    server_->Stop(1000);
    EXPECT_FALSE(server_->IsRunning());
    for (auto& partner : partners) EXPECT_TRUE(partner->waitClosed());
}

// Stop ends a reply that a partner does not read at once, instead of waiting
// for its send time-out.
TEST_F(SocketServer, StopIsPromptWhileAPartnerDoesNotRead) {
    start(60000);
    withoutTrace();
    server_->useSmallSendBuffers();
    Partner stuck(port(), nullptr, 4096);
    ASSERT_TRUE(stuck.send(simpleBlock(requestText("HUGE"))));
    ASSERT_TRUE(server_->waitForReplies(1));
    server_->Stop(platform::Infinite);
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_TRUE(log_.hasLine("ERROR", "failed to send response (server stopping)"));
    EXPECT_FALSE(log_.contains("Connection timed out"));
}

// With no descriptor left, accept fails: the listener logs once, posts
// nothing, and takes the connection when descriptors are free again.
TEST_F(SocketServer, AcceptFailureIsLoggedOnceAndOutlasted) {
    start();
    // Two exchanges first, so that nothing runs for the first time while no
    // descriptor is left (UndefinedBehaviorSanitizer's first check of a type
    // probes memory through a pipe): the worker starts the second only after
    // it has finished the first. The partner stays connected: its descriptor
    // on the server side must not free up during the test.
    Partner first(port());
    for (const char* id : {"W1", "W2"}) {
        ASSERT_TRUE(first.send(simpleBlock(requestText(id))));
        ASSERT_EQ(first.read(ack.size() + 3), simpleBlock(ackWireText(id)));
    }

    const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(early, 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor from now on
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const bool failed = waitForLog("failed to accept connection (Too many open files)", 1, "ERROR");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(failed);

    EXPECT_TRUE(waitForLog("connection established with 127.0.0.1", 1, "INFO"));
    EXPECT_EQ(log_.countContaining("failed to accept connection", "ERROR"), 1u);
    EXPECT_FALSE(log_.contains("connection failed"));
    const std::string request = simpleBlock(orm);
    ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd entry{early, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, patienceMs), 1);
    char buffer[4096];
    const ssize_t n = ::recv(early, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), simpleBlock(ack));
    ::close(early);
}

// Debian's python3-hl7 MLLP client, an independent implementation of the
// simple form, sends two messages on one connection.
TEST_F(SocketServer, MllpSendExchange) {
    if (::access("/usr/bin/mllp_send", X_OK) != 0) GTEST_SKIP() << "python3-hl7 is not installed";
    start();
    testing_support::TempDir folder;
    const auto file = folder / "messages.hl7";
    {
        std::ofstream out(file, std::ios::binary);
        // mllp_send splits the file at EB and strips SB and CR around each message.
        out << requestText("MLLP1") << '\x1c' << requestText("MLLP2") << '\x1c';
    }
    const std::string command =
        "/usr/bin/python3 /usr/bin/mllp_send -p " + std::to_string(port()) + " -f " + file.string() + " 127.0.0.1 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe.release()), 0) << output;

    // It prints each answer as received, followed by a line feed.
    EXPECT_EQ(testing::PrintToString(output), testing::PrintToString(simpleBlock(ackWireText("MLLP1")) + "\n" +
                                                                     simpleBlock(ackWireText("MLLP2")) + "\n"));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].controlId, "MLLP1");
    EXPECT_EQ(calls[1].controlId, "MLLP2");
}

}  // namespace

namespace {

// Forgets to stop in its destructor.
class UnstoppedServer final : public HL7SocketServer {
public:
    using HL7SocketServer::HL7SocketServer;
    void OnMessageReceived(const HL7Message&, HL7Message&, const SockAddrIn&) override {}
};

// Its threads would go on calling into the destroyed derived object: a
// programming error that must show at once.
TEST(SocketServerDeathTest, DestroyingARunningServerAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto server = std::make_unique<UnstoppedServer>(0, HL7SocketServer::DefaultSendTimeoutMs, "127.0.0.1");
            if (server->Start().good()) server.reset();
        },
        "destroyed while running");
}

}  // namespace
