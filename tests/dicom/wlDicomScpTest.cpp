/*
 * Tests the worklist DICOM server wlDicomScp from outside and in parts. Most tests follow one
 * path: configure writes the server's settings, the server runs on a thread, a peer talks to it,
 * and the server is stopped before the captured log is checked, so that all of its log lines are
 * written first. The peers are DCMTK's echoscu, TestScu for associations and single DIMSE
 * commands, and RawDicomPeer for raw bytes. Tables of cases drive the parameterised tests, and
 * their PrintTo overloads name each case. The logging bridge, association reports and observers
 * are also tested on a bare wlDicomScp with no network.
 */
#include "DicomScpFixture.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "platform/Thread.h"

#include "support/MemoryLog.h"
#include "support/RawDicomPeer.h"
#include "support/RunProgram.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/cond.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dicom_test::DicomScpTest;
using dicom_test::indexOf;
using dicom_test::mpps;
using dicom_test::mppsRetrieve;
using dicom_test::verification;
using dicom_test::worklistFind;
using testing::HasSubstr;
using testing_support::describe;
using testing_support::MemoryLog;
using testing_support::TestScu;

// DCMTK's echoscu from calling to KRVN, giving up after seconds at each step
// (connect, association, DIMSE).
testing_support::ProgramResult echoscu(const char* calling, const char* seconds, int port) {
    // The same seconds go to -to, -ta and -td, so with "1" echoscu fails as soon as connecting,
    // negotiating or any DIMSE step takes longer than one second.
    return testing_support::runProgram({"echoscu", "-aet", calling, "-aec", "KRVN", "-to", seconds, "-ta", seconds,
                                        "-td", seconds, "127.0.0.1", std::to_string(port)});
}

