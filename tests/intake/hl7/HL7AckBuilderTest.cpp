/*
 * Checks the acknowledgements HL7AckBuilder writes for an incoming message, a facility, a status
 * and an error text. Each test builds one through the fixture's acknowledge helper and compares
 * its text with MSH-7 and MSH-10 masked by withoutTimeAndId, so the expected strings stay fixed.
 * The cases cover how the status picks MSA-1 (accept AA, rejected AR, error AE), how sender and
 * receiver swap and fall back, the debug dump, null arguments and the exact reading of MSH-15
 * codes.
 */
#include "intake/hl7/HL7AckBuilder.h"

#include "HL7AnswerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace answer_test;

class HL7AckBuilderTest : public AnswerTest {
protected:
    // The builder is used as a temporary whose constructor does all the work and writes into ack,
    // so the helper returns whatever it left there, empty when nothing was sent; context({})
    // passes no facility list.
    HL7Message acknowledge(const HL7Message& incoming, const Config::HL7Facility* facility, const std::string& status,
                           const char* errorText = "") {
        HL7Message ack;
        HL7AckBuilder(&incoming, facility, status, errorText, &ack, context({}));
        return ack;
    }

    // A facility of type ALWAYS, so in these tests the code in MSH-15, not the facility, decides
    // whether an acknowledgement is sent.
    std::unique_ptr<Config::HL7Facility> always_ = makeFacility("RIS", "RISAPP", AckType::ALWAYS);
};

// The example order: from RIS at HOSP to WL at DEPT, control ID 123.
HL7Message exampleOrder(const std::string& msh15 = "") {
    // The header ends in three field separators, so msh15 lands in MSH-15: MSH-12 is 2.3.1, and
    // MSH-13 and MSH-14 stay empty.
    return parseMessage(
        {"MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM^O01|123|P|2.3.1|||" + msh15, "PID|1||P100||DOE^JOHN"});
}

TEST_F(HL7AckBuilderTest, TheWorkedExampleByteForByte) {
    // Sender and receiver swap (WL and DEPT move to MSH-3 and MSH-4), the type becomes ACK with
    // the trigger O01 taken from ORM^O01, the version is copied and MSA-2 echoes control ID 123.
    const HL7Message ack = acknowledge(exampleOrder(), always_.get(), "accept");
    EXPECT_EQ(withoutTimeAndId(ack),
              "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^O01|<id>|P|2.3.1|\n"
              "MSA|AA|123|Success|\n");
    EXPECT_EQ(ack.getMessageType(), "ACK^O01");
}

TEST_F(HL7AckBuilderTest, RefusalsCarryTheirCodeAndText) {
    const HL7Message rejected = acknowledge(exampleOrder("AL"), always_.get(), "rejected", "unknown patient");
    EXPECT_EQ(withoutTimeAndId(rejected).substr(withoutTimeAndId(rejected).find("MSA")),
              "MSA|AR|123|unknown patient|\n");
    // A null error text leaves MSA-3 empty.
    const HL7Message error = acknowledge(exampleOrder("AL"), always_.get(), "error", nullptr);
    EXPECT_EQ(withoutTimeAndId(error).substr(withoutTimeAndId(error).find("MSA")), "MSA|AE|123||\n");
}

TEST_F(HL7AckBuilderTest, TheDumpOfTheAcknowledgementIsLoggedAtDebugLevel) {
    const HL7Message ack = acknowledge(exampleOrder(), always_.get(), "accept");
    EXPECT_TRUE(log_->hasLine("DEBUG", "<123> OUTGOING MESSAGE (ACK^O01): dump response:\n" + ack.toString()));

    log_->clear();
    // NE in MSH-15 suppresses the answer, yet the dump line is still written, with an empty type
    // and nothing after the colon.
    const HL7Message none = acknowledge(exampleOrder("NE"), always_.get(), "accept");
    EXPECT_TRUE(none.getSegments().empty());
    EXPECT_TRUE(log_->hasLine("DEBUG", "<123> OUTGOING MESSAGE (): dump response:"));  // an empty dump adds no line
}

struct HeaderCase {
    const char* name;
    Strings incoming;
    bool withFacility;
    const char* expected;  // MSH and MSA, MSH-7 and MSH-10 replaced
};

