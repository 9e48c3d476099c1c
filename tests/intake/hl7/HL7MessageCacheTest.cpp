// Delivery of outgoing HL7 messages: facility choice, files of FILE
// facilities, TCP deliveries to a partner on 127.0.0.1.

#include "QueueTestSupport.h"

#include "config/HL7Facility.h"
#include "config/MappingSettings.h"
#include "intake/hl7/HL7MessageCache.h"
#include "support/TcpPort.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace queue_test;
using Config::AckType;
using Config::FacilityType;
using Config::MPPSNotificationType;

// An application response as the response builder writes it.
HL7Message response(const std::string& controlId, const std::string& application = "RIS",
                    const std::string& facility = "HOSP", const std::string& code = "CA",
                    const std::string& type = "ORR^O02", const std::string& patient = "DOE^JOHN") {
    // The fields land at MSH-5 (application), MSH-6 (facility), MSH-9 (type) and MSH-10 (control
    // ID), and the code at MSA-1. With the defaults a FILE facility names the result
    // ORR^O02_<controlId>_CA.hl7, as the file tests below expect.
    return intake_test::parseMessage({"MSH|^~\\&|KRVNHL7|KRVN|" + application + "|" + facility + "|20240305083000||" +
                                          type + "|" + controlId + "|P|2.3.1|||NE|NE",
                                      "MSA|" + code + "|MSG001|accept", "PID|||P100||" + patient});
}

// The text that leaves: the message encoded, parsed again and encoded.
std::string sentText(const HL7Message& message) {
    // The expectation is a round trip through parse and toString rather than message.toString()
    // itself, so any normalising those two steps do shows on both sides of the comparison. The
    // parse result is discarded because its input came from toString.
    HL7Message copy;
    (void)copy.parse(message.toString());
    return copy.toString();
}

// Cases build facilities through facility() and hand raw pointers to settings(); log_, outDir()
// and the folder helpers come from QueueTest. Each cache lives in an inner block, so its
// destructor has finished sending before the log, files or results are checked.
class MessageCacheTest : public QueueTest {
protected:
    // A partner (not owned by the list: the test keeps it).
    const Config::HL7Facility* facility(const std::string& name, const std::string& appName, FacilityType type,
                                        std::uint16_t port = 1) {
        // Both acknowledgement types are ALWAYS and MPPS notification is off; the inbound folder
        // is outDir()/in and the base folder is outDir(). FILE facilities here keep the default
        // port 1, while TCP ones get the listener's port.
        partners_.push_back(std::make_unique<Config::HL7Facility>(name, appName, type, outDir() / "in", outDir(),
                                                                  "127.0.0.1", port, AckType::ALWAYS, AckType::ALWAYS,
                                                                  MPPSNotificationType::NO));
        // The answer folder exists before any cache is built. Tests that remove it or replace it
        // with a link do so after construction, to check what the cache does then.
        std::filesystem::create_directories(partners_.back()->getApplicationAckDirectory());
        // The pointer stays valid until partners_ is cleared, which the receiver-matching test
        // does only after the cache that used it has been destroyed.
        return partners_.back().get();
    }

    HL7DeliverySettings settings(std::vector<const Config::HL7Facility*> facilities, std::uint32_t timeoutMs = 5000) {
        HL7DeliverySettings settings;
        // mapping_ is set only by the code page test, which reloads an edited mapping file; every
        // other case uses the shared MappingConfiguration instance.
        settings.mapping = mapping_ ? mapping_.get() : &MappingConfiguration::instance();
        settings.mappingSettings = &mappingSettings_;
        settings.facilities = std::move(facilities);
        settings.timeoutMs = timeoutMs;
        return settings;
    }

    // The cache takes ownership of what it sends, so it gets a copy and the caller keeps its
    // message for building the expected text.
    void send(HL7MessageCache& cache, const HL7Message& message) { cache.send(std::make_unique<HL7Message>(message)); }

    std::vector<std::unique_ptr<Config::HL7Facility>> partners_;
    Config::MappingSettings mappingSettings_{nullptr};
    std::unique_ptr<MappingConfiguration> mapping_;
};

