/*
 * Tests DcmBaseSCP through TestScp, a subclass whose behaviour is switched by public fields and
 * which records every log line with its level and association id, plus the ids reported per
 * letter. Setter cases check warnings and resulting getters on a fresh object. The RunningScp
 * fixture runs Run() on a platform::Thread on a free local port. Tests drive it with DCMTK
 * requesters (TestScu) or byte-level peers (RawDicomPeer), then call stop() before checking lines,
 * so the server has finished writing them. Later tests cover start-up reporting, time-outs and
 * peers that stall or ignore an abort.
 */
#include "dcmtools/DcmObjectToString.h"
#include "dcmtools/network/DcmBaseSCP.h"
#include "platform/Thread.h"

#include "TestScp.h"

#include "support/RawDicomPeer.h"
#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmnet/cond.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dcmtools_testing::TestScp;
using testing_support::describe;
using testing_support::TestScu;

// ---------------------------------------------------------------------------
// Setters

struct SetterCase {
    // Shown as the test's suffix; each case starts from a new server.
    const char* name;
    // Applied to a fresh server.
    void (*apply)(DcmBaseSCP& scp);
    // The warnings expected, in order.
    std::vector<std::string> warnings;
    // The parameters expected afterwards.
    const char* aeTitle;
    // 2762 in every expectation where no TLS port was accepted.
    int tlsPort;
    int maxPDU;
    int maxAssociations;
    int maxAssociationsPerEntity;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

// The defaults visible here are title DCMBASESCP, TLS port 2762, maxPDU 16384 and 10/10
// associations. maxPDU accepts 4096 to 131072 inclusive. Out-of-range MaxAssociations becomes 20.
// The per-entity limit must lie within 1 to MaxAssociations, so in PerEntityAboveMaximum 150
// becomes 20 and then 50 fails the 1–20 check. With the fifth argument false, nonzero values
// become 1 with a warning each, while 0/0 is kept silently.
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

// Warnings are compared as an ordered list, so an extra or reordered warning fails.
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

// The return value tells whether the title was taken, and a refused title leaves the previous one
// in place.
TEST(DcmBaseSCPSetters, ReportWhetherTheTitleWasTaken) {
    TestScp scp;
    EXPECT_TRUE(scp.SetNetworkParameters("KRVN", true, 104, false, 2762));
    EXPECT_FALSE(scp.SetNetworkParameters("", true, 104, false, 2762));
    EXPECT_STREQ(scp.GetAETitle(), "KRVN");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(DcmObjectToString, PrintsTheElements) {
    // Only substrings are checked: the tag with VR and value, and the keyword.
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

    // Stopping here means a test that fails midway still ends the server thread before the fixture
    // is destroyed.
    ~RunningScp() override { stop(); }

    // Waiting for the port to listen ensures requesters never connect before Run has opened it.
    void start() {
        ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
        ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(port_)));
    }

    // The joinable check makes repeated calls harmless, since tests call stop() and the destructor
    // calls it again. Releasing the cleanup hold first keeps a test that held it from making Stop
    // wait its full 10 s.
    void stop() {
        if (!thread_.joinable()) return;
        scp_.releaseCleanup();
        EXPECT_TRUE(scp_.Stop(10000));
        thread_.join();
    }

    // A requester that proposes Verification.
    std::unique_ptr<TestScu> scu(const char* calling = "SCU", const char* called = ownTitle) {
        // Network time-out of 5 s; presentation context id 1 proposes Verification.
        auto result = std::make_unique<TestScu>(calling, called, port_, 5);
        result->propose(1, UID_VerificationSOPClass);
        return result;
    }

    int port_;
    TestScp scp_;
    platform::Thread thread_;
    // Written on the server thread when Run returns.
    std::atomic<bool> runResult_{false};
};

