#include "dcmtools/DcmObjectToString.h"
#include "dcmtools/network/DcmBaseSCP.h"
#include "dcmtools/network/ErrnoText.h"
#include "platform/Thread.h"

#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmnet/cond.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <memory>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing_support::describe;
using testing_support::TestScu;

// A server with a policy the test sets before Run, and a memory of its log
// lines and reports.
class TestScp : public DcmBaseSCP {
public:
    enum class Handling { EchoLoop, ReturnNormal, Throw };

    struct Line {
        int level;
        int assocId;  // -1 for a server-wide line
        std::string text;
    };

    // Policy, set before Run.
    bool initializeFails = false;
    std::set<std::string> callingAETitles = {"SCU", "OTHER", "scu"};
    bool serviceAvailable = true;
    std::atomic<bool> serviceThrows{false};
    std::atomic<bool> acknowledgeReportThrows{false};
    bool acceptVerification = true;
    Handling handling = Handling::EchoLoop;

    std::atomic<bool> cleanedUp{false};

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool hasLine(int level, int assocId, const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const Line& line : lines_) {
            if (line.level == level && line.assocId == assocId && line.text == text) return true;
        }
        return false;
    }
    std::vector<std::string> texts(int level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const Line& line : lines_) {
            if (line.level == level) result.push_back(line.text);
        }
        return result;
    }
    std::vector<int> reports(char kind) const {
        std::lock_guard lock(mutex_);
        return kind == 'Q' ? rq_ : kind == 'A' ? ac_ : rj_;
    }

protected:
    OFCondition Initialize() override {
        if (initializeFails) return OFCondition(0, 1, OF_error, "settings unusable");
        return EC_Normal;
    }
    OFCondition Cleanup() override {
        cleanedUp = true;
        return EC_Normal;
    }
    bool CheckCallingAETitle(const char* title) override { return callingAETitles.count(title) != 0; }
    bool CheckCalledAETitle(const char* title) override { return std::string(title) == GetAETitle(); }
    bool IsServiceAvailable(T_ASC_Parameters*) override {
        if (serviceThrows) throw std::runtime_error("policy broke");
        return serviceAvailable;
    }
    const char* GetRespondingAETitle(int, T_ASC_Association*) override { return nullptr; }

    OFCondition NegotiateAssociation(int, T_ASC_Association* assoc) override {
        const char* abstract[] = {UID_VerificationSOPClass};
        const char* transfer[] = {UID_LittleEndianImplicitTransferSyntax};
        return ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, abstract, acceptVerification ? 1 : 0,
                                                               transfer, 1);
    }

    OFCondition HandleAssociation(int, T_ASC_Association* assoc) override {
        if (handling == Handling::ReturnNormal) return EC_Normal;
        if (handling == Handling::Throw) throw std::runtime_error("handler broke");
        for (;;) {
            if (!WaitForPeerData(assoc)) return DIMSE_NODATAAVAILABLE;
            T_ASC_PresentationContextID id = 0;
            T_DIMSE_Message message{};
            OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &id, &message, nullptr, nullptr);
            if (cond.bad()) return cond;
            if (message.CommandField != DIMSE_C_ECHO_RQ) return DIMSE_BADCOMMANDTYPE;
            cond = DIMSE_sendEchoResponse(assoc, id, &message.msg.CEchoRQ, STATUS_Success, nullptr);
            if (cond.bad()) return cond;
        }
    }

    void Log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
        std::va_list args;
        va_start(args, format);
        add(level, -1, format, args);
        va_end(args);
    }
    void LogAssociation(int level, int assocId, const char* format, ...) override
        __attribute__((format(printf, 4, 5))) {
        std::va_list args;
        va_start(args, format);
        add(level, assocId, format, args);
        va_end(args);
    }
    void ReportAssociationRQ(int assocId, T_ASC_Parameters*) override { report(rq_, assocId); }
    void ReportAssociationAC(int assocId, T_ASC_Parameters*) override {
        if (acknowledgeReportThrows) throw std::runtime_error("report broke");
        report(ac_, assocId);
    }
    void ReportAssociationRJ(int assocId, T_ASC_Parameters*) override { report(rj_, assocId); }