// The message names OTHER at ELSEWHERE, which matches neither RIS nor RISAPP, yet a lone TCP
// facility still receives it. The log names the receiver from MSH-6:MSH-5, not from the facility's
// names.
TEST_F(MessageCacheTest, ASingleTcpFacilityTakesEveryMessage) {
    MllpListener partner;
    const HL7Message message = response("MSG7", "OTHER", "ELSEWHERE");
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::TCPIP, partner.port())}));
        send(cache, message);
        // Blocks until the listener holds one message, so the comparison below does not race the
        // sending thread.
        const std::vector<std::string> arrived = partner.waitForMessages(1);
        ASSERT_EQ(arrived.size(), 1U);
        EXPECT_EQ(arrived[0], sentText(message));
    }
    EXPECT_TRUE(
        log_->hasLine("INFO", "<MSG7> OUTGOING MESSAGE: sending 'ORR^O02' message to ELSEWHERE:OTHER (127.0.0.1)"));
    EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG7> OUTGOING MESSAGE (ORR^O02): Message Queue-0: started threaded sending"));
    EXPECT_TRUE(
        log_->hasLine("DEBUG", "<MSG7> OUTGOING MESSAGE: Converted message content (UTF-8):\n" + message.toString()));
}

// Among several facilities the first (in configuration order) whose name or
// appName equals MSH-5 or MSH-6 exactly; no match sends nothing.
TEST_F(MessageCacheTest, TheFacilityAmongSeveralIsTheFirstThatMatchesTheReceiver) {
    struct Case {
        std::string application;  // MSH-5
        std::string facility;     // MSH-6
        std::string chosen;       // "" for none
    };
    // Trace of {"AAPP", "B"}: MSH-5 matches A's appName and MSH-6 matches B's name, so both
    // facilities match and A, configured first, wins; {"B", "AAPP"} likewise chooses A. The
    // lower-case and space-padded cases show the comparison is exact, and empty fields match no
    // facility.
    const Case cases[] = {
        {"B", "", "B"},     {"", "BAPP", "B"}, {"BAPP", "X", "B"}, {"X", "B", "B"}, {"AAPP", "B", "A"},
        {"B", "AAPP", "A"}, {"bapp", "b", ""}, {"B ", " B", ""},   {"", "", ""},    {"OTHER", "HOSP", ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.application + "/" + c.facility);
        // Each case starts with no partners, an empty output folder and an empty log, so a file or
        // log line left by an earlier case cannot satisfy this one.
        partners_.clear();
        std::filesystem::remove_all(outDir());
        log_->clear();
        // A distinct control ID per case (MSG1 for the first) keeps the file names and log lines
        // of the cases apart.
        const std::string controlId = "MSG" + std::to_string(++number);
        {
            HL7MessageCache cache(
                settings({facility("A", "AAPP", FacilityType::FILE), facility("B", "BAPP", FacilityType::FILE)}));
            send(cache, response(controlId, c.application, c.facility));
        }
        const std::string name = "ORR^O02_" + controlId + "_CA.hl7";
        EXPECT_EQ(fileNames(applicationAckFolder("A")),
                  c.chosen == "A" ? std::vector<std::string>{name} : std::vector<std::string>{});
        EXPECT_EQ(fileNames(applicationAckFolder("B")),
                  c.chosen == "B" ? std::vector<std::string>{name} : std::vector<std::string>{});
        if (c.chosen.empty()) {
            // The error names the receiver as MSH-6:MSH-5, the same order the sending line uses.
            EXPECT_TRUE(log_->hasLine("ERROR", "<" + controlId +
                                                   "> OUTGOING MESSAGE (ORR^O02): Message Queue-0: no configured "
                                                   "facility matches the receiver " +
                                                   c.facility + ":" + c.application + "; the message is not sent"));
        } else {
            EXPECT_TRUE(
                log_->hasLine("DEBUG", "<" + controlId + "> OUTGOING MESSAGE (ORR^O02): valid facility detected"));
        }
    }
}

TEST_F(MessageCacheTest, WithoutFacilitiesNothingIsSent) {
    {
        HL7MessageCache cache(settings({}));
        send(cache, response("MSG7"));
    }
    EXPECT_TRUE(
        log_->hasLine("WARN", "<MSG7> OUTGOING MESSAGE (ORR^O02): invalid configuration, no facilities defined"));
    EXPECT_FALSE(log_->contains("sending"));
}