// arrange runs before start(), so the server reads the changed fields without racing the test.
// errorLine is expected on association 1.
struct RejectCase {
    const char* name;
    void (*arrange)(TestScp& scp, TestScu& scu);
    const char* errorLine;
    const char* rejection;  // result/source/reason
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// Each case breaks one check, either on the requester side (its application context or called
// title) or on the server side (calling titles, service, Verification). "testscp" is refused
// although it differs from TESTSCP only in case, so the called title is compared case-sensitively.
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

// Each rejected request still gets id 1 under 'Q' and 'J' and nothing under 'A'.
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
// without one is written byte by byte.
std::string requestWithoutImplementationClassUid(const std::string& calling, const std::string& called) {
    // The empty third argument leaves the UID out of the request.
    return testing_support::associateRequest(calling, called, "");
}

// Sends the request on a new connection and returns the answer PDU's type
// and body (-1 when the server only closed the connection).
std::pair<int, std::string> exchangeRawRequest(int port, const std::string& request) {
    // The answer also stays -1 when the connection or the send fails.
    testing_support::RawDicomPeer peer(port);
    std::pair<int, std::string> answer{-1, {}};
    if (peer.connected() && peer.send(request)) answer.first = peer.readPdu(&answer.second);
    return answer;
}

TEST_F(RunningScp, RejectsARequestWithoutImplementationClassUid) {
    start();
    const auto [type, body] = exchangeRawRequest(port_, requestWithoutImplementationClassUid("SCU", ownTitle));
    // The reason is compared with the ASC constant masked to its low byte, the one byte the PDU
    // carries.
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
    // The third argument false lifts the requirement, so the same raw request is accepted.
    scp_.SetAssociationParameters(5, 16384, false, true, 10, 10);
    start();
    const auto [type, body] = exchangeRawRequest(port_, requestWithoutImplementationClassUid("SCU", ownTitle));
    EXPECT_EQ(type, 0x02);  // A-ASSOCIATE-AC
    stop();
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(1));
}

// A full round on association 1: a spawned thread, an echo, release by the peer, then a stop. Run
// returns true and the cleanup hook ran.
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
    // With the fourth argument false, the association runs on the accept thread, so no line
    // mentions a spawned thread.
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

// Ids count requests, not accepted associations: two rejections take 1 and 2, so the accepted one
// is 3.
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

// With a limit of 2, the third request (id 3) is refused by the provider. A release frees its slot
// asynchronously, so waitUntil retries with a new requester each time. Id 3's trace line shows the
// 2 open associations.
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

// With one association per calling title, a second "SCU" is refused as id 2. "scu" is admitted, so
// titles are counted case-sensitively.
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
    // The handler returning a normal condition makes the server abort; the requester sees the
    // abort on its next wait.
    scp_.handling = TestScp::Handling::ReturnNormal;
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_EQ(requester->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1, "DIMSE Failure. Aborting association."));
}

TEST_F(RunningScp, AbortsWhenTheHandlerThrowsAndGoesOn) {
    // After the handler throws, the server keeps accepting. Switching handling before the next
    // connect lets the following association echo and release normally.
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
    // Association 1 is aborted and the exception logged on it, as with a throwing handler.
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

// The policy runs on the association's thread: what it throws ends that
// association only.
TEST_F(RunningScp, AnExceptionInThePolicyEndsOnlyItsAssociation) {
    start();
    auto open = scu();
    ASSERT_TRUE(open->connect().good());
    // Set after the first association is up, so only the second request's receive throws. The
    // first association then still echoes and releases.
    scp_.serviceThrows = true;
    auto next = scu();
    EXPECT_FALSE(next->connect().good());
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogError, 2, "Exception in DcmBaseSCP::ReceiveAssociation"); }));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 2, "policy broke"));

    scp_.serviceThrows = false;
    EXPECT_TRUE(open->echo(1).good());
    auto third = scu();
    ASSERT_TRUE(third->connect().good());
    EXPECT_TRUE(third->release().good());
    EXPECT_TRUE(open->release().good());
}