private:
    void add(int level, int assocId, const char* format, std::va_list args) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard lock(mutex_);
        lines_.push_back({level, assocId, text});
    }
    void report(std::vector<int>& list, int assocId) {
        std::lock_guard lock(mutex_);
        list.push_back(assocId);
    }

    mutable std::mutex mutex_;  // guards lines_, rq_, ac_ and rj_
    std::vector<Line> lines_;
    std::vector<int> rq_, ac_, rj_;
};

// ---------------------------------------------------------------------------
// Setters

struct SetterCase {
    const char* name;
    // Applied to a fresh server.
    void (*apply)(DcmBaseSCP& scp);
    // The warnings expected, in order.
    std::vector<std::string> warnings;
    // The parameters expected afterwards.
    const char* aeTitle;
    int tlsPort;
    int maxPDU;
    int maxAssociations;
    int maxAssociationsPerEntity;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

const SetterCase setterCases[] = {
    {"TitleOf16", [](DcmBaseSCP& s) { s.SetNetworkParameters("ABCDEFGHIJKLMNOP", true, 104, false, 2762); }, {},
     "ABCDEFGHIJKLMNOP", 2762, 16384, 10, 10},
    {"TitleOf17", [](DcmBaseSCP& s) { s.SetNetworkParameters("ABCDEFGHIJKLMNOPQ", true, 104, false, 2762); },
     {"Cannot set AE title to 'ABCDEFGHIJKLMNOPQ' (length exceeds maximum length of 16)"}, "DCMBASESCP", 2762, 16384,
     10, 10},
    {"TitleEmpty", [](DcmBaseSCP& s) { s.SetNetworkParameters("", true, 104, false, 2762); },
     {"Cannot set AE title (zero length)"}, "DCMBASESCP", 2762, 16384, 10, 10},
    {"TitleNull", [](DcmBaseSCP& s) { s.SetNetworkParameters(nullptr, true, 104, false, 2762); },
     {"Cannot set AE title (invalid parameter)"}, "DCMBASESCP", 2762, 16384, 10, 10},
    {"TitleWithPercent", [](DcmBaseSCP& s) { s.SetNetworkParameters("%s%n{}ABCDEFGHIJKLMN", true, 104, false, 2762); },
     {"Cannot set AE title to '%s%n{}ABCDEFGHIJKLMN' (length exceeds maximum length of 16)"}, "DCMBASESCP", 2762,
     16384, 10, 10},
    {"TlsPortOnPlainPort", [](DcmBaseSCP& s) { s.SetNetworkParameters("KRVN", true, 104, true, 104); },
     {"Cannot set TLS/SSL network listen port to 104 (assigned as insecure network port)"}, "KRVN", 2762, 16384, 10,
     10},
    {"TlsPortOnDisabledPlainPort", [](DcmBaseSCP& s) { s.SetNetworkParameters("KRVN", false, 104, true, 104); }, {},
     "KRVN", 104, 16384, 10, 10},
    {"MaxPduTooSmall", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 4095, true, true, 10, 10); },
     {"Cannot set maxPDU to 4095 (not in range between 4096-131072)"}, "DCMBASESCP", 2762, 16384, 10, 10},
    {"MaxPduTooLarge", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 131073, true, true, 10, 10); },
     {"Cannot set maxPDU to 131073 (not in range between 4096-131072)"}, "DCMBASESCP", 2762, 16384, 10, 10},
    {"MaxPduSmallest", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 4096, true, true, 10, 10); }, {},
     "DCMBASESCP", 2762, 4096, 10, 10},
    {"MaxPduLargest", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 131072, true, true, 10, 10); }, {},
     "DCMBASESCP", 2762, 131072, 10, 10},
    {"MaxAssociationsZero", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, true, 0, 5); },
     {"Cannot set 'MaxAsssociations' to 0 (not in range 1-100; default 20 is used)"}, "DCMBASESCP", 2762, 16384, 20,
     5},
    {"MaxAssociationsNegative", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, true, -1, 5); },
     {"Cannot set 'MaxAsssociations' to -1 (not in range 1-100; default 20 is used)"}, "DCMBASESCP", 2762, 16384, 20,
     5},
    {"MaxAssociations100", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, true, 100, 100); }, {},
     "DCMBASESCP", 2762, 16384, 100, 100},
    {"PerEntityAboveMaximum", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, true, 150, 50); },
     {"Cannot set 'MaxAsssociations' to 150 (not in range 1-100; default 20 is used)",
      "Cannot set 'maxAssociationsPerEntity' to 50 (not in range 1-20; default 20 is used)"},
     "DCMBASESCP", 2762, 16384, 20, 20},
    {"PerEntityZero", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, true, 8, 0); },
     {"Cannot set 'maxAssociationsPerEntity' to 0 (not in range 1-8; default 8 is used)"}, "DCMBASESCP", 2762, 16384,
     8, 8},
    {"SingleThreadFive", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, false, 5, 1); },
     {"Value 'MaxAsssociations' ignored (single thread mode enabled)"}, "DCMBASESCP", 2762, 16384, 1, 1},
    {"SingleThreadZero", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, false, 0, 0); }, {},
     "DCMBASESCP", 2762, 16384, 0, 0},
    {"SingleThreadPerEntity", [](DcmBaseSCP& s) { s.SetAssociationParameters(30, 16384, true, false, 1, 3); },
     {"Value 'MaxAsssociationsPerEntity' ignored (single thread mode enabled)"}, "DCMBASESCP", 2762, 16384, 1, 1},
};

