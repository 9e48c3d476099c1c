/*
 * Tests for HL7ResponseBuilder, which writes an acknowledgement for an incoming HL7 message into a
 * caller's HL7Message. Each test builds a builder on a parsed message and a list of facilities,
 * then compares the response text with dates and IDs masked, or checks single fields and the log
 * lines it writes. Several builders can write in turn to one response: one per order group of the
 * same message. The tests also cover where a mapped code lands by its Trigger, and the static
 * helpers personNameToHL7 and placeValue.
 */
#include "intake/hl7/HL7ResponseBuilder.h"
#include "intake/hl7/HL7OrderStatusRows.h"

#include "HL7AnswerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace answer_test;

// An ORM^O01 from RIS at HOSP to WL at DEPT with two order groups.
HL7Message twoGroupOrder(const std::string& msh16 = "AL") {
    // MSH-15 is always "AL" and MSH-16 is the parameter, so a test can ask for a response only on
    // success ("SU"). The sender is RIS at HOSP, with control ID 123.
    return parseMessage({"MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM^O01|123|P|2.3.1|||AL|" + msh16,
                         "PID|1||P100^^^HOSP||DOE^JOHN||19700101|M", "PV1|1|O|WARD1",
                         "ORC|NW|A100||||||^^^20260305100000", "OBR|1|A100||CT1^CT head", "ORC|NW|A101",
                         "OBR|2|A101||MR1^MR knee"});
}

class HL7ResponseBuilderTest : public AnswerTest {
protected:
    // One builder on response, for the partner RIS.
    void respond(const HL7Message& incoming, const std::string& ackStatus, const std::string& eventText,
                 HL7Message& response) {
        // The builder does all its work in the constructor, so a temporary is enough. The facility
        // list holds only ris_, whose name matches MSH-3 "RIS".
        HL7ResponseBuilder(&incoming, ackStatus, eventText, "", "", "", &response, context({ris_.get()}));
    }

    // The facility is named RIS with appName RISAPP. It is created per test, and context() only
    // gets its raw pointer.
    std::unique_ptr<Config::HL7Facility> ris_ = makeFacility("RIS", "RISAPP");
};

// The second builder, on the same response, adds no second MSH, MSA, PID or PV1. Each ORC/OBR
// group appears once, with ORC-1 set to the mapped code "OK". Sender and receiver are swapped in
// the response MSH.
TEST_F(HL7ResponseBuilderTest, OneBuilderPerOrderGroupCopiesEachGroupOnce) {
    const HL7Message order = twoGroupOrder();
    HL7Message response;
    respond(order, "accept", "order accepted", response);
    respond(order, "accept", "order accepted", response);
    EXPECT_EQ(withoutTimeAndId(response),
              "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ORR^O02|<id>|P|2.3.1|||NE|NE|\n"
              "MSA|CA|123|accept|\n"
              "PID|1||P100^^^HOSP||DOE^JOHN||19700101|M|\n"
              "PV1|1|O|WARD1|\n"
              "ORC|OK|A100||||||^^^20260305100000|\n"
              "OBR|1|A100||CT1^CT head|\n"
              "ORC|OK|A101|\n"
              "OBR|2|A101||MR1^MR knee|\n");
    // Writing into a response that a first builder has already filled must not log a warning.
    EXPECT_TRUE(linesAt(*log_, "WARN").empty());
}

// The ORC code follows each builder's event text: "CR" for the first group and "UX" for the
// second. MSA-1 keeps what the first builder wrote.
TEST_F(HL7ResponseBuilderTest, EachGroupTakesTheCodeOfItsOwnOutcome) {
    const HL7Message order = twoGroupOrder();
    HL7Message response;
    respond(order, "accept", "canceled as requested", response);
    respond(order, "rejected", "unable to change", response);
    EXPECT_EQ(field(response, "ORC", 1, 0), "CR");
    EXPECT_EQ(field(response, "ORC", 1, 1), "UX");
    EXPECT_EQ(field(response, "MSA", 1), "CA");  // the first builder's
}

// With MSH-16 "SU", the accepted first group gives six segments: MSH, MSA, PID, PV1, ORC and OBR.
// A rejected later group removes every segment, the earlier ones included.
TEST_F(HL7ResponseBuilderTest, ALaterBuilderThatWantsNoResponseEmptiesIt) {
    const HL7Message order = twoGroupOrder("SU");
    HL7Message response;
    respond(order, "accept", "order accepted", response);
    EXPECT_EQ(response.getSegments().size(), 6u);
    respond(order, "rejected", "unable to accept order", response);
    EXPECT_TRUE(response.getSegments().empty());
}