// A FILE facility gets the message as <MSH-9>_<MSH-10>_<MSA-1>.hl7 in its
// application acknowledgement folder; a name that is taken gets "_1", "_2".
TEST_F(MessageCacheTest, AFileFacilityGetsAFileOfItsOwnPerMessage) {
    const HL7Message message = response("MSG7");
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::FILE)}));
        // The same message three times: the first takes the plain name and the next two the
        // suffixes _1 and _2, so nothing is overwritten.
        for (int i = 0; i < 3; ++i) send(cache, message);
        // This message has no MSA segment, so the code part of its name is empty and the name ends
        // in "_.hl7".
        send(cache, intake_test::parseMessage(
                        {"MSH|^~\\&|KRVNHL7|KRVN|RIS|HOSP|20240305083000||ACK^A08|MSG8|P|2.3.1", "EVN|A08"}));
    }
    EXPECT_EQ(fileNames(applicationAckFolder()),
              (std::vector<std::string>{"ACK^A08_MSG8_.hl7", "ORR^O02_MSG7_CA.hl7", "ORR^O02_MSG7_CA_1.hl7",
                                        "ORR^O02_MSG7_CA_2.hl7"}));
    EXPECT_EQ(readFile(applicationAckFolder() / "ORR^O02_MSG7_CA.hl7"), sentText(message));
    // Unlike the TCP sending line, a FILE delivery names no host in parentheses.
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG7> OUTGOING MESSAGE: sending 'ORR^O02' message to HOSP:RIS"));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG7> OUTGOING MESSAGE (ORR^O02): saved to directory"));
}

// fileStemFor joins MSH-9, MSH-10 and MSA-1 with underscores, and a slash or NUL inside a part
// becomes an underscore. So "../../etc/x" turns into ".._.._etc_x", whose parts are no longer a
// bare "..". A part that is exactly "." or ".." gives no stem and is reported through the refused
// argument, while "..." passes.
TEST_F(MessageCacheTest, EachNamePartFromTheMessageIsOnePathComponent) {
    struct Case {
        std::string type, controlId, code;
        std::optional<std::string> stem;
        std::string refused;
    };
    const Case cases[] = {
        {"ORR^O02", "X", "AA", "ORR^O02_X_AA", ""},
        {"ORR^O02", "../../etc/x", "AA", "ORR^O02_.._.._etc_x_AA", ""},
        {"ORR/O02", "/abs", "A/", "ORR_O02__abs_A_", ""},
        {"ORR^O02", std::string("a\0b", 3), "AA", "ORR^O02_a_b_AA", ""},
        {"ORR^O02", "..", "AA", std::nullopt, ".."},
        {"ORR^O02", ".", "AA", std::nullopt, "."},
        {"..", "X", "AA", std::nullopt, ".."},
        {"ORR^O02", "X", ".", std::nullopt, "."},
        {"ORR^O02", "...", "AA", "ORR^O02_..._AA", ""},
    };
    for (const Case& c : cases) {
        HL7Message message;
        // The segments are built field by field, so a control ID can carry a NUL byte and slashes
        // exactly as given.
        auto msh = std::make_unique<HL7Segment>("MSH", '|', '^', '~', '\\', '&');
        (void)msh->setFieldValue(9, c.type);
        (void)msh->setFieldValue(10, c.controlId);
        (void)message.addSegment(std::move(msh));
        auto msa = std::make_unique<HL7Segment>("MSA", '|', '^', '~', '\\', '&');
        (void)msa->setFieldValue(1, c.code);
        (void)message.addSegment(std::move(msa));
        std::string refused;
        // The control ID is streamed into the failure text to tell the cases apart.
        EXPECT_EQ(HL7MessageCache::fileStemFor(message, refused), c.stem) << c.controlId;
        EXPECT_EQ(refused, c.refused) << c.controlId;
    }

    // Sent: the refused name leaves no file anywhere.
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::FILE)}));
        // Of these two, ".." is refused outright and "../x" becomes ".._x", so exactly one file is
        // expected.
        send(cache, response(".."));
        send(cache, response("../x"));
    }
    EXPECT_EQ(fileNames(applicationAckFolder()), (std::vector<std::string>{"ORR^O02_.._x_CA.hl7"}));
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "<..> OUTGOING MESSAGE (ORR^O02): Message Queue-0: refusing the file name part "
                              "'..'; the message is not saved"));
    EXPECT_FALSE(log_->hasLine("INFO", "<..> OUTGOING MESSAGE (ORR^O02): saved to directory"));
}

