/*
 * Tests HL7SocketClient against a ScriptedPeer, a thread that accepts one loopback connection and
 * plays a fixed list of steps: read a request block, send bytes, wait for the test, close, reset
 * or hold. The SocketClient fixture parses a request message, and exchange connects to the peer
 * and sends it. The time-out given to Connect also bounds the wait for the answer. Tests check the
 * Send result, the parsed response and the lines captured from hl7netLogger. Cases cover split and
 * stray data, answers to other messages, acknowledgement codes, time-outs, dropped or reset
 * connections, refused and stalled connects, and closing while the receive thread is blocked.
 */
#include "HL7NetTestSupport.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7NetConditions.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"
#include "hl7tk/hl7net/HL7SocketClient.h"

#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/OflogCapture.h"
#include "support/WireBytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::wire;
using namespace std::chrono_literals;

// Bounds each accept, read, go and hold wait of a peer, so a client that never connects or sends
// cannot leave the peer thread blocked forever.
constexpr int peerPatienceMs = 20000;  // how long a peer waits for anything before it gives up

// A TCP socket bound to 127.0.0.1 on a free port, which goes into port; it
// listens with the backlog unless that is negative.
int loopbackSocket(int backlog, unsigned long& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A negative backlog skips listen, so the port stays taken but connects to it are refused;
    // backlog 0 is used to fill the accept queue.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || (backlog >= 0 && ::listen(s, backlog) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The failure is only recorded; the socket is still returned and port may then be 0.
        ADD_FAILURE() << "no loopback socket";
    }
    port = ntohs(address.sin_port);
    return s;
}

// A partner on 127.0.0.1 that accepts one connection and plays a script on it:
// read one request block, send bytes, wait for the test's go, close, reset,
// or hold the connection until the peer is destroyed. It stops by itself when
// nothing happens within peerPatienceMs.
class ScriptedPeer {
public:
    // Close and Reset end the script: steps after them are skipped.
    enum class Kind { ReadRequest, Send, WaitForGo, Close, Reset, Hold };
    struct Step {
        Kind kind;
        // Used only by Send steps.
        std::string bytes = {};
    };

    // listener_ and port_ are set before the thread starts, so run and port() see them from the
    // start.
    explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
        listener_ = loopbackSocket(4, port_);
        thread_.start("test-peer", [this] { run(); });
    }

    // Setting stop_ ends a Hold and setting go_ ends a WaitForGo, so join need not wait out
    // peerPatienceMs. A peer no client connected to still sits in its accept poll until the
    // patience runs out.
    ~ScriptedPeer() {
        stop_.set();
        go_.set();
        thread_.join();
        ::close(listener_);
    }

    unsigned long port() const { return port_; }

    // Lets a WaitForGo step continue.
    void go() { go_.set(); }

    // The request bytes, once read (empty when none came in time).
    std::string request() {
        // requestRead_ is manual-reset, so only the first call waits; later calls return at once
        // with whatever the latest ReadRequest stored.
        requestRead_.wait(peerPatienceMs);
        std::lock_guard lock(mutex_);
        return request_;
    }

    // True once the script has run to its end.
    bool waitDone(std::uint32_t timeoutMs) { return done_.wait(timeoutMs); }