class SetterTest : public testing::TestWithParam<SetterCase> {};

TEST_P(SetterTest, StoresOrWarns) {
    const SetterCase& c = GetParam();
    TestScp scp;
    c.apply(scp);
    EXPECT_EQ(scp.texts(DcmBaseSCP::LogWarning), c.warnings);
    EXPECT_STREQ(scp.GetAETitle(), c.aeTitle);
    EXPECT_EQ(scp.GetTLSPort(), c.tlsPort);
    EXPECT_EQ(scp.GetMaxPDU(), c.maxPDU);
    EXPECT_EQ(scp.GetMaxAssociations(), c.maxAssociations);
    EXPECT_EQ(scp.GetMaxAssociationsPerEntity(), c.maxAssociationsPerEntity);
}

INSTANTIATE_TEST_SUITE_P(DcmBaseSCP, SetterTest, testing::ValuesIn(setterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DcmBaseSCPSetters, ReportWhetherTheTitleWasTaken) {
    TestScp scp;
    EXPECT_TRUE(scp.SetNetworkParameters("KRVN", true, 104, false, 2762));
    EXPECT_FALSE(scp.SetNetworkParameters("", true, 104, false, 2762));
    EXPECT_STREQ(scp.GetAETitle(), "KRVN");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(ErrnoText, GivesTheRunTimeTexts) {
    EXPECT_STREQ(errnoText(12), "Not enough memory");
    EXPECT_STREQ(errnoText(14), "Bad address ");
    EXPECT_STREQ(errnoText(80), "String was truncated");
    EXPECT_STREQ(errnoText(11), "No more processes or not enough memory or maximum nesting level reached");
    for (int unknown : {0, 15, 26, 35, 37, 43, 79, 81, -1}) {
        EXPECT_STREQ(errnoText(unknown), "No or unknown error") << unknown;
    }
}

TEST(DcmObjectToString, PrintsTheElements) {
    DcmItem item;
    item.putAndInsertString(DCM_PatientName, "Doe^John");
    const std::string text = dcmObjectToString(item);
    EXPECT_THAT(text, testing::HasSubstr("(0010,0010) PN [Doe^John]"));
    EXPECT_THAT(text, testing::HasSubstr("PatientName"));
}

// ---------------------------------------------------------------------------
// A running server

constexpr const char* ownTitle = "TESTSCP";

class RunningScp : public testing::Test {
protected:
    RunningScp() : port_(testing_support::freeTcpPort()) {
        scp_.SetNetworkParameters(ownTitle, true, port_, false, 2762);
        scp_.SetAssociationParameters(5, 16384, true, true, 10, 10);
        scp_.SetBindAddress("127.0.0.1");
    }

    ~RunningScp() override { stop(); }

    void start() {
        ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
        ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(port_)));
    }

    void stop() {
        if (!thread_.joinable()) return;
        EXPECT_TRUE(scp_.Stop(10000));
        thread_.join();
    }

    // A requester that proposes Verification.
    std::unique_ptr<TestScu> scu(const char* calling = "SCU", const char* called = ownTitle) {
        auto result = std::make_unique<TestScu>(calling, called, port_, 5);
        result->propose(1, UID_VerificationSOPClass);
        return result;
    }

    int port_;
    TestScp scp_;
    platform::Thread thread_;
    std::atomic<bool> runResult_{false};
};