// A full C-ECHO round trip; stop comes before the log checks so that every line of association 1
// is already written.
TEST_F(DicomScpTest, AnswersEchoscu) {
    configure();
    start();
    const auto echo = echoscu("REMOTEAE", "10", port_);
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    stop();

    // The peer's address lies between head and tail and is not checked, so only the frame around
    // it is matched.
    const std::string head = "SCP-1: Received association request from 'REMOTEAE' (";
    const std::string tail = "). Receiver is 'KRVN'.";
    bool requestLine = false;
    for (const auto& line : log_->lines()) {
        const std::string& text = line.text;
        // rfind(head, 0) == 0 tests for a prefix and compare tests for a suffix; the size check
        // comes first, so the address part must be non-empty and text.size() - tail.size() cannot
        // wrap.
        requestLine |= line.level == "INFO" && text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
                       text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    EXPECT_TRUE(requestLine);
    // Together these checks need the three lines to appear in the order received, sending, sent.
    const int received = indexOf(*log_, "INFO", "SCP-1: Received C-ECHO Request");
    const int sending = indexOf(*log_, "INFO", "SCP-1: Sending C-ECHO Response");
    const int sent = indexOf(*log_, "INFO", "SCP-1: C-ECHO Response sent");
    EXPECT_GE(received, 0);
    EXPECT_LT(received, sending);
    EXPECT_LT(sending, sent);
    // These DEBUG texts go on past a newline into a parameter dump, so only their start is
    // matched.
    EXPECT_TRUE(log_->contains("SCP-1: Request parameter:\n", "DEBUG"));
    EXPECT_TRUE(log_->contains("SCP-1: Acknowledge parameter:\n", "DEBUG"));
    EXPECT_TRUE(log_->contains("SCP-1: Received DIMSE command\n", "DEBUG"));
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-1: Peer requested release (releasing association)"));
    EXPECT_TRUE(log_->hasLine("INFO", "Initializing DICOM SCP ..."));
    EXPECT_TRUE(log_->hasLine("INFO", "DICOM SCP initialized"));
}

// The title differs from the accepted "REMOTEAE" only in case, so the comparison of calling titles
// must be case-sensitive.
TEST_F(DicomScpTest, EchoscuWithTheWrongCaseIsRejected) {
    configure();
    start();
    const auto echo = echoscu("remoteae", "10", port_);
    EXPECT_NE(echo.exitCode, 0);
    EXPECT_THAT(echo.output, HasSubstr("Calling AE Title Not Recognized"));
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: Reject association (bad AE sender)"));
    EXPECT_TRUE(log_->contains("SCP-1: Rejection parameter:\n", "DEBUG"));
}

// An association request the server rejects, by its AE title policy or for
// want of a presentation context it accepts.
struct RejectionCase {
    // name: the suffix of the test's name, through the generator lambda of
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    const char* calling;
    const char* called;
    const char* abstractSyntax;  // of the one context proposed
    const char* rejection;       // result/source/reason
    const char* errorLine;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const RejectionCase& c, std::ostream* os) {
    *os << c.name;
}

// Two cases per kind of bad title (unknown, and only the case wrong) for calling and called, and
// one whose only context proposes CT Image Storage, which this server does not accept.
const RejectionCase rejectionCases[] = {
    {"UnknownCalling", "STRANGER", "KRVN", verification, "1/1/0x0103", "SCP-1: Reject association (bad AE sender)"},
    {"CallingInOtherCase", "remoteae", "KRVN", verification, "1/1/0x0103", "SCP-1: Reject association (bad AE sender)"},
    {"WrongCalled", "REMOTEAE", "OTHERSCP", verification, "1/1/0x0107", "SCP-1: Reject association (bad AE receiver)"},
    {"CalledInOtherCase", "REMOTEAE", "krvn", verification, "1/1/0x0107",
     "SCP-1: Reject association (bad AE receiver)"},
    {"OnlyUnsupportedContexts", "REMOTEAE", "KRVN", UID_CTImageStorage, "1/1/0x0101",
     "SCP-1: Reject association (no accepted presentation context)"},
};

class RejectionTest : public DicomScpTest, public testing::WithParamInterface<RejectionCase> {};

// The rejection is read back as "result/source/reason" text through describe; stop comes before
// the check so the server's ERROR line is already in the log.
TEST_P(RejectionTest, RejectsPermanentlyByTheServiceUser) {
    const RejectionCase& c = GetParam();
    configure();
    start();
    TestScu requester(c.calling, c.called, port_);
    requester.propose(1, c.abstractSyntax);
    EXPECT_EQ(requester.connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(requester.rejection()), c.rejection);
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", c.errorLine));
}

// The lambda makes names such as
// wlDicomScp/RejectionTest.RejectsPermanentlyByTheServiceUser/UnknownCalling, so each case name
// must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(wlDicomScp, RejectionTest, testing::ValuesIn(rejectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With nullptr no Entity elements are written, so no calling title can match; the start-up warning
// says so, and the rejection matches the UnknownCalling case.
TEST_F(DicomScpTest, WithoutEntitiesEveryAssociationIsRejected) {
    configure(R"(AETitle="KRVN")", nullptr);
    start();
    EXPECT_TRUE(log_->hasLine(
        "WARN",
        "There are no entities registered. Any client connection will be rejected with 'bad AE sender' error."));
    auto requester = scu();
    EXPECT_EQ(requester->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(requester->rejection()), "1/1/0x0103");
}

TEST_F(DicomScpTest, PeerTextsStayText) {
    configure();
    start();
    // The calling title is made of printf and fmt placeholders; the log line must carry them as
    // they are, not expanded.
    auto requester = scu("{}%s%n{0}", "KRVN");
    EXPECT_EQ(requester->connect(), DUL_ASSOCIATIONREJECTED);
    stop();
    EXPECT_TRUE(log_->contains("SCP-1: Received association request from '{}%s%n{0}' ("));
}

// Worked trace: REMOTEAE is accepted as SCP-1; a second REMOTEAE is over the per-title limit of 1
// (SCP-2); OTHERAE is accepted as SCP-3 and reaches the total of 2; THIRDAE is over the total
// (SCP-4). The SCP numbers count rejected requests too.
TEST_F(DicomScpTest, EnforcesTheAssociationLimits) {
    configure(R"(AETitle="KRVN" maxAssociations="2" maxConnectionsPerAETitle="1")");
    start();
    auto first = scu("REMOTEAE");
    ASSERT_TRUE(first->connect().good());

    auto sameTitle = scu("REMOTEAE");
    EXPECT_EQ(sameTitle->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(sameTitle->rejection()), "2/3/0x0302");  // transient, provider, local limit

    auto second = scu("OTHERAE");
    ASSERT_TRUE(second->connect().good());

    auto third = scu("THIRDAE");
    EXPECT_EQ(third->connect(), DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(describe(third->rejection()), "2/3/0x0302");
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-2: Reject association (maximum associations per reached)"));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-4: Reject association (maximum associations reached)"));
}