private:
    // False on a time-out or a poll error, so callers treat both as "nothing came".
    bool waitReadable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, peerPatienceMs) == 1;
    }

    void run() {
        int connection = -1;
        // Polling first means a test that never connects ends the thread after peerPatienceMs
        // instead of blocking in accept.
        if (waitReadable(listener_)) connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Without a connection the script is skipped, but done_ is still set so waitDone returns.
        if (connection < 0) {
            done_.set();
            return;
        }
        for (const Step& step : script_) {
            switch (step.kind) {
                case Kind::ReadRequest:
                    readRequest(connection);
                    break;
                case Kind::Send:
                    // send may write only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                    // write to a closed connection into an error return instead of SIGPIPE. Any
                    // failure drops the rest of the bytes.
                    for (std::size_t sent = 0; sent < step.bytes.size();) {
                        const ssize_t n =
                            ::send(connection, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    break;
                case Kind::WaitForGo:
                    // go_ resets itself when a wait returns, so each go() releases exactly one
                    // WaitForGo; a go() given early is kept until the step arrives.
                    go_.wait(peerPatienceMs);
                    break;
                case Kind::Close:
                    ::close(connection);
                    connection = -1;
                    break;
                // SO_LINGER on with a zero time makes close send RST instead of an orderly end, so
                // the client sees a reset connection.
                case Kind::Reset: {
                    linger hard{1, 0};  // close with RST
                    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::close(connection);
                    connection = -1;
                    break;
                }
                case Kind::Hold:
                    // Keeps the connection open until the destructor sets stop_ or the patience
                    // runs out.
                    stop_.wait(peerPatienceMs);
                    break;
            }
            // After Close or Reset there is no connection left to act on.
            if (connection < 0) break;
        }
        if (connection >= 0) ::close(connection);
        done_.set();
    }

    // Reads up to the end of one block (EB CR), the end of the stream or the patience.
    void readRequest(int connection) {
        std::string bytes;
        char buffer[4096];
        // Stops once the bytes read so far end with EB CR. Everything a recv returned stays in the
        // request, even bytes past a block's end.
        while (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, wire("<EB><CR>")) != 0) {
            if (!waitReadable(connection)) break;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Each ReadRequest replaces the stored request.
            request_ = bytes;
        }
        requestRead_.set();
    }

    std::vector<Step> script_;
    int listener_ = -1;
    unsigned long port_ = 0;
    platform::Event go_{platform::Event::Reset::Auto};
    // Manual-reset, so once the destructor sets it, every later Hold returns at once too.
    platform::Event stop_{platform::Event::Reset::Manual};
    platform::Event requestRead_{platform::Event::Reset::Manual};
    platform::Event done_{platform::Event::Reset::Manual};
    std::mutex mutex_;  // guards request_
    std::string request_;
    platform::Thread thread_;
};

using Kind = ScriptedPeer::Kind;

// CTRL42 in MSH-10 is the control ID the client waits to see in an answer's MSA-2.
const std::string requestText =
    "MSH|^~\\&|KRVNHL7|KRVN|RIS|HOSP|20240102030405||ORR^O02|CTRL42|P|2.3.1\r"
    "MSA|AA|ORDER7\r";
// Its MSA-2 names CTRL42, so it answers requestText; ACK42 is its own control ID.
const std::string answerText =
    "MSH|^~\\&|RIS|HOSP|KRVNHL7|KRVN|20240102030406||ACK^O02|ACK42|P|2.3.1\r"
    "MSA|AA|CTRL42\r";

using hl7_testing::decodedBlock;
using hl7_testing::ScopedSimpleEncoding;
using hl7_testing::simpleBlock;

class SocketClient : public testing::Test {
protected:
    // Without this, a send on a connection the peer has closed or reset could end the test process
    // with SIGPIPE instead of returning an error.
    void SetUp() override {
        platform::ignoreBrokenPipeSignal();
        ASSERT_TRUE(request_.parse(requestText).good());
    }

    // Connects to the peer and sends the request; the result of Send.
    OFCondition exchange(ScriptedPeer& peer, HL7SocketClient& client, std::uint32_t timeoutMs = 10000) {
        // Only Connect takes the time-out; NoAnswerTimesOut shows it also bounds how long Send
        // waits.
        const OFCondition connected = client.Connect("127.0.0.1", peer.port(), timeoutMs);
        if (connected.bad()) return connected;
        return client.Send(request_, response_);
    }