// Only MSH and MSA are written for these types, even though the messages carry ORC and OBR. MSH-9
// becomes the mapped acknowledgement type.
TEST_F(HL7ResponseBuilderTest, PatientMessagesAndOtherTypesGetMshAndMsa) {
    struct Case {
        const char* type;
        const char* expected;
    };
    // No Mapping "ACK^A08" or "ACK^A40": MSA-1 from "ORR^O02". The Mapping
    // "ACK" has no application acknowledgement: no fall-back then.
    const std::vector<Case> cases = {
        {"ADT^A08", "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^A08|<id>|P|2.3.1|||NE|NE|\nMSA|CA|123|accept|\n"},
        {"ADT^A40", "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK^A40|<id>|P|2.3.1|||NE|NE|\nMSA|CA|123|accept|\n"},
        {"ADT^A01", "MSH|^~\\&|WL|DEPT|RIS|HOSP|<time>||ACK|<id>|P|2.3.1|||NE|NE|\nMSA||123|accept|\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const HL7Message message =
            parseMessage({std::string("MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||") + c.type + "|123|P|2.3.1|||AL|AL",
                          "PID|1||P100", "ORC|NW|A100", "OBR|1|A100"});
        HL7Message response;
        // An empty event text leaves nothing for the event acknowledgement to place.
        respond(message, "accept", "", response);
        EXPECT_EQ(withoutTimeAndId(response), c.expected);
    }
}

TEST_F(HL7ResponseBuilderTest, TheFacilityIsTheFirstThatNamesTheSender) {
    const auto lab = makeFacility("LAB", "LABAPP");
    const auto hospital = makeFacility("HOSP", "HOSPAPP", AckType::ALWAYS, AckType::ALWAYS);
    // MSH-4 is the appName of the second facility; MSH-3 is empty, so MSH-5
    // of the response is taken from that facility.
    const HL7Message order = parseMessage(
        {"MSH|^~\\&||HOSPAPP|WL|DEPT|20260305090000||ORM^O01|123|P|2.3.1", "PID|1", "ORC|NW|A1", "OBR|1|A1"});
    HL7Message response;
    // The order of this list is the order in which facilities are tried. LAB matches neither MSH-3
    // nor MSH-4.
    HL7ResponseBuilder(&order, "accept", "order accepted", "", "", "", &response, context({lab.get(), hospital.get()}));
    EXPECT_EQ(field(response, "MSH", 5), "HOSPAPP");
    EXPECT_EQ(field(response, "MSH", 6), "HOSPAPP");
    EXPECT_TRUE(log_->hasLine("DEBUG", "<123> OUTGOING MESSAGE: valid facility detected"));

    // In configuration order: the first facility naming MSH-4 comes before a
    // later one naming MSH-3. Here it wants no responses.
    const auto first = makeFacility("HOSP", "A1", AckType::ALWAYS, AckType::NEVER);
    const auto second = makeFacility("RIS", "A2");
    const HL7Message other = parseMessage(
        {"MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM^O01|124|P|2.3.1", "PID|1", "ORC|NW|A1", "OBR|1|A1"});
    HL7Message none;
    HL7ResponseBuilder(&other, "accept", "order accepted", "", "", "", &none, context({first.get(), second.get()}));
    // A facility that wants no response leaves the response empty and logs the reason at INFO.
    EXPECT_TRUE(none.getSegments().empty());
    EXPECT_TRUE(log_->hasLine("INFO",
                              "<124> OUTGOING MESSAGE (ORR^O02): no ACK response because its undesired (level: "
                              "configuration)"));
}

TEST_F(HL7ResponseBuilderTest, NoFacilityMeansNoResponse) {
    const HL7Message order = twoGroupOrder();
    // The response is filled in advance to show that the builder clears it when no facility can be
    // found.
    HL7Message response = parseMessage({"MSH|^~\\&|A|B|C|D|20260305090000||ORR^O02|1|P|2.3.1", "MSA|CA|0"});
    HL7ResponseBuilder(&order, "accept", "order accepted", "", "", "", &response, context({}));
    EXPECT_TRUE(response.getSegments().empty());
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{"<123> OUTGOING MESSAGE: invalid configuration, no facilities defined"});
}

TEST_F(HL7ResponseBuilderTest, WithoutAResponseMessageNothingIsBuilt) {
    const HL7Message order = twoGroupOrder();
    // With no response object, only an ERROR line is logged, and nothing must be dereferenced.
    HL7ResponseBuilder(&order, "accept", "order accepted", "", "", "", nullptr, context({ris_.get()}));
    EXPECT_EQ(linesAt(*log_, "ERROR"),
              Strings{"<123> OUTGOING MESSAGE (ORR^O02): internal error, can't generate response message"});
}