// The transfer syntax accepted for each proposed context ("" for a refused
// one).
struct NegotiationCase {
    // One proposed context: id is the presentation context ID, transferSyntaxes is the list
    // offered in this order, and accepted is the syntax the server must choose, or "" when it must
    // refuse the context.
    struct Context {
        T_ASC_PresentationContextID id;
        const char* abstractSyntax;
        std::vector<const char*> transferSyntaxes;
        const char* accepted;
    };
    const char* name;
    std::vector<Context> contexts;
};

void PrintTo(const NegotiationCase& c, std::ostream* os) {
    *os << c.name;
}

// In the first case the CT storage context is refused for its abstract syntax and the verification
// context for offering only JPEG; the worklist context gets its one syntax.
const NegotiationCase negotiationCases[] = {
    {"ImplicitOnlyAcceptedOthersRefused",
     {{1, worklistFind, {UID_LittleEndianImplicitTransferSyntax}, UID_LittleEndianImplicitTransferSyntax},
      {3, UID_CTImageStorage, {UID_LittleEndianImplicitTransferSyntax}, ""},
      {5, verification, {UID_JPEGProcess1TransferSyntax}, ""}}},
    // Explicit VR in the host's byte order first, then the other, then
    // implicit.
    {"ExplicitVrInTheHostsByteOrderPreferred",
     {{1,
       worklistFind,
       {UID_LittleEndianImplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
        UID_LittleEndianExplicitTransferSyntax},
       UID_LittleEndianExplicitTransferSyntax},
      {3,
       mpps,
       {UID_LittleEndianImplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax},
       UID_BigEndianExplicitTransferSyntax},
      {5, mppsRetrieve, {UID_LittleEndianExplicitTransferSyntax}, UID_LittleEndianExplicitTransferSyntax},
      {7, verification, {UID_LittleEndianImplicitTransferSyntax}, UID_LittleEndianImplicitTransferSyntax}}},
};

class NegotiationTest : public DicomScpTest, public testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, AcceptsEachContextWithItsTransferSyntax) {
    configure();
    start();
    TestScu requester("REMOTEAE", "KRVN", port_);
    for (const auto& context : GetParam().contexts) {
        requester.propose(context.id, context.abstractSyntax, context.transferSyntaxes);
    }
    ASSERT_TRUE(requester.connect().good());
    // The expected values in this table assume a little-endian host; on a big-endian one the
    // preferred syntaxes would differ, so the test stops there.
    ASSERT_EQ(gLocalByteOrder, EBO_LittleEndian);
    for (const auto& context : GetParam().contexts) {
        // The ID is cast to int so that a failure prints it as a number and not as a character.
        EXPECT_EQ(requester.acceptedTransferSyntax(context.id), context.accepted) << static_cast<int>(context.id);
    }
    EXPECT_TRUE(requester.release().good());
}