    // The answer parsed as the client must have parsed it.
    static void expectAnswer(const HL7Message& response) {
        HL7Message expected;
        ASSERT_TRUE(expected.parse(answerText).good());
        EXPECT_EQ(response.getControlID(), "ACK42");
        EXPECT_EQ(response.toString(), expected.toString());
    }

    // Declared first, so capture starts before and ends after the messages, and covers the whole
    // test.
    testing_support::ScopedOflogCapture log_{hl7netLogger};
    HL7Message request_;
    HL7Message response_;
};

// With no connection, Send fails at once and logs why.
TEST_F(SocketClient, SendBeforeConnectFails) {
    HL7SocketClient client;
    EXPECT_EQ(client.Send(request_, response_), HL7EC_SendFailed);
    EXPECT_TRUE(log_.hasLine("ERROR", "sending failed (not connected to server)"));
}

TEST_F(SocketClient, AnswerInOnePiece) {
    // The peer reads the request, sends one whole simple block and keeps the connection open, so
    // the answer, not a closed connection, ends Send.
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, simpleBlock(answerText)}, {Kind::Hold}});
    HL7SocketClient client;
    const OFCondition result = exchange(peer, client);
    ASSERT_TRUE(result.good()) << result.text();
    expectAnswer(response_);
    // The request leaves in the simple form by default.
    EXPECT_EQ(peer.request(), simpleBlock(request_.toString()));

    EXPECT_TRUE(log_.hasLine("DEBUG", "connection established to 127.0.0.1:" + std::to_string(peer.port())));
    EXPECT_TRUE(log_.hasLine("DEBUG", "send LLP block (" + std::to_string(request_.toString().size() + 3) + " byte)"));
    EXPECT_TRUE(log_.hasLine("TRACE", "LLP block data sent"));
    // contains rather than hasLine, since the line goes on after the partner's address.
    EXPECT_TRUE(log_.contains("received data from 127.0.0.1:" + std::to_string(peer.port()), "DEBUG"));
    EXPECT_TRUE(log_.hasLine("TRACE", "response block is complete"));
    EXPECT_EQ(log_.count("ERROR"), 0u);
}

TEST_F(SocketClient, AnswerInSeveralPieces) {
    const std::string answer = simpleBlock(answerText);
    // The first piece, bytes 0 to 9, holds SB and the start of the message.
    const std::size_t cut1 = 10;
    const std::size_t cut2 = answer.size() - 1;  // the final CR comes alone
    ScriptedPeer peer({{Kind::ReadRequest},
                       {Kind::Send, answer.substr(0, cut1)},
                       {Kind::WaitForGo},
                       {Kind::Send, answer.substr(cut1, cut2 - cut1)},
                       {Kind::WaitForGo},
                       {Kind::Send, answer.substr(cut2)},
                       {Kind::Hold}});
    HL7SocketClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), 20000).good());
    // Send runs on its own thread so the test can see it still waiting between pieces.
    auto sending = std::async(std::launch::async, [&] { return client.Send(request_, response_); });

    // After each piece but the last, Send still waits.
    for (std::size_t pieces = 1; pieces <= 2; ++pieces) {
        // The n-th 'received data' line proves piece n arrived; Send must still be pending then,
        // and go() releases the next piece. Only the last piece, the final CR, completes the
        // block.
        ASSERT_TRUE(log_.waitForLines("received data from", "DEBUG", pieces, 20s));
        ASSERT_EQ(sending.wait_for(0ms), std::future_status::timeout) << "after piece " << pieces;
        peer.go();
    }
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
    const OFCondition result = sending.get();
    ASSERT_TRUE(result.good()) << result.text();
    expectAnswer(response_);
    EXPECT_TRUE(log_.hasLine("TRACE", "response block is complete"));
}