TEST_F(RunningScp, AnExceptionOnTheAcceptThreadStopsTheServerCleanly) {
    start();
    auto open = scu();
    ASSERT_TRUE(open->connect().good());
    // The accept loop asks for the limit before it takes a connection.
    scp_.limitThrows = true;
    // The open association is aborted and its thread joined.
    EXPECT_EQ(open->waitForNext(), DUL_PEERABORTEDASSOCIATION);
    thread_.join();
    EXPECT_TRUE(scp_.Stop(0));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Exception in DcmBaseSCP::Run"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "An error occurred; shutdown server (limit broke)"));
    EXPECT_TRUE(scp_.cleanedUp);
}

// After Stop returns true the port no longer listens and cleanup has run.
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
    // Stop runs while the requester waits, so the requester observes the server's abort instead of
    // finding a closed socket later.
    EXPECT_EQ(requester->waitForNextWhile([&] { stopped = scp_.Stop(5000); }), DUL_PEERABORTEDASSOCIATION);
    EXPECT_TRUE(stopped);
    thread_.join();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogInfo, 1, "Server is stopping (aborting association)"));
}

TEST_F(RunningScp, StopWithoutTimeReportsNotYetStopped) {
    // With cleanup held, Stop(0) cannot finish and returns false at once. Once released, Run ends,
    // and a second Stop(0) reports true.
    scp_.holdCleanup();
    start();
    EXPECT_FALSE(scp_.Stop(0));
    scp_.releaseCleanup();
    thread_.join();  // the server stops all the same
    EXPECT_TRUE(scp_.Stop(0));
}

// No start(), since the port never listens. Stop still returns true and cleanup has run.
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
    // Exactly one listening entry is expected, for the bind address, not one per interface.
    EXPECT_EQ(testing_support::listeningAddresses(static_cast<std::uint16_t>(port_)),
              std::vector<std::string>{"0100007F"});
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());
    EXPECT_TRUE(requester->release().good());
}