// A file is never written through a link put in place of the answer folder:
// the error names the folder and why, and the message is not delivered.
TEST_F(MessageCacheTest, AFileThatCannotBeWrittenIsNotDelivered) {
    const Config::HL7Facility* partner = facility("RIS", "RISAPP", FacilityType::FILE);
    const std::filesystem::path outside = outDir() / "outside";
    std::filesystem::create_directories(outside);
    std::vector<HL7Delivery> results;
    {
        HL7MessageCache cache(settings({partner}));
        // The answer folder is swapped for a link to the outside folder only after the cache has
        // been built.
        std::filesystem::remove_all(partner->getApplicationAckDirectory());
        std::filesystem::create_symlink(outside, partner->getApplicationAckDirectory());
        // The callback records the delivery result, which is read only after the cache's
        // destructor has returned.
        cache.send(std::make_unique<HL7Message>(response("MSG7")),
                   [&results](HL7Delivery result) { results.push_back(result); });
    }
    EXPECT_TRUE(log_->hasLine("ERROR", "<MSG7> OUTGOING MESSAGE (ORR^O02): Message Queue-0: cannot write '" +
                                           (partner->getApplicationAckDirectory() / "ORR^O02_MSG7_CA.hl7").string() +
                                           "': refused folder " + partner->getApplicationAckDirectory().string() +
                                           ": it is a symbolic link, which is not followed"));
    EXPECT_FALSE(log_->contains("saved to directory"));
    EXPECT_EQ(results, std::vector<HL7Delivery>{HL7Delivery::NotDelivered});
    // An empty outside folder shows that nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The facility's folder and its answer folder are the program's: removed, they
// are made again (a warning each) and the message is delivered.
TEST_F(MessageCacheTest, AnswerFoldersRemovedAreMadeAgain) {
    const Config::HL7Facility* partner = facility("RIS", "RISAPP", FacilityType::FILE);
    std::vector<HL7Delivery> results;
    {
        HL7MessageCache cache(settings({partner}));
        // After this single removal, both the facility folder and its answer folder are expected
        // to be made again, with one warning each.
        std::filesystem::remove_all(outDir() / "RIS");
        cache.send(std::make_unique<HL7Message>(response("MSG7")),
                   [&results](HL7Delivery result) { results.push_back(result); });
    }
    EXPECT_EQ(results, std::vector<HL7Delivery>{HL7Delivery::Delivered});
    EXPECT_EQ(fileNames(applicationAckFolder()), std::vector<std::string>{"ORR^O02_MSG7_CA.hl7"});
    for (const std::filesystem::path& made : {outDir() / "RIS", partner->getApplicationAckDirectory()}) {
        EXPECT_TRUE(log_->hasLine("WARN", "<MSG7> OUTGOING MESSAGE (ORR^O02): Message Queue-0: the folder " +
                                              made.string() + " was missing; it is made again"));
    }
}

// The message leaves in the code page of its type's Mapping.
TEST_F(MessageCacheTest, TheMessageIsConvertedToTheCodePageOfItsMapping) {
    std::string mapping = readFile(getMappingFile());
    // Only the first CodePage element after the ORR^O02 Mapping's start tag is changed from 0 to
    // 1252. A fresh MappingConfiguration then loads the edited file into mapping_, which
    // settings() prefers over the shared instance.
    const std::size_t orr = mapping.find("<Mapping ID=\"ORR^O02\">");
    ASSERT_NE(orr, std::string::npos);
    const std::string codePage = "<CodePage>0</CodePage>";
    mapping.replace(mapping.find(codePage, orr), codePage.size(), "<CodePage>1252</CodePage>");
    writeFile(getMappingFile(), mapping);
    mapping_ = std::make_unique<MappingConfiguration>();
    ASSERT_TRUE(mapping_->isLoaded());
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::FILE)}));
        // The patient name is given as UTF-8 bytes. The same name goes out once as ORR^O02 and
        // once as ACK, whose Mapping has no code page of its own.
        send(cache, response("MSG7", "RIS", "HOSP", "CA", "ORR^O02", "M\xc3\xbcller^J\xc3\xbcrgen"));
        send(cache, response("MSG8", "RIS", "HOSP", "CA", "ACK", "M\xc3\xbcller^J\xc3\xbcrgen"));
    }
    // The expected text holds the one-byte form of the name, so the UTF-8 input has been converted
    // to code page 1252.
    EXPECT_NE(readFile(applicationAckFolder() / "ORR^O02_MSG7_CA.hl7").find("PID|||P100||M\xfcller^J\xfcrgen"),
              std::string::npos);
    // ACK has no code page of its own: the system code page, 1252 by default.
    EXPECT_NE(readFile(applicationAckFolder() / "ACK_MSG8_CA.hl7").find("M\xfcller"), std::string::npos);
}

// An answer whose type has no Mapping of its own (ACK^A08 in the shipped
// mapping.xml) takes the configured code page, the system's here, and says
// nothing about it: one warning per patient update would fill the log.
TEST_F(MessageCacheTest, AnAnswerTypeWithoutAMappingTakesTheConfiguredCodePageQuietly) {
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::FILE)}));
        send(cache, response("MSG8", "RIS", "HOSP", "CA", "ACK^A08", "M\xc3\xbcller^J\xc3\xbcrgen"));
    }
    EXPECT_NE(readFile(applicationAckFolder() / "ACK^A08_MSG8_CA.hl7").find("PID|||P100||M\xfcller^J\xfcrgen"),
              std::string::npos);
    // An empty text at WARN level matches any warning, so this asserts that the log holds no
    // warning at all.
    EXPECT_FALSE(log_->contains("", "WARN"));
    EXPECT_TRUE(log_->hasLine("INFO", "<MSG8> OUTGOING MESSAGE (ACK^A08): saved to directory"));
}

