#include "intake/hl7/HL7FieldReference.h"

#include "OrderProcessorTestSupport.h"

#include "hl7tk/HL7Message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using intake_test::parseMessage;
using intake_test::segment;

TEST(FindReferenceDelimiter, FirstDashOrPointElseTheLength) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"3.1", 1}, {"12-4.5", 2}, {"18", 2}, {"", 0}, {".5", 0}, {"-5", 0}, {"5.1-2", 1}, {"12.3", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(findReferenceDelimiter(c.text), c.expected) << c.text;
}

TEST(ReadReferenceNumber, ReadsLikeADecimalConversion) {
    const struct {
        const char* text;
        unsigned expected;
    } cases[] = {
        {"5", 5},
        {"03", 3},
        {" 7", 7},
        {"+4", 4},
        {"2x", 2},
        {"x2", 0},
        {"", 0},
        {"-3", 0},
        {"0", 0},
        {"  ", 0},
        {"99999999999", 4294967295U},
    };
    for (const auto& c : cases) EXPECT_EQ(readReferenceNumber(c.text), c.expected) << c.text;
}

// A message of known content: PID-3 and PID-5 with two repetitions, PV1-3 with
// two components, a field with subcomponents, an escape sequence, and two
// order groups of which the second ORC is the last segment.
HL7Message referenceMessage() {
    return parseMessage(
        {"MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ORM^O01|MSG001|P|2.3.1",
         segment("PID", {{1, "1"}, {3, "P100^^^HOSP~P200"}, {5, "DOE^JOHN~ROE^RICHARD"}}),
         segment("PV1", {{3, "WARD1^101"}, {8, "1234^SMITH^ANNA"}}),
         segment("ZDS", {{1, "1.2.3^A&B&C^x"}, {2, "a\\T\\b"}}), segment("ORC", {{1, "NW"}, {2, "A100"}}),
         segment("OBR", {{1, "1"}, {2, "OB1"}, {4, "CT1^^LOCAL"}}), segment("ORC", {{1, "CA"}, {2, "A200"}})});
}

TEST(ReadFieldReference, ReadsTheFirstRepetitionByTheNumbers) {
    const HL7Message message = referenceMessage();
    const auto& segments = message.getSegments();
    const HL7OrderSegments first{segments[4].get(), segments[5].get()};
    const std::optional<std::string> failed;
    const struct {
        const char* reference;
        std::optional<std::string> expected;
    } cases[] = {
        {"PID-5", "DOE^JOHN"},  // first repetition only
        {"PID-5.1", "DOE"},
        {"PID-5.2", "JOHN"},
        {"PID-5.3", ""},     // beyond the components: empty, not failed
        {"PID.5-1", "DOE"},  // '.' and '-' both separate
        {"PID-5-2", "JOHN"},
        {"PID-3.1", "P100"},
        {"PV1-03", "WARD1^101"},  // leading zeros
        {"PV1-3.2", "101"},
        {"ZDS-1.2.2", "B"},  // subcomponent
        {"ZDS-1.2.4", ""},
        {"ZDS-1.1.1", "1.2.3"},
        {"ZDS-2", "a\\T\\b"},     // escape sequences stay raw
        {"ZDS-1.2.2xyz", "B"},    // characters after the subcomponent are ignored
        {"PID-5.0", "DOE^JOHN"},  // component 0: the whole repetition
        {"PID-4", ""},            // an empty field inside the segment
        {"PID3", failed},         // no separator: the 3 goes with the name
        {"PID", failed},
        {"PID-", failed},
        {"PID-.5", failed},  // no field number
        {"PID-0", failed},
        {"PID-99", failed},  // beyond the last field
        {"PV1-9", failed},
        {"ZZZ-1", failed},  // no such segment
        {"", failed},
        {"ORC-2", "A100"},  // the order's segments
        {"OBR-2", "OB1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readFieldReference(c.reference, message, &first, HL7ReferenceValue::ByNumbers), c.expected)
            << c.reference;
    }
}

TEST(ReadFieldReference, OrcAndObrNameTheOrdersSegmentsOthersTheFirstOfTheirName) {
    const HL7Message message = referenceMessage();
    const auto& segments = message.getSegments();
    const HL7OrderSegments second{segments[6].get(), nullptr};
    EXPECT_EQ(readFieldReference("ORC-2", message, &second, HL7ReferenceValue::ByNumbers), "A200");
    // The ORC is the last segment: there is no OBR.
    EXPECT_EQ(readFieldReference("OBR-2", message, &second, HL7ReferenceValue::ByNumbers), std::nullopt);
    // Without an order, segments are found by name.
    EXPECT_EQ(readFieldReference("ORC-2", message, nullptr, HL7ReferenceValue::ByNumbers), "A100");
    EXPECT_EQ(readFieldReference("OBR-2", message, nullptr, HL7ReferenceValue::ByNumbers), "OB1");
}

TEST(ReadFieldReference, ByTextsFallsBackToTheWholeRepetition) {
    const HL7Message message = referenceMessage();
    const struct {
        const char* reference;
        const char* byNumbers;
        const char* byTexts;
    } cases[] = {
        {"PID-5.3", "", "DOE^JOHN"},                                // empty component: the whole repetition
        {"OBR-4.2", "", "CT1^^LOCAL"}, {"ZDS-1.2.9", "", "A&B&C"},  // empty subcomponent: the component
        {"ZDS-1.2.2", "B", "B"},       {"PID-5.2", "JOHN", "JOHN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readFieldReference(c.reference, message, nullptr, HL7ReferenceValue::ByNumbers), c.byNumbers)
            << c.reference;
        EXPECT_EQ(readFieldReference(c.reference, message, nullptr, HL7ReferenceValue::ByTexts), c.byTexts)
            << c.reference;
    }
}

TEST(ReadFieldReference, AnotherComponentSeparatorLeavesTheRepetitionWhole) {
    // MSH-2 declares '#': the components are joined with '#', and the
    // mapping splits at '^' only.
    const HL7Message message = parseMessage({"MSH|#~\\&|RIS|HOSP|WL|RAD|20240305083000||ORM#O01|MSG001|P|2.3.1",
                                             segment("PID", {{1, "1"}, {5, "DOE#JOHN~ROE#RICHARD"}, {6, "A^B"}})});
    EXPECT_EQ(readFieldReference("PID-5.1", message, nullptr, HL7ReferenceValue::ByNumbers), "DOE#JOHN");
    EXPECT_EQ(readFieldReference("PID-5.2", message, nullptr, HL7ReferenceValue::ByNumbers), "");
    EXPECT_EQ(readFieldReference("PID-5", message, nullptr, HL7ReferenceValue::ByNumbers), "DOE#JOHN");
    // A '^' inside a value is split like a component separator.
    EXPECT_EQ(readFieldReference("PID-6.2", message, nullptr, HL7ReferenceValue::ByNumbers), "B");
}

}  // namespace