// Where the code of the "event acknowledgement" goes, by its Trigger.
TEST_F(HL7ResponseBuilderTest, TheTriggerPlacesTheCode) {
    struct Case {
        const char* trigger;
        const char* eventText;
        const char* orc1;         // ORC-1 of the order
        const char* expectedOrc;  // ORC of the response
        const char* expectedZz1;  // the ZZ1 segment of the response, "" for none
    };
    const std::vector<Case> cases = {
        {"ORC-1", "order accepted", "NW^X^Y", "ORC|OK|A1|", ""},
        {"ORC-1", "no such event", "NW", "ORC||A1|", ""},  // no value: the field is emptied
        {"ORC-1.2", "order accepted", "NW^X^Y", "ORC|NW^XOK^Y|A1|", ""},
        {"ORC-1.4", "order accepted", "NW", "ORC|NW^^^OK|A1|", ""},
        {"ORC-1.2.2", "order accepted", "NW^X&Z^Y", "ORC|NW^X&ZOK^Y|A1|", ""},
        {"ORC-1.2.3", "order accepted", "NW", "ORC|NW^&&OK|A1|", ""},
        {"ZZ1-3", "order accepted", "NW", "ORC|NW|A1|", "ZZ1|||OK|"},
        {"ORC", "order accepted", "NW", "ORC|NW|A1|", ""},    // no field number
        {"ORC-0", "order accepted", "NW", "ORC|NW|A1|", ""},  // field 0 is never written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        // MSA-1 is mapped from ackStatus "accept" to CA. The Actions without an ID, triggered on
        // PID-1, must not change PID-1, which stays 7. The Trigger of the event acknowledgement is
        // spliced in from the case.
        useMapping(std::string(R"(<MappingConfiguration><Mapping ID="ORR^O02">
  <Actions ID="application acknowledgement"><Trigger>MSA-1</Trigger>
    <ExpectedValues><Value action="accept">CA</Value></ExpectedValues></Actions>
  <Actions><Trigger>PID-1</Trigger></Actions>
  <Actions ID="event acknowledgement"><Trigger>)") +
                   c.trigger + R"(</Trigger>
    <ExpectedValues><Value action="order accepted">OK</Value></ExpectedValues></Actions>
</Mapping></MappingConfiguration>)");
        const HL7Message order = parseMessage({"MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM^O01|123|P|2.3.1",
                                               "PID|7", std::string("ORC|") + c.orc1 + "|A1", "OBR|1|A1"});
        HL7Message response;
        // ackStatus "accept" drives MSA-1 through the mapping, and c.eventText picks the ORC code.
        respond(order, "accept", c.eventText, response);
        const std::string text = withoutTimeAndId(response);
        EXPECT_NE(text.find(std::string("\n") + c.expectedOrc + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nPID|7|\n"), std::string::npos) << text;  // an Actions without ID is passed over
        // A trigger on a segment the order lacks, such as ZZ1-3, appends that segment at the end
        // of the response. ZZ1 is searched for from the end.
        if (*c.expectedZz1 != '\0') {
            EXPECT_EQ(text.substr(text.rfind("ZZ1")), std::string(c.expectedZz1) + "\n");
        } else {
            EXPECT_EQ(text.find("ZZ1"), std::string::npos) << text;
        }
    }
}

// The output always has five components. Components 4 and 5 of the input are swapped, "&" counts
// as a component separator, and five delimiters mean the first component is an identifier that is
// dropped. For example, "12^Doe^John^Paul^Jr^Dr" becomes "Doe^John^Paul^Dr^Jr".
TEST_F(HL7ResponseBuilderTest, PersonNamesInHl7Order) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Doe^John", "Doe^John^^^"},
        {"Doe^John^Paul^Dr^Jr", "Doe^John^Paul^Jr^Dr"},
        {"Doe&John", "Doe^John^^^"},
        {"12^Doe^John^Paul^Jr^Dr", "Doe^John^Paul^Dr^Jr"},  // five delimiters: a leading identifier
        {"", "^^^^"},
        {"Doe", "Doe^^^^"},
        {"Doe^John^^^^^^", "Doe^John^^^"},  // six delimiters: no identifier
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(HL7OrderStatusRows::personNameToHL7(name), expected) << name;
    }
}

// placeValue appends the value to field 6, or to a 1-based component or subcomponent when these
// are non-zero. It pads with separators as needed. For example, with component 2 and subcomponent
// 3 on an empty field, "x" becomes "^&&x".
TEST_F(HL7ResponseBuilderTest, PlacedValuesAreAppended) {
    struct Case {
        const char* field;
        unsigned component;
        unsigned subcomponent;
        const char* value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, "20260305", "20260305"},
        {"20260305", 0, 0, "100000", "20260305100000"},
        {"", 4, 0, "20260305", "^^^20260305"},
        {"^^^20260305", 4, 0, "100000", "^^^20260305100000"},
        {"A^B^C", 2, 0, "x", "A^Bx^C"},
        {"", 2, 3, "x", "^&&x"},
        {"A^B&C^D", 2, 2, "x", "A^B&Cx^D"},  // the other components stay where they are
        {"A", 3, 2, "x", "A^^&x"},
        {"A&B", 0, 2, "x", "A&Bx"},
        {"A", 0, 0, "", "A"},  // an empty value changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.value);
        // The separators are given explicitly, so '^' splits components and '&' splits
        // subcomponents, as in the expected strings.
        HL7Segment segment("OBR", '|', '^', '~', '\\', '&');
        segment.setFieldValue(6, c.field);
        HL7ResponseBuilder::placeValue(c.value, &segment, 6, c.component, c.subcomponent);
        EXPECT_EQ(segment.getFieldString(6), c.expected);
    }
    // A null segment is accepted and does nothing. The test passes as long as this call returns
    // without crashing.
    HL7ResponseBuilder::placeValue("x", nullptr, 1, 0, 0);  // no segment: nothing
}

}  // namespace