TEST_F(MessageCacheTest, AConnectFailureIsLoggedAndTheMessageDropped) {
    // A free port with no listener makes the connect fail. The check stops at the opening
    // parenthesis because the reason text after it comes from the system.
    const std::uint16_t port = testing_support::freeTcpPort();
    {
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::TCPIP, port)}));
        send(cache, response("MSG7"));
    }
    EXPECT_TRUE(log_->contains("<MSG7> OUTGOING MESSAGE (ORR^O02): Message Queue-0: failed to connect to 127.0.0.1:" +
                                   std::to_string(port) + " (",
                               "ERROR"));
}

// A partner that takes the message but never answers keeps its sending thread
// for the time-out; the cache's destructor waits for it and joins it.
TEST_F(MessageCacheTest, ThePartnersSilenceEndsWithTheTimeOut) {
    MllpListener partner(false);
    {
        // A 300 ms time-out keeps the wait for the missing answers short.
        HL7MessageCache cache(settings({facility("RIS", "RISAPP", FacilityType::TCPIP, partner.port())}, 300));
        send(cache, response("MSG7"));
        send(cache, response("MSG8"));
        EXPECT_EQ(partner.waitForMessages(2).size(), 2U);
        // Both messages are out but unanswered, so their threads are still waiting when the block
        // ends.
        EXPECT_TRUE(cache.hasSendingThreads());
    }
    // Both connections were closed by their threads before the destructor returned.
    EXPECT_TRUE(partner.waitForClosedConnections(2));
}

struct AnswerCase {
    const char* name;
    std::string line;  // the answer's line after its MSH
    HL7Delivery delivery;
    std::string refusal;  // how the refusal line quotes it (Refused)
};

// Names the case in gtest output, so a failing parameter shows its name rather than its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerOutcome : public testing::TestWithParam<AnswerCase> {};

// Only the codes of HL7 table 0008, exactly so, say what became of the
// message; an answer with any other MSA-1 keeps it in the outbox rather than
// setting it aside as refused.
TEST_P(AnswerOutcome, IsTakenFromTheCodesOfTheTableOnly) {
    const AnswerCase& c = GetParam();
    const HL7Message answer =
        intake_test::parseMessage({"MSH|^~\\&|RIS|HOSP|KRVNHL7|KRVN|20240305083000||ACK^O02|A1|P|2.3.1", c.line});
    std::string refusal;
    // The outcome comes from MSA-1 alone, matched case-sensitively and without trimming; MSA-3
    // only supplies the refusal text.
    EXPECT_EQ(HL7MessageCache::deliveryOf(answer, refusal), c.delivery);
    EXPECT_EQ(refusal, c.refusal);
}

// The refusal quotes MSA-3 with its length in bytes ("unknown patient" is 15, "no" is 2) and says
// "no text" when MSA-3 is absent. The last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerOutcome,
    testing::Values(
        AnswerCase{"Accepted", "MSA|AA|MSG7|ok", HL7Delivery::Delivered, ""},
        AnswerCase{"CommitAccepted", "MSA|CA|MSG7", HL7Delivery::Delivered, ""},
        AnswerCase{"Error", "MSA|AE|MSG7|unknown patient", HL7Delivery::Refused,
                   "MSA-1 AE, MSA-3 \"unknown patient\" (15 bytes)"},
        AnswerCase{"Rejected", "MSA|AR|MSG7", HL7Delivery::Refused, "MSA-1 AR, no text"},
        AnswerCase{"CommitRejected", "MSA|CR|MSG7|no", HL7Delivery::Refused, "MSA-1 CR, MSA-3 \"no\" (2 bytes)"},
        AnswerCase{"LowerCase", "MSA|ae|MSG7|unknown patient", HL7Delivery::NotDelivered, ""},
        AnswerCase{"Padded", "MSA| AR |MSG7", HL7Delivery::NotDelivered, ""},
        AnswerCase{"NoCodeOfTheTable", "MSA|XX|MSG7", HL7Delivery::NotDelivered, ""},
        AnswerCase{"EmptyCode", "MSA||MSG7|unknown patient", HL7Delivery::NotDelivered, ""},
        AnswerCase{"NoAcknowledgement", "ERR|PID^1^3^204&Unknown key identifier", HL7Delivery::NotDelivered, ""}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