TEST_F(SocketClient, NormalFormWhenTheSwitchSaysSo) {
    // Switches the client to the normal form for this scope; the peer's answer is sent in the
    // normal form too.
    ScopedSimpleEncoding normal(false);
    HL7SocketBlock answer(HL7SocketBlock::DataBlock, "23", answerText, false);
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, answer.getEncoded()}, {Kind::Hold}});
    HL7SocketClient client;
    const OFCondition result = exchange(peer, client);
    ASSERT_TRUE(result.good()) << result.text();
    expectAnswer(response_);

    const HL7SocketBlock sent = decodedBlock(peer.request());
    EXPECT_TRUE(sent.getStatus().good());
    EXPECT_FALSE(sent.isSimpleEncoding());
    EXPECT_EQ(sent.getData(), request_.toString());
    // SB, 'D', the default ID '23' and CR open a normal-form block.
    EXPECT_EQ(peer.request().substr(0, 5), wire("<SB>D23<CR>"));
}

TEST_F(SocketClient, NegativeAcknowledgement) {
    // A normal NAK with code X: Send returns an invalid response and logs the code.
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, wire("<SB>N23<CR>X00006017<EB><CR>")}, {Kind::Hold}});
    HL7SocketClient client;
    EXPECT_EQ(exchange(peer, client), HL7EC_InvalidResponse);
    EXPECT_TRUE(log_.hasLine("ERROR", "negative acknowledge received (NAK): code=X"));
}

TEST_F(SocketClient, WrongChecksumInStrictDecoding) {
    HL7SocketBlock answer(HL7SocketBlock::DataBlock, "23", answerText, false);
    std::string bytes = answer.getEncoded();
    // The last checksum digit sits third from the end, before EB and CR; swapping it between '0'
    // and '1' always makes it differ.
    bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';  // last checksum digit
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, bytes}, {Kind::Hold}});
    // Constructed with false: the checksum then fails the answer, which a tolerant decode
    // (WrongChecksumTolerant in the block tests) would only warn about.
    HL7SocketClient client(false);
    EXPECT_EQ(exchange(peer, client), HL7EC_InvalidResponse);
    EXPECT_TRUE(log_.hasLine("ERROR", "invalid block checksum"));
    EXPECT_TRUE(log_.hasLine("ERROR", "invalid response received for message ID 'CTRL42' (Checksum Error)"));
}

TEST_F(SocketClient, AnswerThatIsNoHL7Message) {
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, simpleBlock("hello")}, {Kind::Hold}});
    HL7SocketClient client;
    const OFCondition result = exchange(peer, client);
    // The failure comes from the message parser's module, and the log line repeats its text.
    EXPECT_EQ(result.module(), OFM_hl7tk);
    EXPECT_TRUE(result.bad());
    EXPECT_TRUE(log_.hasLine("ERROR", std::string("failed to decode HL7 message (") + result.text() + ")"));
}

// The answer of another message (MSA-2), here one the partner sends first.
std::string answerTo(const std::string& controlId) {
    std::string text = answerText;
    // 13 is the length of 'MSA|AA|CTRL42', so only the control ID in MSA-2 changes.
    text.replace(text.find("MSA|AA|CTRL42"), 13, "MSA|AA|" + controlId);
    return text;
}

TEST_F(SocketClient, AnswerToAnotherMessageIsDiscardedAndTheWaitGoesOn) {
    // One Send step carries two blocks: an answer to OLD7 and a message without MSA. Both are
    // discarded with a warning before the real answer arrives in the next step.
    ScriptedPeer peer({{Kind::ReadRequest},
                       {Kind::Send, simpleBlock(answerTo("OLD7")) + simpleBlock("MSH|^~\\&|RIS\rPID|1\r")},
                       {Kind::Send, simpleBlock(answerText)},
                       {Kind::Hold}});
    HL7SocketClient client;
    const OFCondition result = exchange(peer, client);
    ASSERT_TRUE(result.good()) << result.text();
    expectAnswer(response_);
    EXPECT_TRUE(log_.hasLine("WARN", "discard response for message ID 'OLD7' (waiting for 'CTRL42')"));
    // An answer without MSA answers nothing.
    EXPECT_TRUE(log_.hasLine("WARN", "discard response for message ID '' (waiting for 'CTRL42')"));
}