INSTANTIATE_TEST_SUITE_P(wlDicomScp, NegotiationTest, testing::ValuesIn(negotiationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command the server must refuse, built for one presentation context.
struct RefusedCase {
    // build fills in the whole command; withDataset says whether a dataset follows it, and must
    // agree with the DataSetType that build sets.
    const char* name;
    const char* abstractSyntax;
    void (*build)(T_DIMSE_Message& message);
    bool withDataset;
    const char* errorLine;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case is a command the server does not serve on that context; it must abort the association
// instead of sending a response. EchoResponse sends a response command where a request is due.
const RefusedCase refusedCases[] = {
    {"CStore", verification,
     [](T_DIMSE_Message& m) {
         m.CommandField = DIMSE_C_STORE_RQ;
         m.msg.CStoreRQ.MessageID = 1;
         std::strcpy(m.msg.CStoreRQ.AffectedSOPClassUID, UID_CTImageStorage);
         std::strcpy(m.msg.CStoreRQ.AffectedSOPInstanceUID, "1.2.3.4");
         m.msg.CStoreRQ.DataSetType = DIMSE_DATASET_PRESENT;
     },
     true, "SCP-1: DIMSE C-STORE not supported by this AE"},
    {"CMove", verification,
     [](T_DIMSE_Message& m) {
         m.CommandField = DIMSE_C_MOVE_RQ;
         m.msg.CMoveRQ.MessageID = 1;
         std::strcpy(m.msg.CMoveRQ.AffectedSOPClassUID, UID_MOVEPatientRootQueryRetrieveInformationModel);
         std::strcpy(m.msg.CMoveRQ.MoveDestination, "ELSEWHERE");
         m.msg.CMoveRQ.DataSetType = DIMSE_DATASET_PRESENT;
     },
     true, "SCP-1: DIMSE C-MOVE not supported by this AE"},
    {"NDelete", mpps,
     [](T_DIMSE_Message& m) {
         m.CommandField = DIMSE_N_DELETE_RQ;
         m.msg.NDeleteRQ.MessageID = 1;
         std::strcpy(m.msg.NDeleteRQ.RequestedSOPClassUID, mpps);
         std::strcpy(m.msg.NDeleteRQ.RequestedSOPInstanceUID, "1.2.3.4");
         m.msg.NDeleteRQ.DataSetType = DIMSE_DATASET_NULL;
     },
     false, "SCP-1: DIMSE N-DELETE not supported by this AE"},
    {"NAction", mpps,
     [](T_DIMSE_Message& m) {
         m.CommandField = DIMSE_N_ACTION_RQ;
         m.msg.NActionRQ.MessageID = 1;
         std::strcpy(m.msg.NActionRQ.RequestedSOPClassUID, mpps);
         std::strcpy(m.msg.NActionRQ.RequestedSOPInstanceUID, "1.2.3.4");
         m.msg.NActionRQ.ActionTypeID = 1;
         m.msg.NActionRQ.DataSetType = DIMSE_DATASET_NULL;
     },
     false, "SCP-1: DIMSE N-ACTION not supported by this AE"},
    {"EchoResponse", verification,
     [](T_DIMSE_Message& m) {
         m.CommandField = DIMSE_C_ECHO_RSP;
         m.msg.CEchoRSP.MessageIDBeingRespondedTo = 1;
         m.msg.CEchoRSP.DimseStatus = STATUS_Success;
         m.msg.CEchoRSP.DataSetType = DIMSE_DATASET_NULL;
         m.msg.CEchoRSP.opts = O_ECHO_AFFECTEDSOPCLASSUID;
         std::strcpy(m.msg.CEchoRSP.AffectedSOPClassUID, verification);
     },
     false, "SCP-1: unknown command (0x00008030) is not supported"},
};

class RefusedCommandTest : public DicomScpTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommandTest, AbortsWithoutResponse) {
    const RefusedCase& c = GetParam();
    configure();
    start();
    TestScu requester("REMOTEAE", "KRVN", port_);
    requester.propose(1, c.abstractSyntax);
    ASSERT_TRUE(requester.connect().good());
    // Value-initialisation zeroes every field that build leaves alone, including opts and the UID
    // strings.
    T_DIMSE_Message message{};
    c.build(message);
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "Doe^John");
    // A small dataset goes along only for the commands that announce one.
    ASSERT_TRUE(requester.send(message, 1, c.withDataset ? &dataset : nullptr).good());
    // The next thing the peer sees is the abort; no response is sent first.
    EXPECT_EQ(requester.waitForNext(), DUL_PEERABORTEDASSOCIATION);
    stop();
    EXPECT_TRUE(log_->hasLine("ERROR", c.errorLine));
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-1: DIMSE Failure. Aborting association."));
}

INSTANTIATE_TEST_SUITE_P(wlDicomScp, RefusedCommandTest, testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A C-CANCEL for message 1 arrives when no C-FIND is running. The server only warns, and the echo
// that follows shows the association is still usable.
TEST_F(DicomScpTest, ALateCancelIsIgnored) {
    configure();
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    T_DIMSE_Message cancel{};
    cancel.CommandField = DIMSE_C_CANCEL_RQ;
    cancel.msg.CCancelRQ.MessageIDBeingRespondedTo = 1;
    cancel.msg.CCancelRQ.DataSetType = DIMSE_DATASET_NULL;
    ASSERT_TRUE(requester->send(cancel, 1).good());
    // Preset to a value other than success, so the check passes only if the response carried
    // STATUS_Success.
    DIC_US status = 0xFFFF;
    EXPECT_TRUE(requester->echo(1, &status).good());
    EXPECT_EQ(status, STATUS_Success);
    EXPECT_TRUE(requester->release().good());
    stop();
    EXPECT_TRUE(log_->hasLine("WARN", "SCP-1: Late C-CANCEL-RQ, ignoring"));
}

// Stop is called by hand here, not through stop, so its result can be checked, and the server
// thread is then joined by hand.
TEST_F(DicomScpTest, StopAbortsAnIdleAssociation) {
    configure();
    start();
    auto requester = scu();
    ASSERT_TRUE(requester->connect().good());
    EXPECT_TRUE(requester->echo(1).good());

    // The peer listens while the server stops, as a modality does.
    bool stopped = false;
    // Stop runs inside waitForNextWhile, so the idle peer is already waiting on its socket when
    // the server aborts.
    EXPECT_EQ(requester->waitForNextWhile([&] { stopped = scp_.Stop(5000); }), DUL_PEERABORTEDASSOCIATION);
    EXPECT_TRUE(stopped);
    thread_.join();
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-1: Server is stopping (aborting association)"));
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP: Server stopped"));
}

// An own AE title or port the server cannot serve under, or an entity's AE
// title no modality can have, keeps it from starting, and whoever started it
// learns why.
struct OwnSettingCase {
    // reason: the exact error text; Run's failure and the ERROR line must both carry it.
    const char* name;
    const char* aeTitle;      // as written into configuration.xml
    std::optional<int> port;  // none: the test's free port
    std::string reason;
    const char* entities = nullptr;  // the Entity elements; none: the fixture's
};

void PrintTo(const OwnSettingCase& c, std::ostream* os) {
    *os << c.name;
}

// The titles go into XML, so &#9;, &#10; and &#27; reach the server as tab, line feed and ESC; in
// the reasons these show as \t, \n and \x1B, and a backslash shows doubled.
const OwnSettingCase ownSettingCases[] = {
    {"SeventeenLetters", "SEVENTEEN-LETTERS", std::nullopt,
     "The own AE title 'SEVENTEEN-LETTERS' is not 1 to 16 characters long"},
    // Blanks around a title are not significant: blanks alone are none.
    {"OneBlank", " ", std::nullopt, "The own AE title ' ' is blank"},
    {"SixteenBlanks", "                ", std::nullopt, "The own AE title '                ' is blank"},
    {"Port70000", "KRVN", 70000, "The DICOM port 70000 is not between 1 and 65535"},
    // The base would take it for no network at all.
    {"Port0", "KRVN", 0, "The DICOM port 0 is not between 1 and 65535"},
    // No AE title holds a control character or a backslash; the reason shows
    // them escaped.
    {"Tab", "&#9;", std::nullopt, R"(The own AE title '\t' holds a control character or a backslash)"},
    {"LineFeed", "A&#10;B", std::nullopt, R"(The own AE title 'A\nB' holds a control character or a backslash)"},
    {"Escape", "A&#27;B", std::nullopt, R"(The own AE title 'A\x1BB' holds a control character or a backslash)"},
    {"Backslash", R"(A\B)", std::nullopt, R"(The own AE title 'A\\B' holds a control character or a backslash)"},
    // Said before the length: the text shows the title as it is.
    {"SeventeenWithTab", "SEVENTEEN&#9;LETTERS", std::nullopt,
     R"(The own AE title 'SEVENTEEN\tLETTERS' holds a control character or a backslash)"},
    {"EntityWithTab", "KRVN", std::nullopt,
     R"(The AE title 'CT\tROOM' of the DICOM entity 'CT\n2' holds a control character or a backslash)",
     R"(<Entity name="Remote" AETitle="REMOTEAE"/><Entity name="CT&#10;2" AETitle="CT&#9;ROOM"/>)"},
    {"EntityWithBackslash", "KRVN", std::nullopt,
     R"(The AE title 'CT\\1' of the DICOM entity 'CT' holds a control character or a backslash)",
     R"(<Entity name="CT" AETitle="CT\1"/>)"},
};

class OwnSettingTest : public DicomScpTest, public testing::WithParamInterface<OwnSettingCase> {};

// The test's free port is kept in freePort before port_ is replaced, so the last check can show
// that nothing ever listened on it.
TEST_P(OwnSettingTest, KeepsTheServerFromStarting) {
    const OwnSettingCase& c = GetParam();
    const int freePort = port_;
    port_ = c.port.value_or(freePort);
    configure(fmt::format(R"(AETitle="{}")", c.aeTitle), c.entities != nullptr ? c.entities : defaultEntities);
    // Run is started directly on the thread; WaitUntilAccepting returns the start-up failure,
    // whose text must be the case's reason.
    ASSERT_TRUE(thread_.start("test-scp", [this] { scp_.Run(); }));
    EXPECT_EQ(std::string(scp_.WaitUntilAccepting().text()), c.reason);
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP: An error occurred; shutdown server (" + c.reason + ")"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(freePort)));
}

INSTANTIATE_TEST_SUITE_P(DicomScp, OwnSettingTest, testing::ValuesIn(ownSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 17-letter title also reaches the base class's own setter, which refuses it with a WARN line of
// its own; that line is the only thing checked here.
TEST_F(DicomScpTest, AnOwnTitleTheBaseRefusesIsWarnedAbout) {
    configure(R"(AETitle="SEVENTEEN-LETTERS")");
    ASSERT_TRUE(thread_.start("test-scp", [this] { scp_.Run(); }));
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
    EXPECT_TRUE(
        log_->hasLine("WARN", "SCP: Cannot set AE title to 'SEVENTEEN-LETTERS' (length exceeds maximum length of 16)"));
}

// ---------------------------------------------------------------------------
// Peers that hold the server up

// How many lines of log are exactly text.
std::size_t countLines(const MemoryLog& log, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const MemoryLog::Line& line) { return line.text == text; }));
}

// Three TCP connections send nothing. ACSETimeout is 3600, so the server does not drop them during
// the test, yet echoscu with one-second time-outs must still get through.
TEST_F(DicomScpTest, AModalityIsAnsweredWhileConnectionsStaySilent) {
    acseTimeout_ = "3600";
    configure();
    start();
    std::vector<std::unique_ptr<testing_support::RawDicomPeer>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<testing_support::RawDicomPeer>(port_));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Waiting until all three are logged makes the echo the fourth connection, which is why SCP-4
    // is expected below.
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return countLines(*log_, "SCP: Association received (insecure)") == 3; }));

    // echoscu gives up when it is not through within one second.
    const auto echo = echoscu("REMOTEAE", "1", port_);
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-4: C-ECHO Response sent"));
}