struct RejectCase {
    const char* name;
    void (*arrange)(TestScp& scp, TestScu& scu);
    const char* errorLine;
    const char* rejection;  // result/source/reason
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

const RejectCase rejectCases[] = {
    {"ApplicationContext",
     [](TestScp&, TestScu& scu) {
         std::strcpy(scu.params()->DULparams.applicationContextName, "1.2.840.10008.3.1.1.1.1");
     },
     "Reject association (bad application context)", "2/1/0x0102"},
    {"CallingAETitle", [](TestScp& scp, TestScu&) { scp.callingAETitles = {"SOMEONE"}; },
     "Reject association (bad AE sender)", "1/1/0x0103"},
    {"CalledAETitle", [](TestScp&, TestScu& scu) { std::strcpy(scu.params()->DULparams.calledAPTitle, "testscp"); },
     "Reject association (bad AE receiver)", "1/1/0x0107"},
    {"ServiceNotAvailable", [](TestScp& scp, TestScu&) { scp.serviceAvailable = false; },
     "Reject association (bad AE service)", "1/1/0x0101"},
    {"NoPresentationContext", [](TestScp& scp, TestScu&) { scp.acceptVerification = false; },
     "Reject association (no accepted presentation context)", "1/1/0x0101"},
};

class RejectTest : public RunningScp, public testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, SendsTheReasonOfTheFailedCheck) {
    const RejectCase& c = GetParam();
    auto requester = scu();
    c.arrange(scp_, *requester);
    start();

    EXPECT_EQ(requester->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(requester->rejection()), c.rejection);
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, c.errorLine));
    EXPECT_THAT(scp_.reports('Q'), testing::ElementsAre(1));
    EXPECT_THAT(scp_.reports('J'), testing::ElementsAre(1));
    EXPECT_THAT(scp_.reports('A'), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(DcmBaseSCP, RejectTest, testing::ValuesIn(rejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// DCMTK's requester always sends an implementation class UID; a request
// without one is written byte by byte (PS3.8 9.3.2), proposing Verification
// with Implicit VR Little Endian.
std::string item(std::uint8_t type, const std::string& content) {
    std::string bytes{static_cast<char>(type), '\0'};
    bytes += static_cast<char>(content.size() >> 8);
    bytes += static_cast<char>(content.size() & 0xFF);
    return bytes + content;
}

std::string aeField(std::string title) {
    title.resize(16, ' ');
    return title;
}

std::string requestWithoutImplementationClassUid(const std::string& calling, const std::string& called) {
    const std::string presentationContext = std::string{'\x01', '\0', '\0', '\0'} +  // id 1, reserved
                                            item(0x30, "1.2.840.10008.1.1") +        // Verification
                                            item(0x40, "1.2.840.10008.1.2");         // Implicit VR LE
    const std::string maximumLength{'\0', '\0', '\x40', '\0'};                     // 16384
    const std::string body = std::string{'\0', '\x01', '\0', '\0'} +                 // protocol version 1
                             aeField(called) + aeField(calling) + std::string(32, '\0') +
                             item(0x10, "1.2.840.10008.3.1.1.1") +  // application context
                             item(0x20, presentationContext) +
                             item(0x50, item(0x51, maximumLength));  // user information: max length only
    std::string pdu{'\x01', '\0'};                                   // A-ASSOCIATE-RQ
    for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>((body.size() >> shift) & 0xFF);
    return pdu + body;
}

// Sends the request on a new connection and returns the answer PDU's type
// and body (empty when the server only closed the connection).
std::pair<int, std::string> exchangeRawRequest(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::pair<int, std::string> answer{-1, {}};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        unsigned char header[6];
        if (::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
            const std::size_t length = (std::size_t{header[2]} << 24) | (std::size_t{header[3]} << 16) |
                                       (std::size_t{header[4]} << 8) | header[5];
            answer.first = header[0];
            answer.second.resize(std::min<std::size_t>(length, 65536));
            ::recv(fd, answer.second.data(), answer.second.size(), MSG_WAITALL);
        }
    }
    ::close(fd);
    return answer;
}

TEST_F(RunningScp, RejectsARequestWithoutImplementationClassUid) {
    start();
    const auto [type, body] = exchangeRawRequest(port_, requestWithoutImplementationClassUid("SCU", ownTitle));
    ASSERT_EQ(type, 0x03);  // A-ASSOCIATE-RJ: reserved, result, source, reason
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body[1], ASC_RESULT_REJECTEDPERMANENT);
    EXPECT_EQ(body[2], ASC_SOURCE_SERVICEUSER);
    EXPECT_EQ(body[3], ASC_REASON_SU_NOREASON & 0xFF);
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, "Reject association (unknown implementation class UID)"));
    EXPECT_THAT(scp_.reports('J'), testing::ElementsAre(1));
}