// The partner answers the first request only after the client gave up on it:
// that answer must not pass for the answer to the second request.
TEST_F(SocketClient, LateAnswerEndsInATimeoutNotAWrongSuccess) {
    // The peer reads both requests before answering, so the answer to CTRL42 arrives while the
    // client waits for CTRL43 and is discarded.
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::ReadRequest}, {Kind::Send, simpleBlock(answerText)}, {Kind::Hold}});
    HL7SocketClient client;
    // The 300 ms given to Connect bounds both this Send and the second one.
    EXPECT_EQ(exchange(peer, client, 300), HL7EC_ResponseTimeout);

    HL7Message second;
    std::string secondText = requestText;
    // 6 is the length of 'CTRL42'; its first occurrence is MSH-10.
    secondText.replace(secondText.find("CTRL42"), 6, "CTRL43");
    ASSERT_TRUE(second.parse(secondText).good());
    HL7Message response;
    EXPECT_EQ(client.Send(second, response), HL7EC_ResponseTimeout);
    // A failed Send leaves the response empty.
    EXPECT_TRUE(response.getSegments().empty());
    EXPECT_TRUE(log_.hasLine("ERROR", "no response received for message ID 'CTRL43' (timed out)"));
}

struct RefusedAnswerCase {
    const char* name;
    std::string answer;
    OFConditionConst result;
};

void PrintTo(const RefusedAnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the table below on the SocketClient fixture.
class RefusedAnswer : public SocketClient, public testing::WithParamInterface<RefusedAnswerCase> {};

// An answer that is not one whole message is refused, not read in part.
TEST_P(RefusedAnswer, FailsTheSend) {
    const RefusedAnswerCase& c = GetParam();
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, simpleBlock(c.answer)}, {Kind::Hold}});
    HL7SocketClient client;
    EXPECT_EQ(exchange(peer, client), c.result);
    EXPECT_TRUE(
        log_.hasLine("ERROR", std::string("failed to decode HL7 message (") + OFCondition(c.result).text() + ")"));
}

// A NUL byte inside the data makes the message invalid; a second MSH in the same block gives
// MoreThanOneHeader.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAnswer,
    testing::Values(RefusedAnswerCase{"Nul", answerText + std::string(1, '\0') + "X\r", HL7EC_InvalidMessage},
                    RefusedAnswerCase{"TwoMessages", answerText + answerTo("OTHER"), HL7EC_MoreThanOneHeader}),
    [](const testing::TestParamInfo<RefusedAnswerCase>& info) { return info.param.name; });

struct AnswerCodeCase {
    std::string code;    // MSA-1 of the answer
    std::string logged;  // MSA-1 as the invalid-response line shows it; "" for a code of the table
};

void PrintTo(const AnswerCodeCase& c, std::ostream* os) {
    *os << "MSA-1 '" << c.code << "'";
}

class AnswerCode : public SocketClient, public testing::WithParamInterface<AnswerCodeCase> {};

// The six codes of HL7 table 0008, exactly so, are answers; whether one
// refuses is the caller's to read. Any other MSA-1 makes the answer invalid.
TEST_P(AnswerCode, IsOneOfTheTableOrTheAnswerIsInvalid) {
    const AnswerCodeCase& c = GetParam();
    std::string text = answerText;
    // 7 is the length of 'MSA|AA|', so only MSA-1 is replaced.
    text.replace(text.find("MSA|AA|"), 7, "MSA|" + c.code + "|");
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, simpleBlock(text)}, {Kind::Hold}});
    HL7SocketClient client;
    const OFCondition result = exchange(peer, client);
    // A table code must arrive unchanged in the response. Any other code leaves the response empty
    // and logs exactly one error.
    if (c.logged.empty()) {
        ASSERT_TRUE(result.good()) << result.text();
        EXPECT_EQ(response_.findSegment("MSA", 0)->getFieldString(1), c.code);
        EXPECT_EQ(log_.count("ERROR"), 0u);
    } else {
        EXPECT_EQ(result, HL7EC_InvalidResponse);
        EXPECT_TRUE(response_.getSegments().empty());
        EXPECT_TRUE(log_.hasLine(
            "ERROR", "invalid response received for message ID 'CTRL42' (unknown acknowledge code " + c.logged + ")"));
        EXPECT_EQ(log_.count("ERROR"), 1u);
    }
}