TEST_F(DicomScpTest, AConnectAndCloseIsOneInfoLine) {
    configure();
    start();
    // A temporary peer connects and closes at once without sending a PDU.
    testing_support::RawDicomPeer(port_).close();
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return log_->hasLine("INFO", "SCP-1: Connection from 127.0.0.1 closed without association request"); }));
    stop();
    std::vector<std::string> lines;
    for (const auto& line : log_->lines()) {
        if (line.level != "DEBUG" && line.text.rfind("SCP-1:", 0) == 0) lines.push_back(line.level + " " + line.text);
    }
    // Apart from DEBUG lines, association 1 leaves exactly this one line.
    EXPECT_THAT(lines,
                testing::ElementsAre("INFO SCP-1: Connection from 127.0.0.1 closed without association request"));
}

class StoppingWithStalledPeers : public DicomScpTest, public testing::WithParamInterface<const char*> {};

// However long the ACSE time-out, and with 0 (which stands for the default),
// peers that stall mid-PDU or never answer the A-ABORT do not hold the stop.
TEST_P(StoppingWithStalledPeers, ReturnsWithinFiveSeconds) {
    acseTimeout_ = GetParam();
    // The limits are raised to 30 so that none of the 27 connections is rejected.
    configure(R"(AETitle="KRVN" maxAssociations="30" maxConnectionsPerAETitle="30")");
    start();
    std::vector<std::unique_ptr<TestScu>> idle;
    for (int i = 0; i < 25; ++i) {
        idle.push_back(scu());
        ASSERT_TRUE(idle.back()->connect().good()) << i;
    }
    testing_support::RawDicomPeer stalledRequest(port_);
    // substr(0, 30) cuts the request in the middle of its PDU.
    ASSERT_TRUE(stalledRequest.send(testing_support::associateRequest("REMOTEAE", "KRVN", "1.2.3").substr(0, 30)));
    testing_support::RawDicomPeer stalledCommand(port_);
    ASSERT_TRUE(stalledCommand.send(testing_support::associateRequest("REMOTEAE", "KRVN", "1.2.3")));
    ASSERT_EQ(stalledCommand.readPdu(), 0x02);  // A-ASSOCIATE-AC
    ASSERT_TRUE(stalledCommand.send(testing_support::unfinishedDataPdu()));
    // 25 + 2 = 27 connections must be logged before stopping, so Stop meets every one of them.
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return countLines(*log_, "SCP: Association received (insecure)") == 27; }));

    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
}