TEST_F(RunningScp, AcceptsWithoutImplementationClassUidWhenNotRequired) {
    scp_.SetAssociationParameters(5, 16384, false, true, 10, 10);
    start();
    const auto [type, body] = exchangeRawRequest(port_, requestWithoutImplementationClassUid("SCU", ownTitle));
    EXPECT_EQ(type, 0x02);  // A-ASSOCIATE-AC
    stop();
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(1));
}

TEST_F(RunningScp, ServesAnAssociationOnItsThreadUntilRelease) {
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    DIC_US status = 0xFFFF;
    EXPECT_TRUE(requester->echo(1, &status).good());
    EXPECT_EQ(status, STATUS_Success);
    EXPECT_TRUE(requester->release().good());
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogTrace, 1, "Association thread <1> spawned for 'SCU'"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogInfo, 1, "Peer requested release (releasing association)"));
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(1));
    EXPECT_TRUE(runResult_);
    EXPECT_TRUE(scp_.cleanedUp);
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Received shutdown signal (stop server)"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Server stopped"));
}

TEST_F(RunningScp, ServesInlineInSingleThreadedMode) {
    scp_.SetAssociationParameters(5, 16384, true, false, 1, 1);
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());
    EXPECT_TRUE(requester->release().good());
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogInfo, 1, "Peer requested release (releasing association)"));
    for (const auto& line : scp_.lines()) EXPECT_THAT(line.text, testing::Not(testing::HasSubstr("spawned")));
}

TEST_F(RunningScp, IdsGrowWithEveryRequestRejectedOnesIncluded) {
    scp_.callingAETitles = {"SCU"};
    start();
    EXPECT_EQ(scu("NOBODY")->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(scu("NOBODY")->connect(), DUL_ASSOCIATIONREJECTED);
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->release().good());
    stop();
    EXPECT_THAT(scp_.reports('Q'), testing::ElementsAre(1, 2, 3));
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(3));
}

TEST_F(RunningScp, LimitsSimultaneousAssociations) {
    scp_.SetAssociationParameters(5, 16384, true, true, 2, 2);
    start();
    auto first = scu("SCU");
    auto second = scu("OTHER");
    ASSERT_TRUE(first->connect().good());
    ASSERT_TRUE(second->connect().good());

    auto third = scu("scu");
    EXPECT_EQ(third->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(third->rejection()), "2/3/0x0302");  // transient, provider, local limit

    // Once one of the two has ended, a new request is accepted.
    EXPECT_TRUE(first->release().good());
    std::unique_ptr<TestScu> fourth;
    EXPECT_TRUE(testing_support::waitUntil([&] {
        fourth = scu("scu");
        return fourth->connect().good();
    }));
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 3, "Reject association (maximum associations reached)"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogTrace, 3, "Open associations: 2 (max associations allowed: 2)"));
}

TEST_F(RunningScp, LimitsAssociationsPerCallingAETitle) {
    scp_.SetAssociationParameters(5, 16384, true, true, 10, 1);
    start();
    auto first = scu("SCU");
    ASSERT_TRUE(first->connect().good());

    auto second = scu("SCU");
    EXPECT_EQ(second->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(second->rejection()), "2/3/0x0302");

    // Titles that differ only in case count apart.
    auto other = scu("scu");
    EXPECT_TRUE(other->connect().good());
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 2, "Reject association (maximum associations per reached)"));
    EXPECT_TRUE(
        scp_.hasLine(DcmBaseSCP::LogTrace, 2, "Open associations for AE 'SCU': 1 (max associations allowed: 1)"));
}

TEST_F(RunningScp, AbortsWhenTheHandlerReturnsNormal) {
    scp_.handling = TestScp::Handling::ReturnNormal;
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, "DIMSE Failure. Aborting association."));
}

TEST_F(RunningScp, AbortsWhenTheHandlerThrowsAndGoesOn) {
    scp_.handling = TestScp::Handling::Throw;
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogError, 1, "Exception in DcmBaseSCP::ProcessAssociation"); }));

    scp_.handling = TestScp::Handling::EchoLoop;
    auto next = scu();
    ASSERT_TRUE(next->connect().good());
    EXPECT_TRUE(next->echo(1).good());
    EXPECT_TRUE(next->release().good());
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, "handler broke"));
}