// Lower case, padding, a component, an unknown code and an empty field are all refused. A control
// byte shows as <0x01> in the log.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerCode,
    testing::Values(AnswerCodeCase{"AA", ""}, AnswerCodeCase{"AE", ""}, AnswerCodeCase{"AR", ""},
                    AnswerCodeCase{"CA", ""}, AnswerCodeCase{"CE", ""}, AnswerCodeCase{"CR", ""},
                    AnswerCodeCase{"ae", "'ae'"}, AnswerCodeCase{" AE ", "' AE '"}, AnswerCodeCase{"AA^x", "'AA^x'"},
                    AnswerCodeCase{"XX", "'XX'"}, AnswerCodeCase{"", "''"},
                    AnswerCodeCase{"A\x01"
                                   "A",
                                   "'A<0x01>A'"},
                    // At most 16 bytes are shown: 16 whole, 17 cut.
                    AnswerCodeCase{std::string(16, 'A'), "'AAAAAAAAAAAAAAAA'"},
                    AnswerCodeCase{std::string(17, 'A'), "'AAAAAAAAAAAAAAAA...' (17 bytes)"}));

TEST_F(SocketClient, NoAnswerTimesOut) {
    // The peer holds the connection but never answers, so only the 300 ms time-out can end Send.
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Hold}});
    HL7SocketClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(peer, client, 300), HL7EC_ResponseTimeout);
    // The elapsed time must come close to the time-out, which shows Send actually waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(log_.hasLine("ERROR", "no response received for message ID 'CTRL42' (timed out)"));
}

TEST_F(SocketClient, PeerClosingMidAnswer) {
    // Half a block, then an orderly close. The drop is only traced and Send still ends by its
    // time-out, so the single ERROR line is the time-out's.
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, wire("<SB>MSH|^~\\&|RIS")}, {Kind::Close}});
    HL7SocketClient client;
    EXPECT_EQ(exchange(peer, client, 500), HL7EC_ResponseTimeout);
    EXPECT_TRUE(log_.hasLine("TRACE", "connection to server dropped"));
    EXPECT_EQ(log_.count("ERROR"), 1u);  // only the time-out
}

TEST_F(SocketClient, PeerResettingTheConnection) {
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Reset}});
    HL7SocketClient client;
    EXPECT_EQ(exchange(peer, client, 500), HL7EC_ResponseTimeout);
    EXPECT_TRUE(log_.hasLine("TRACE", "connection to server dropped"));

    // The dead connection stays until Close; then the client connects anew.
    EXPECT_EQ(client.Connect("127.0.0.1", peer.port(), 500), HL7EC_SocketError);
    client.Close();
    ScriptedPeer next({{Kind::ReadRequest}, {Kind::Send, simpleBlock(answerText)}, {Kind::Hold}});
    EXPECT_TRUE(exchange(next, client).good());
}