// "3600" keeps stalled peers open for the whole test; "0" takes the default path.
INSTANTIATE_TEST_SUITE_P(wlDicomScp, StoppingWithStalledPeers, testing::Values("3600", "0"),
                         [](const auto& info) { return std::string("ACSETimeout") + info.param; });

struct TimeoutCase {
    const char* name;
    // Both time-outs are set as texts, so numbers outside int's range can be tried as well.
    const char* acseTimeout;  // the settings' texts
    const char* dimseTimeout;
    const char* warning;  // "" for none
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableTimeout : public DicomScpTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(UnusableTimeout, IsTheDefaultWithAWarning) {
    const TimeoutCase& c = GetParam();
    acseTimeout_ = c.acseTimeout;
    dimseTimeout_ = c.dimseTimeout;
    configure();
    start();
    stop();
    // An empty warning means no "SCP: Cannot use" WARN line may appear at all.
    if (*c.warning == '\0') {
        EXPECT_FALSE(log_->contains("SCP: Cannot use", "WARN"));
    } else {
        EXPECT_TRUE(log_->hasLine("WARN", c.warning));
    }
}

// Accepted range is 1 to 2147483647, the largest int: 0 and 4294967295 fall back to 30 with a
// warning, while 2147483647 itself passes without one.
INSTANTIATE_TEST_SUITE_P(
    wlDicomScp, UnusableTimeout,
    testing::Values(TimeoutCase{"AcseZero", "0", "5",
                                "SCP: Cannot use ACSETimeout 0 (not in range 1-2147483647); default 30 is used"},
                    TimeoutCase{
                        "AcseTooLarge", "4294967295", "5",
                        "SCP: Cannot use ACSETimeout 4294967295 (not in range 1-2147483647); default 30 is used"},
                    TimeoutCase{"AcseLargestInt", "2147483647", "5", ""},
                    TimeoutCase{"DimseZero", "5", "0",
                                "SCP: Cannot use DIMSETimeout 0 (not in range 1-2147483647); default 30 is used"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The logging bridge and reports, without a network

struct LevelCase {
    int level;
    const char* expected;  // the program log's level, "" for nothing written
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "level " << c.level;
}

// No network: ScopedMemoryLog catches what a bare wlDicomScp writes.
class LogBridgeTest : public testing::TestWithParam<LevelCase> {
protected:
    testing_support::ScopedMemoryLog log_;
    wlDicomScp scp_;
};

// Levels 0 and 10000 map to DEBUG, 20000 to INFO, 30000 to WARN, 40000 and 50000 to ERROR; 15000,
// -1 and 60000 write nothing.
TEST_P(LogBridgeTest, MapsTheLevelAndPrefixes) {
    const LevelCase& c = GetParam();
    // The texts are no formats: what looks like a placeholder stays text.
    scp_.Log(c.level, "value 42 of {}");
    scp_.LogAssociation(c.level, 7, "peer %s{}");
    const auto lines = log_->lines();
    if (*c.expected == '\0') {
        EXPECT_THAT(lines, testing::IsEmpty());
        return;
    }
    // Log prefixes "SCP: " and LogAssociation prefixes "SCP-" with the association ID, here 7.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, c.expected);
    EXPECT_EQ(lines[0].text, "SCP: value 42 of {}");
    EXPECT_EQ(lines[1].level, c.expected);
    EXPECT_EQ(lines[1].text, "SCP-7: peer %s{}");
}

INSTANTIATE_TEST_SUITE_P(wlDicomScp, LogBridgeTest,
                         testing::Values(LevelCase{0, "DEBUG"}, LevelCase{10000, "DEBUG"}, LevelCase{20000, "INFO"},
                                         LevelCase{30000, "WARN"}, LevelCase{40000, "ERROR"}, LevelCase{50000, "ERROR"},
                                         LevelCase{15000, ""}, LevelCase{-1, ""}, LevelCase{60000, ""}));

// A text 100 characters over the limit is cut to exactly maxLogTextLength; the prefix does not
// count against the limit.
TEST(wlDicomScpLog, CutsLongTexts) {
    testing_support::ScopedMemoryLog log;
    wlDicomScp scp;
    const std::string longText(wlDicomScp::maxLogTextLength + 100, 'x');
    scp.Log(DcmBaseSCP::LogInfo, longText);
    scp.LogAssociation(DcmBaseSCP::LogInfo, 3, longText);
    ASSERT_EQ(log->lines().size(), 2u);
    EXPECT_EQ(log->lines()[0].text, "SCP: " + std::string(wlDicomScp::maxLogTextLength, 'x'));
    EXPECT_EQ(log->lines()[1].text, "SCP-3: " + std::string(wlDicomScp::maxLogTextLength, 'x'));
}

// Each report called with null parameters writes one WARN line naming the method, and nothing
// more.
TEST(wlDicomScpReports, WithoutParametersOnlyWarn) {
    testing_support::ScopedMemoryLog log;
    wlDicomScp scp;
    scp.ReportAssociationRQ(1, nullptr);
    scp.ReportAssociationAC(2, nullptr);
    scp.ReportAssociationRJ(3, nullptr);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Association parameters missing in wlDicomScp::ReportAssociationRQ");
    EXPECT_EQ(lines[1].text, "Association parameters missing in wlDicomScp::ReportAssociationAC");
    EXPECT_EQ(lines[2].text, "Association parameters missing in wlDicomScp::ReportAssociationRJ");
    for (const auto& line : lines) EXPECT_EQ(line.level, "WARN");
}

// ---------------------------------------------------------------------------
// Observers

class RecordingObserver : public IMppsChangeObserver {
public:
    // record_ is a reference, so the vector must outlive the observer; the test declares it
    // outside the scope that holds the server.
    RecordingObserver(std::string name, std::vector<std::string>& record) : name_(std::move(name)), record_(record) {}
    // Logging the deletion shows when the server destroyed its observers, and in which order.
    ~RecordingObserver() override { record_.push_back(name_ + " deleted"); }
    void notify(const std::string& uid, bool created) override {
        record_.push_back(fmt::format("{} {} {}", name_, uid, created ? "created" : "updated"));
    }

private:
    std::string name_;
    std::vector<std::string>& record_;
};

// The inner block ends the server's life, so the two "deleted" entries come last and in the order
// the observers were added.
TEST(wlDicomScpObservers, AreNotifiedAndDeletedInTheOrderAdded) {
    std::vector<std::string> record;
    {
        wlDicomScp scp;
        scp.AddObserver(std::make_unique<RecordingObserver>("text", record));
        scp.AddObserver(std::make_unique<RecordingObserver>("hl7", record));
        scp.NotifyObservers("1.2.3", true);
        scp.NotifyObservers("1.2.4", false);
    }
    EXPECT_THAT(record, testing::ElementsAre("text 1.2.3 created", "hl7 1.2.3 created", "text 1.2.4 updated",
                                             "hl7 1.2.4 updated", "text deleted", "hl7 deleted"));
}

}  // namespace