TEST_F(HL7AckBuilderTest, HeaderFieldsAndTheirFallbacks) {
    // Each case changes one part of the header: a type without '^' keeps the caret with nothing
    // after it, empty MSH-5 and MSH-6 fall back to the builder's own names, and empty MSH-3 and
    // MSH-4 take the facility's names, its second makeFacility argument (RISAPP) first.
    const std::vector<HeaderCase> cases = {
        {"a type without trigger event gives ACK^",
         {"MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM|124|P|2.3", "PID|1"},
         false,
         "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^|<id>|P|2.3|\nMSA|AA|124|Success|\n"},
        {"empty receiver: the own names",
         {"MSH|^~\\&|RIS|HOSP|||20260305090000||ORM^O01|125|P|2.3.1", "PID|1"},
         false,
         "MSH|^~\\&|KRVNHL7|KRVN|RIS|HOSP|<time>||ACK^O01|<id>|P|2.3.1|\nMSA|AA|125|Success|\n"},
        {"empty sender with a facility: its names",
         {"MSH|^~\\&|||WL|DEPT|20260305090000||ORM^O01|126|P|2.3.1", "PID|1"},
         true,
         "MSH|^~\\&|WL|DEPT|RISAPP|RIS|<time>||ACK^O01|<id>|P|2.3.1|\nMSA|AA|126|Success|\n"},
        {"empty sender without a facility stays empty",
         {"MSH|^~\\&|||WL|DEPT|20260305090000||ORM^O01|127|P|2.3.1", "PID|1"},
         false,
         "MSH|^~\\&|WL|DEPT|||<time>||ACK^O01|<id>|P|2.3.1|\nMSA|AA|127|Success|\n"},
        // Answered in the separators of the acknowledgement; the trigger event
        // is split at '^' only.
        {"other separators",
         {"MSH#*~\\&#RIS#HOSP#WL#DEPT#20260305090000##ORM*O01#128#P#2.3.1", "PID#1"},
         false,
         "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^|<id>|P|2.3.1|\nMSA|AA|128|Success|\n"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HL7Message ack =
            acknowledge(parseMessage(c.incoming), c.withFacility ? always_.get() : nullptr, "accept");
        EXPECT_EQ(withoutTimeAndId(ack), c.expected);
    }
}

TEST_F(HL7AckBuilderTest, AMessageWithoutHeaderIsAnsweredWithDefaults) {
    HL7Message incoming;
    incoming.addSegment(std::make_unique<HL7Segment>("PID", '|', '^', '~', '\\', '&'));
    const HL7Message ack = acknowledge(incoming, always_.get(), "error", "no header");
    // Without an MSH the names stay empty, the type is ACK without a caret, the version falls back
    // to 2.6 and MSA-2 reads unknown.
    EXPECT_EQ(withoutTimeAndId(ack), "MSH|^~\\&|||||<time>||ACK|<id>|P|2.6|\nMSA|AE|unknown|no header|\n");
}

TEST_F(HL7AckBuilderTest, WithoutItsMappingOrForAnotherStatusMsa1StaysEmpty) {
    const HL7Message incoming = exampleOrder();
    HL7Message ack;
    // The status pending leaves MSA-1 empty and writes no MSA-3 text at all.
    HL7AckBuilder(&incoming, always_.get(), "pending", "", &ack, context({}));
    EXPECT_EQ(withoutTimeAndId(ack), "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^O01|<id>|P|2.3.1|\nMSA||123|\n");

    // A mapping configuration holding only an ORR^O02 mapping leaves the acknowledgement without
    // its codes: MSA-1 is empty while MSA-3 keeps Success.
    useMapping("<MappingConfiguration><Mapping ID=\"ORR^O02\"/></MappingConfiguration>");
    const HL7Message accepted = acknowledge(exampleOrder(), always_.get(), "accept");
    EXPECT_EQ(withoutTimeAndId(accepted).substr(withoutTimeAndId(accepted).find("MSA")), "MSA||123|Success|\n");
}

TEST_F(HL7AckBuilderTest, NothingWithoutAMessageToBuildIntoOrToAnswer) {
    HL7Message ack = parseMessage({"MSH|^~\\&|A|B|C|D|20260305090000||ACK^O01|1|P|2.3.1", "MSA|AA|0"});
    // Without an incoming message the target is left as it was, both of its segments intact.
    HL7AckBuilder(nullptr, always_.get(), "accept", "", &ack, context({}));
    EXPECT_EQ(ack.getSegments().size(), 2u);
    const HL7Message incoming = exampleOrder();
    // Without a target nothing is built and nothing is logged.
    HL7AckBuilder(&incoming, always_.get(), "accept", "", nullptr, context({}));
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(HL7AckBuilderTest, CodesOfMsh15AreExact) {
    using Code = HL7AckBuilder::AckCode;
    EXPECT_EQ(HL7AckBuilder::ackCodeFromString("AL"), Code::Always);
    EXPECT_EQ(HL7AckBuilder::ackCodeFromString("ER"), Code::ErrorRejected);
    EXPECT_EQ(HL7AckBuilder::ackCodeFromString("NE"), Code::Never);
    EXPECT_EQ(HL7AckBuilder::ackCodeFromString("SU"), Code::Successful);
    // Lower case, surrounding spaces, a longer word, a single letter and the empty string all give
    // NotGiven.
    for (const char* other : {"", "al", "AL ", " AL", "ALWAYS", "A"}) {
        EXPECT_EQ(HL7AckBuilder::ackCodeFromString(other), Code::NotGiven) << other;
    }
}

}  // namespace