TEST_F(SocketClient, AnswerLargerThanTheCapIsRefusedAtOnce) {
    // SB followed by one byte more than MaxResponseSize and no EB, so the block cannot end within
    // the cap.
    const std::string huge = wire("<SB>") + std::string(HL7SocketClient::MaxResponseSize + 1, 'a');
    ScriptedPeer peer({{Kind::ReadRequest}, {Kind::Send, huge}, {Kind::Hold}});
    HL7SocketClient client;
    // A ten-minute time-out, so only the size cap can end Send within the 60 s wait.
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), 600000).good());
    auto sending = std::async(std::launch::async, [&] { return client.Send(request_, response_); });
    // Long before the ten-minute time-out.
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sending.get(), HL7EC_InvalidResponse);
    // The cap shows as Block Size Error in the invalid-response line.
    EXPECT_TRUE(log_.hasLine("ERROR", "invalid response received for message ID 'CTRL42' (Block Size Error)"));
}

TEST_F(SocketClient, ConnectionRefused) {
    // A bound socket that does not listen keeps the port ours and refuses.
    unsigned long port = 0;
    const int bound = loopbackSocket(-1, port);

    HL7SocketClient client;
    // The log line carries the system's text for ECONNREFUSED.
    EXPECT_EQ(client.Connect("127.0.0.1", port, 5000), HL7EC_SocketError);
    const std::string expected = "failed to connect to 127.0.0.1:" + std::to_string(port) + " (" +
                                 platform::errorText({platform::ErrorDomain::Posix, ECONNREFUSED}) + ")";
    EXPECT_TRUE(log_.hasLine("ERROR", expected)) << expected;
    // A failed Connect leaves the client unconnected.
    EXPECT_EQ(client.Send(request_, response_), HL7EC_SendFailed);
    ::close(bound);
}

TEST_F(SocketClient, ConnectIsBoundedByTheTimeout) {
    // A listener whose accept queue is full leaves new connection attempts waiting.
    unsigned long port = 0;
    // Backlog 0 and eight pending connects fill the accept queue. Nothing accepts them, so the
    // client's attempt stays waiting until its 300 ms time-out, reported as ETIMEDOUT.
    const int listener = loopbackSocket(0, port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so each connect returns at once; only the queued attempt matters, not its
        // result.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(s);
    }

    HL7SocketClient client;
    EXPECT_EQ(client.Connect("127.0.0.1", port, 300), HL7EC_SocketError);
    const std::string expected = "failed to connect to 127.0.0.1:" + std::to_string(port) + " (" +
                                 platform::errorText({platform::ErrorDomain::Posix, ETIMEDOUT}) + ")";
    EXPECT_TRUE(log_.hasLine("ERROR", expected)) << expected;
    for (int s : queued) ::close(s);
    ::close(listener);
}

TEST_F(SocketClient, UnresolvableHostFailsCleanly) {
    HL7SocketClient client;
    // Names under .invalid do not resolve, so Connect fails in name lookup.
    EXPECT_EQ(client.Connect("no-such-host.invalid", 2100, 5000), HL7EC_SocketError);
    EXPECT_EQ(client.Send(request_, response_), HL7EC_SendFailed);
    client.Close();
    // One line for the failure, one for the refused send: no flood.
    ASSERT_EQ(log_.count("ERROR"), 2u);
    EXPECT_TRUE(log_.contains("failed to connect to no-such-host.invalid:2100 (", "ERROR"));
    EXPECT_TRUE(log_.hasLine("ERROR", "sending failed (not connected to server)"));
    // Exactly two lines in total, so Close adds none and the failure logs no extra lines.
    EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(SocketClient, ConnectWhileConnectedFails) {
    ScriptedPeer peer({{Kind::Hold}});
    HL7SocketClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), 5000).good());
    // A second Connect while connected is refused and logged.
    EXPECT_EQ(client.Connect("127.0.0.1", peer.port(), 5000), HL7EC_SocketError);
    EXPECT_TRUE(log_.contains("failed to connect to 127.0.0.1:", "ERROR"));
}