TEST_F(RunningScp, AnAddressThatIsNotNumericIsRefused) {
    // A host name is refused before listening; the reason is wrapped in the "Cannot initialize
    // default network" line.
    scp_.SetBindAddress("localhost");
    ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    const std::string error = fmt::format("Cannot listen on localhost:{} (not a numeric address: localhost)", port_);
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Cannot initialize default network (" + error + ")"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

TEST_F(RunningScp, PortOutOfRangeIsRefused) {
    // Adding 65536 to a valid port puts the port out of range; the same reason appears in the init
    // error and the shutdown line.
    scp_.SetNetworkParameters(ownTitle, true, 65536 + port_, false, 2762);
    ASSERT_TRUE(thread_.start("test-scp", [this] { runResult_ = scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    const std::string invalid = "Invalid port " + std::to_string(65536 + port_);
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "Cannot initialize default network (" + invalid + ")"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, -1, "An error occurred; shutdown server (" + invalid + ")"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

// Whoever starts the server learns whether it accepts, and if not, why.
TEST(DcmBaseSCPStart, WaitUntilAcceptingSaysWhetherItAcceptsOrWhyNot) {
    // One port serves every case. PortHolder occupies it for the held cases and releases it when
    // the optional is reset at the next iteration or at scope end.
    const std::uint16_t port = testing_support::freeTcpPort();
    const std::string portText = std::to_string(port);
    struct Case {
        const char* name;
        const char* bindAddress;
        bool initializeFails;
        bool portHeld;
        std::string failure;  // empty: it accepts; else how the reason begins
    };
    const Case cases[] = {
        {"accepts", "127.0.0.1", false, false, ""},
        {"initialization fails", "127.0.0.1", true, false, "settings unusable"},
        {"port held", "127.0.0.1", false, true, "Cannot listen on 127.0.0.1:" + portText + " (Address already in use)"},
        // DCMTK's own listener on every interface; its text follows.
        {"port held, every interface", "", false, true, "Cannot listen on port " + portText + " ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScp scp;
        scp.SetNetworkParameters(ownTitle, true, port, false, 2762);
        scp.SetBindAddress(c.bindAddress);
        scp.initializeFails = c.initializeFails;
        std::optional<testing_support::PortHolder> holder;
        if (c.portHeld) holder.emplace(port);
        platform::Thread thread;
        ASSERT_TRUE(thread.start("test-scp", [&scp] { scp.Run(); }));

        // Blocks until the server listens or fails. Failures are compared by prefix only, because
        // the rest of the text comes from the system or DCMTK.
        const OFCondition started = scp.WaitUntilAccepting();
        if (c.failure.empty()) {
            EXPECT_TRUE(started.good()) << started.text();
            // No wait: it listens once it says so.
            EXPECT_TRUE(testing_support::isListening(port));
        } else {
            EXPECT_EQ(std::string(started.text()).substr(0, c.failure.size()), c.failure);
        }
        EXPECT_TRUE(scp.Stop(10000));
        thread.join();
    }
}

// An exception from the derived server before it accepts ends the wait too.
TEST(DcmBaseSCPStart, AnInitializationThatThrowsEndsTheWait) {
    class ThrowingScp : public TestScp {
        // Run lets the exception escape, so the thread's lambda catches it. WaitUntilAccepting
        // still returns rather than blocking.
        OFCondition Initialize() override { throw std::runtime_error("broken"); }
    } scp;
    platform::Thread thread;
    ASSERT_TRUE(thread.start("test-scp", [&scp] {
        try {
            scp.Run();
        } catch (const std::runtime_error&) {
        }
    }));
    EXPECT_EQ(std::string(scp.WaitUntilAccepting().text()), "The server ended before it accepted connections");
    thread.join();
}

TEST_F(RunningScp, AConnectAndCloseIsOneInfoLine) {
    start();
    // A temporary peer that connects and closes at once.
    testing_support::RawDicomPeer(port_).close();
    EXPECT_TRUE(testing_support::waitUntil([&] {
        return scp_.hasLine(DcmBaseSCP::LogInfo, 1, "Connection from 127.0.0.1 closed without association request");
    }));
    stop();
    std::vector<std::string> lines;
    for (const auto& line : scp_.lines()) {
        // Only lines of association 1 at Info or above; exactly one is allowed, and no 'Q' report
        // is made for it.
        if (line.assocId == 1 && line.level >= DcmBaseSCP::LogInfo) lines.push_back(line.text);
    }
    EXPECT_THAT(lines, testing::ElementsAre("Connection from 127.0.0.1 closed without association request"));
    EXPECT_THAT(scp_.reports('Q'), testing::IsEmpty());
}

bool hasLineStartingWith(const TestScp& scp, int level, int assocId, const std::string& start) {
    for (const auto& line : scp.lines()) {
        // rfind with position 0 tests for a prefix.
        if (line.level == level && line.assocId == assocId && line.text.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Silent peers (port scanners, health checks that connect and wait) are
// received on threads of their own: a modality is answered at once.
TEST_F(RunningScp, SilentConnectionsDoNotHoldOthers) {
    // The 4 s time-out bounds how long each silent peer is waited on, which the final waitUntil
    // relies on.
    scp_.SetAssociationParameters(4, 16384, true, true, 10, 10);  // a request is awaited 4 s
    start();
    std::vector<std::unique_ptr<testing_support::RawDicomPeer>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<testing_support::RawDicomPeer>(port_));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Each is accepted (and given its id) before the modality connects.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Association received (insecure)"); }));

    // The silent peers took ids 1 to 3, so this requester is association 4.
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());
    EXPECT_TRUE(requester->release().good());
    // Served while the silent ones still wait for their requests.
    for (int id = 1; id <= 3; ++id) {
        // None of the silent peers has failed yet, which shows the modality was served while they
        // still waited.
        EXPECT_FALSE(hasLineStartingWith(scp_, DcmBaseSCP::LogError, id, "Receiving association request failed ("));
    }
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(4));

    // And each of them gives up after the network time-out.
    EXPECT_TRUE(testing_support::waitUntil([&] {
        return hasLineStartingWith(scp_, DcmBaseSCP::LogError, 1, "Receiving association request failed (") &&
               hasLineStartingWith(scp_, DcmBaseSCP::LogError, 2, "Receiving association request failed (") &&
               hasLineStartingWith(scp_, DcmBaseSCP::LogError, 3, "Receiving association request failed (");
    }));
}

// Both 0 and -5 fall back to defaultNetworkTimeout, each with one warning naming the refused
// value.
TEST(DcmBaseSCPTimeouts, ANetworkTimeoutThatIsNotPositiveIsTheDefault) {
    for (int timeout : {0, -5}) {
        TestScp scp;
        scp.SetAssociationParameters(timeout, 16384, true, true, 10, 10);
        EXPECT_EQ(scp.GetNetworkTimeout(), DcmBaseSCP::defaultNetworkTimeout);
        EXPECT_THAT(
            scp.texts(DcmBaseSCP::LogWarning),
            testing::ElementsAre(fmt::format(
                "Cannot set network timeout to {} (not a positive number of seconds; default 30 is used)", timeout)));
    }
}

// Peers that stop in the middle of a PDU, or never answer an A-ABORT, are cut
// when the server stops, however long its time-outs.
class StallingPeers : public RunningScp {
protected:
    StallingPeers() {
        // A 3600 s time-out leaves only Stop to end stalled peers. Not requiring the UID lets raw
        // requests be accepted, and 30 associations leave room for 25 idle ones. "RAW" is added to
        // the accepted calling titles.
        scp_.SetAssociationParameters(3600, 16384, false, true, 30, 30);
        scp_.callingAETitles.insert("RAW");
    }

    // Stops the server and tells whether it stopped within 5 s.
    bool stopsInTime() {
        // The join comes after Stop, so a server that did not stop in time still ends before the
        // test finishes.
        const bool stopped = scp_.Stop(5000);
        thread_.join();
        return stopped;
    }
};

TEST_F(StallingPeers, StopCutsARequestStalledMidPdu) {
    start();
    testing_support::RawDicomPeer peer(port_);
    // The header and a little of the body.
    ASSERT_TRUE(peer.send(requestWithoutImplementationClassUid("RAW", ownTitle).substr(0, 20)));
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Association received (insecure)"); }));
    EXPECT_TRUE(stopsInTime());
}

TEST_F(StallingPeers, StopCutsACommandStalledMidPdu) {
    start();
    testing_support::RawDicomPeer peer(port_);
    ASSERT_TRUE(peer.send(requestWithoutImplementationClassUid("RAW", ownTitle)));
    // The association is accepted first, so the stall happens during command reading, not during
    // the request.
    ASSERT_EQ(peer.readPdu(), 0x02);  // A-ASSOCIATE-AC
    ASSERT_TRUE(peer.send(testing_support::unfinishedDataPdu()));
    EXPECT_TRUE(stopsInTime());
}

TEST_F(StallingPeers, StopCutsIdleAssociationsThatIgnoreTheAbort) {
    start();
    // DCMTK requesters that read nothing: they neither see the A-ABORT nor
    // close their connections.
    std::vector<std::unique_ptr<TestScu>> idle;
    // 25 associations, each logging its own abort; the check looks at the last one, id 25.
    for (int i = 0; i < 25; ++i) {
        idle.push_back(scu());
        ASSERT_TRUE(idle.back()->connect().good()) << i;
    }
    EXPECT_TRUE(stopsInTime());
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogInfo, 25, "Server is stopping (aborting association)"));
}

// An abort whose peer keeps its connection open ends without a stop too: the
// association no longer counts against the limit once it is cut.
TEST_F(StallingPeers, AnIgnoredAbortIsCut) {
    // With a limit of 1, a new association is only admitted once the ignored one has been cut. The
    // loop retries for up to 50 × 200 ms, i.e. 10 s.
    scp_.SetAssociationParameters(3600, 16384, false, true, 1, 1);
    scp_.handling = TestScp::Handling::ReturnNormal;  // aborts each association at once
    start();
    auto ignoring = scu();
    ASSERT_TRUE(ignoring->connect().good());
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogError, 1, "DIMSE Failure. Aborting association."); }));
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        admitted = scu()->connect().good();
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(admitted);
    EXPECT_TRUE(stopsInTime());
}

}  // namespace