// The report of the acknowledgement runs on the association's thread as
// well: when it throws, that association is aborted and its connection
// closed, not left open without a thread.
TEST_F(RunningScp, AbortsWhenTheAcknowledgementReportThrows) {
    scp_.acknowledgeReportThrows = true;
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogError, 1, "Exception in DcmBaseSCP::ProcessAssociation"); }));
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, "report broke"));
}

TEST_F(RunningScp, AnExceptionOnTheAcceptThreadStopsTheServerCleanly) {
    start();
    auto open = scu();
    ASSERT_TRUE(open->connect().good());
    scp_.serviceThrows = true;
    auto next = scu();
    EXPECT_FALSE(next->connect().good());
    // The open association is aborted and its thread joined.
    EXPECT_EQ(open->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    thread_.join();
    EXPECT_TRUE(scp_.Stop(0));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Exception in DcmBaseSCP::Run"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "An error occurred; shutdown server (policy broke)"));
    EXPECT_TRUE(scp_.cleanedUp);
}

TEST_F(RunningScp, StopsWithoutAssociation) {
    start();
    EXPECT_TRUE(scp_.Stop(3000));
    thread_.join();
    EXPECT_TRUE(runResult_);
    EXPECT_TRUE(scp_.cleanedUp);
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

TEST_F(RunningScp, StopAbortsAnIdleAssociationAndJoinsItsThread) {
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());

    // The peer listens while the server stops, as a modality does.
    bool stopped = false;
    EXPECT_EQ(requester->waitForNextWhile([&] { stopped = scp_.Stop(5000); }), DUL_PEERABORTEDASSOCIATION);
    EXPECT_TRUE(stopped);
    thread_.join();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogInfo, 1, "Server is stopping (aborting association)"));
}

TEST_F(RunningScp, StopWithoutTimeReportsNotYetStopped) {
    start();
    EXPECT_FALSE(scp_.Stop(0));
    thread_.join();  // the server stops all the same
    EXPECT_TRUE(scp_.Stop(0));
}

TEST_F(RunningScp, FailedInitializationStopsTheServer) {
    scp_.initializeFails = true;
    ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "An error occurred; shutdown server (settings unusable)"));
    EXPECT_TRUE(scp_.cleanedUp);
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

TEST_F(RunningScp, ListensOnTheBindAddressOnly) {
    start();
    EXPECT_EQ(testing_support::listeningAddresses(static_cast<std::uint16_t>(port_)),
              std::vector<std::string>{"0100007F"});
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());
    EXPECT_TRUE(requester->release().good());
}

TEST_F(RunningScp, AnAddressThatIsNotNumericIsRefused) {
    scp_.SetBindAddress("localhost");
    ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    const std::string error = fmt::format("Cannot listen on localhost:{} (not a numeric address: localhost)", port_);
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Cannot initialize default network (" + error + ")"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

TEST_F(RunningScp, PortOutOfRangeIsRefused) {
    scp_.SetNetworkParameters(ownTitle, true, 65536 + port_, false, 2762);
    ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    const std::string invalid = "Invalid port " + std::to_string(65536 + port_);
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Cannot initialize default network (" + invalid + ")"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "An error occurred; shutdown server (" + invalid + ")"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

TEST_F(RunningScp, ASilentConnectionDoesNotHoldTheAcceptLoop) {
    scp_.SetAssociationParameters(2, 16384, true, true, 10, 10);  // the request is awaited 2 s
    start();
    // A TCP peer that never sends its request.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Served once the silent one has timed out.
    TestScu requester("SCU", ownTitle, port_, 20);
    requester.propose(1, UID_VerificationSOPClass);
    ASSERT_TRUE(requester.connect().good());
    EXPECT_TRUE(requester.echo(1).good());
    EXPECT_TRUE(requester.release().good());
    ::close(silent);
    stop();
    bool silentOneFailed = false;
    for (const auto& line : scp_.lines()) {
        if (line.assocId == 1 && line.level == DcmBaseSCP::LogError &&
            line.text.rfind("Receiving association request failed (", 0) == 0) {
            silentOneFailed = true;
        }
    }
    EXPECT_TRUE(silentOneFailed);
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(2));
}

}  // namespace