TEST_F(SocketClient, CloseAndDestructorReturnWhileTheReceiveThreadIsBlocked) {
    ScriptedPeer peer({{Kind::Hold}});
    HL7SocketClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), 5000).good());
    // Close runs on another thread while the receive thread waits on a held connection; it must
    // return within 20 s.
    auto closing = std::async(std::launch::async, [&] { client.Close(); });
    ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
    client.Close();  // idempotent
    EXPECT_EQ(client.Send(request_, response_), HL7EC_SendFailed);

    ScriptedPeer second({{Kind::Hold}});
    // The destructor alone must end the connection and its receive thread, as Close does.
    auto destroying = std::async(std::launch::async, [&] {
        HL7SocketClient scoped;
        EXPECT_TRUE(scoped.Connect("127.0.0.1", second.port(), 5000).good());
    });
    ASSERT_EQ(destroying.wait_for(20s), std::future_status::ready);
    // Closing is the owner's doing, not a lost connection.
    EXPECT_FALSE(log_.contains("connection to server dropped"));
    EXPECT_FALSE(log_.contains("communication error"));
}

// Bytes after an answer block, up to the next one, are dropped and named
// once, with their length and the partner, also across requests.
TEST_F(SocketClient, BytesAfterAnAnswerAreNamedOnce) {
    // 'junk' follows the first answer and is reported as 4 bytes, in a single ERROR line, once the
    // next block's SB arrives.
    ScriptedPeer peer({{Kind::ReadRequest},
                       {Kind::Send, simpleBlock(answerText) + "junk"},
                       {Kind::ReadRequest},
                       {Kind::Send, simpleBlock(answerText)},
                       {Kind::Hold}});
    HL7SocketClient client;
    ASSERT_TRUE(exchange(peer, client).good());
    HL7Message second;
    EXPECT_TRUE(client.Send(request_, second).good());
    expectAnswer(second);
    EXPECT_EQ(log_.count("ERROR"), 1u);
    // The line names the byte count and the partner's address and port.
    EXPECT_TRUE(log_.hasLine("ERROR", "missing <SB> delimiter in received data - ignore data (4 bytes from 127.0.0.1:" +
                                          std::to_string(peer.port()) + ")"));
}

// A run that no next block ends is named when the partner closes the
// connection: once, with its length (the line end before it not counted),
// and not again when the client closes.
TEST_F(SocketClient, BytesBeforeThePartnerClosesAreNamedWhenTheConnectionEnds) {
    const std::string stray = "stray bytes";
    // CR LF after the answer, then the stray text, then close: the reported length counts only the
    // stray text.
    ScriptedPeer peer(
        {{Kind::ReadRequest}, {Kind::Send, simpleBlock(answerText)}, {Kind::Send, "\r\n" + stray}, {Kind::Close}});
    HL7SocketClient client;
    ASSERT_TRUE(exchange(peer, client).good());
    expectAnswer(response_);
    // The receive thread has read up to the end of the stream; once it is
    // joined, everything it logs at the connection's end is there.
    ASSERT_TRUE(log_.waitForLines("connection to server dropped", "TRACE", 1, 20s));
    // Closing after the drop must not report the stray bytes a second time.
    client.Close();
    EXPECT_EQ(log_.count("ERROR"), 1u);
    EXPECT_TRUE(log_.hasLine("ERROR", "missing <SB> delimiter in received data - ignore data (" +
                                          std::to_string(stray.size()) +
                                          " bytes from 127.0.0.1:" + std::to_string(peer.port()) + ")"));
}

TEST_F(SocketClient, SeveralMessagesOnOneConnection) {
    // Two request-answer rounds on one connection; the second Send reuses it without a new
    // Connect.
    ScriptedPeer peer({{Kind::ReadRequest},
                       {Kind::Send, simpleBlock(answerText)},
                       {Kind::ReadRequest},
                       {Kind::Send, simpleBlock(answerText)},
                       {Kind::Hold}});
    HL7SocketClient client;
    ASSERT_TRUE(exchange(peer, client).good());
    HL7Message second;
    EXPECT_TRUE(client.Send(request_, second).good());
    expectAnswer(second);
}

}  // namespace
