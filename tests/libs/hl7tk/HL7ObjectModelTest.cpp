/*
 * Tests the HL7 object tree. A message owns segments, a segment owns fields, a field owns
 * repetitions, a repetition owns components and a component owns subcomponents, each level built
 * with the separators it needs. Setters take 1-based positions, reject position 0 and grow the
 * list with absent (null) entries; setting a null child leaves an absent entry. Messages are built
 * with addSegment, setSegment or parse, copied deeply by copy construction, copyFrom, assignment
 * and clone, and read back through encode, toString and the header accessors. MSH placeholders,
 * segment lookup, separator and version setters, clear and the clock-based current date are
 * covered as well.
 */
#include "HL7TestSupport.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Message.h"
#include "platform/Clock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

using hl7_testing::makeSegment;

namespace {

TEST(HL7Message, NewMessageIsEmptyWithDefaults) {
    // A message made with a version starts with no segments, a type code of -1 and the default
    // separators |^~\&.
    HL7Message message(HL7_VERSION_2_3_1);
    EXPECT_TRUE(message.getSegments().empty());
    EXPECT_EQ(message.getMessageTypeCode(), -1);
    // HL7_VERSION_2_3_1 is stored as version code 4.
    EXPECT_EQ(message.getVersionCode(), 4);
    EXPECT_EQ(message.getFieldSeparator(), '|');
    EXPECT_EQ(message.getComponentSeparator(), '^');
    EXPECT_EQ(message.getSubcomponentSeparator(), '&');
    EXPECT_EQ(message.getRepetitionSeparator(), '~');
    EXPECT_EQ(message.getEscapeCharacter(), '\\');
    EXPECT_TRUE(message.getStatus().good());
    std::string text = "left over";
    // encode replaces the output rather than appending to it: the pre-filled text is gone after
    // encoding an empty message.
    EXPECT_TRUE(message.encode(text).good());
    EXPECT_EQ(text, "");
    EXPECT_EQ(message.getControlID(), "");
    EXPECT_EQ(message.getSender(), "");
    EXPECT_EQ(message.getReceiver(), "");
}

TEST(HL7Segment, HeaderHasPlaceholdersThatCannotBeSet) {
    // makeSegment("MSH") starts with two empty placeholder fields at 1 and 2; setting either is
    // accepted but changes nothing, since those positions are written from the segment's
    // separators.
    auto msh = makeSegment("MSH");
    ASSERT_EQ(msh->getFieldCount(), 2u);
    ASSERT_NE(msh->getField(1), nullptr);
    ASSERT_NE(msh->getField(2), nullptr);
    EXPECT_EQ(msh->getFieldString(1), "");
    EXPECT_EQ(msh->getFieldString(2), "");

    // Both calls report good yet leave the placeholders empty and the count at 2.
    EXPECT_TRUE(msh->setFieldValue(2, "x").good());
    EXPECT_TRUE(msh->setField(1, std::make_unique<HL7Field>('^', '~', '\\', '&')).good());
    EXPECT_EQ(msh->getFieldCount(), 2u);
    EXPECT_EQ(msh->getFieldString(1), "");
    EXPECT_EQ(msh->getFieldString(2), "");

    // Position 3 is the first settable header field and raises the count to 3.
    EXPECT_TRUE(msh->setFieldValue(3, "APP").good());
    EXPECT_EQ(msh->getFieldCount(), 3u);
    EXPECT_EQ(msh->getFieldString(3), "APP");

    std::string text;
    msh->encode(text);
    // The encoded segment starts at the encoding characters, without the name or a leading field
    // separator, and each field is followed by |.
    EXPECT_EQ(text, "^~\\&|APP|");

    // Only the exact name has placeholders.
    EXPECT_EQ(makeSegment("msh")->getFieldCount(), 0u);
}

TEST(HL7Segment, ClearRemovesThePlaceholdersToo) {
    auto msh = makeSegment("MSH");
    msh->setFieldValue(9, "ORM^O01");
    // clear drops the placeholders as well, so getField(1) is null afterwards.
    EXPECT_TRUE(msh->clear().good());
    EXPECT_EQ(msh->getFieldCount(), 0u);
    EXPECT_EQ(msh->getField(1), nullptr);
    std::string text;
    EXPECT_TRUE(msh->encode(text).good());
    // With no fields left, MSH still encodes its encoding characters followed by |.
    EXPECT_EQ(text, "^~\\&|");
}

TEST(HL7Segment, SettingPastTheEndLeavesAbsentPositions) {
    auto pid = makeSegment("PID");
    // Setting field 5 on an empty segment grows the list to five entries, with 1 to 4 left absent.
    ASSERT_TRUE(pid->setFieldValue(5, "Doe^John").good());
    ASSERT_EQ(pid->getFieldCount(), 5u);
    for (unsigned i = 1; i <= 4; ++i) {
        EXPECT_EQ(pid->getField(i), nullptr) << i;
        // getFieldString turns an absent field into an empty string rather than failing.
        EXPECT_EQ(pid->getFieldString(i), "") << i;
    }
    EXPECT_EQ(pid->getFieldString(5), "Doe^John");
    const HL7Field* name = pid->getField(5);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->getRepetitionCount(), 1u);
    // The value is split on the component separator, so Doe^John gives two components.
    EXPECT_EQ(name->getRepetition(1)->getComponentCount(), 2u);
    EXPECT_EQ(name->getRepetition(1)->getComponentString(2), "John");

    std::string text;
    pid->encode(text);
    // Four absent fields encode as four | before the value, and a trailing | closes field 5.
    EXPECT_EQ(text, "||||Doe^John|");

    // Position 0 and positions past the count return null; fields are 1-based.
    EXPECT_EQ(pid->getField(0), nullptr);
    EXPECT_EQ(pid->getField(6), nullptr);
    EXPECT_EQ(pid->getFieldString(6), "");
}

// The grow-and-set pattern at each level of the tree, one row per level.
struct GrowthCase {
    // Name of the level, shown by SCOPED_TRACE when a row fails.
    const char* level;
    // Sets a value at a 1-based position on this level's object.
    std::function<OFCondition(unsigned, const std::string&)> setValue;
    std::function<std::string()> encoded;
    std::function<std::size_t()> count;
    // Whether the entry at a position is a real child rather than an absent slot.
    std::function<bool(unsigned)> present;
    const char* afterSet;        // encoded after setting "x" at 3
    const char* afterOverwrite;  // encoded after setting "y" at 3
};

TEST(HL7Object, EveryLevelGrowsWithAbsentEntries) {
    auto segment = makeSegment("OBR");
    HL7Field field('^', '~', '\\', '&');
    HL7RepetitionField repetition('^', '\\', '&');
    HL7Component component('\\', '&');
    // Encodes any level's object into a fresh string, so each row's encoded lambda fits on one
    // line.
    auto text = [](const auto& object) {
        std::string out;
        object.encode(out);
        return out;
    };
    // Each level joins entries with its own separator: | for fields, ~ for repetitions, ^ for
    // components, & for subcomponents; only the segment also writes a trailing separator.
    const GrowthCase cases[] = {
        {"segment", [&](unsigned i, const std::string& v) { return segment->setFieldValue(i, v); },
         [&] { return text(*segment); }, [&] { return segment->getFieldCount(); },
         [&](unsigned i) { return segment->getField(i) != nullptr; }, "||x|", "||y|"},
        {"field", [&](unsigned i, const std::string& v) { return field.setRepetitionValue(i, v); },
         [&] { return text(field); }, [&] { return field.getRepetitionCount(); },
         [&](unsigned i) { return field.getRepetition(i) != nullptr; }, "~~x", "~~y"},
        {"repetition", [&](unsigned i, const std::string& v) { return repetition.setComponentValue(i, v); },
         [&] { return text(repetition); }, [&] { return repetition.getComponentCount(); },
         [&](unsigned i) { return repetition.getComponent(i) != nullptr; }, "^^x", "^^y"},
        {"component", [&](unsigned i, const std::string& v) { return component.setSubcomponentValue(i, v); },
         [&] { return text(component); }, [&] { return component.getSubcomponentCount(); },
         [&](unsigned i) { return component.getSubcomponent(i) != nullptr; }, "&&x", "&&y"},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.level);
        // Position 0 is refused and leaves the object empty.
        EXPECT_EQ(c.setValue(0, "x"), EC_IllegalParameter);
        EXPECT_EQ(c.count(), 0u);
        // Setting position 3 on an empty object grows it to three entries, two of them absent.
        ASSERT_TRUE(c.setValue(3, "x").good());
        EXPECT_EQ(c.count(), 3u);
        EXPECT_FALSE(c.present(1));
        EXPECT_FALSE(c.present(2));
        EXPECT_TRUE(c.present(3));
        EXPECT_EQ(c.encoded(), c.afterSet);
        // Overwriting a present entry keeps the count and replaces only that value.
        ASSERT_TRUE(c.setValue(3, "y").good());
        EXPECT_EQ(c.count(), 3u);
        EXPECT_EQ(c.encoded(), c.afterOverwrite);
    }
}

TEST(HL7Object, SettingChildrenTakesOwnershipAndNullMakesAbsent) {
    HL7Field field('^', '~', '\\', '&');
    auto repetition = std::make_unique<HL7RepetitionField>('^', '\\', '&');
    repetition->setComponentValue(1, "A");
    EXPECT_EQ(field.setRepetition(0, nullptr), EC_IllegalParameter);
    // Setting position 2 on an empty field takes ownership of the moved child and leaves position
    // 1 absent.
    ASSERT_TRUE(field.setRepetition(2, std::move(repetition)).good());
    EXPECT_EQ(field.getRepetitionString(2), "A");
    // A null child makes an existing entry absent without shrinking the list: the count stays 2.
    ASSERT_TRUE(field.setRepetition(2, nullptr).good());
    EXPECT_EQ(field.getRepetition(2), nullptr);
    EXPECT_EQ(field.getRepetitionCount(), 2u);

    auto segment = makeSegment("PID");
    EXPECT_EQ(segment->setField(0, nullptr), EC_IllegalParameter);
    HL7Component component('\\', '&');
    EXPECT_TRUE(component.setSubcomponent(1, std::make_unique<HL7Subcomponent>("v", '\\')).good());
    EXPECT_EQ(component.getSubcomponentString(1), "v");
    HL7RepetitionField parent('^', '\\', '&');
    // The component is copied into a new unique_ptr, so the local component stays usable.
    EXPECT_TRUE(parent.setComponent(2, std::make_unique<HL7Component>(component)).good());
    EXPECT_EQ(parent.getComponentString(2), "v");
}

TEST(HL7Object, SubcomponentSeparatorIsSplitByRepetitionButNotByComponent) {
    HL7Component component('\\', '&');
    // A component does not split its value: a&b becomes one subcomponent holding the separator as
    // text, of length 3.
    ASSERT_TRUE(component.setSubcomponentValue(1, "a&b").good());
    EXPECT_EQ(component.getSubcomponentCount(), 1u);
    EXPECT_EQ(component.getSubcomponent(1)->getValue(), "a&b");
    EXPECT_EQ(component.length(), 3);

    HL7RepetitionField repetition('^', '\\', '&');
    // A repetition splits component values on the subcomponent separator, so the same text gives
    // two subcomponents.
    ASSERT_TRUE(repetition.setComponentValue(1, "a&b").good());
    ASSERT_EQ(repetition.getComponent(1)->getSubcomponentCount(), 2u);
    EXPECT_EQ(repetition.getComponent(1)->getSubcomponentString(2), "b");

    // A present subcomponent takes a new value through setValue.
    ASSERT_TRUE(component.setSubcomponentValue(1, "c").good());
    EXPECT_EQ(component.getSubcomponentString(1), "c");
}

TEST(HL7Subcomponent, ValueIsKeptAsGiven) {
    // Separators of the higher levels are kept as plain text in the value.
    HL7Subcomponent subcomponent("a^b|c", '\\');
    EXPECT_EQ(subcomponent.getValue(), "a^b|c");
    EXPECT_EQ(subcomponent.length(), 5);
    EXPECT_TRUE(subcomponent.setValue("x").good());
    EXPECT_EQ(subcomponent.getValue(), "x");
    // A null C string is refused and the previous value stays.
    EXPECT_EQ(subcomponent.setValue(static_cast<const char*>(nullptr)), EC_IllegalParameter);
    EXPECT_EQ(subcomponent.getValue(), "x");
    std::string out;
    EXPECT_TRUE(subcomponent.encode(out).good());
    EXPECT_EQ(out, "x");
    // clear empties the value and reports good.
    EXPECT_TRUE(subcomponent.clear().good());
    EXPECT_EQ(subcomponent.getValue(), "");
}

TEST(HL7Object, IdentAndCloneKeepTheClass) {
    HL7Message message;
    HL7Segment segment("PID", '|', '^', '~', '\\', '&');
    HL7Field field('^', '~', '\\', '&');
    HL7RepetitionField repetition('^', '\\', '&');
    HL7Component component('\\', '&');
    HL7Subcomponent subcomponent("v", '\\');
    // Each class reports its ident code; HL7Field and HL7RepetitionField share 97, so the typeid
    // check is what tells their clones apart.
    const std::pair<const HL7Object*, int> cases[] = {{&message, 99},   {&segment, 98},
                                                      {&field, 97},     {&repetition, 97},
                                                      {&component, 95}, {&subcomponent, 94}};
    for (const auto& [object, code] : cases) {
        EXPECT_EQ(object->ident(), code);
        // clone returns a new object of the same dynamic class, owned by the caller through
        // unique_ptr.
        std::unique_ptr<HL7Object> copy = object->clone();
        EXPECT_EQ(copy->ident(), code);
        EXPECT_EQ(typeid(*copy), typeid(*object));
    }
}

TEST(HL7Object, CopyFromAcrossClassesIsRefused) {
    auto segment = makeSegment("PID");
    segment->setFieldValue(1, "x");
    HL7Field field('^', '~', '\\', '&');
    field.setRepetitionValue(1, "keep");
    HL7RepetitionField repetition('^', '\\', '&');
    repetition.setComponentValue(1, "keep");

    // copyFrom between different classes returns HL7EC_IllegalCall and leaves the target
    // unchanged.
    const OFCondition segmentIntoField = field.copyFrom(*segment);
    EXPECT_EQ(segmentIntoField, HL7EC_IllegalCall);
    EXPECT_STREQ(segmentIntoField.text(), "Illegal Call, perhaps wrong parameters");
    EXPECT_EQ(field.getRepetitionString(1), "keep");

    // Same class code, different class.
    EXPECT_EQ(repetition.copyFrom(field), HL7EC_IllegalCall);
    EXPECT_EQ(repetition.getComponentString(1), "keep");

    HL7Message message;
    // Message and subcomponent refuse a source of another class as well.
    EXPECT_EQ(message.copyFrom(*segment), HL7EC_IllegalCall);
    HL7Subcomponent subcomponent("v", '\\');
    EXPECT_EQ(subcomponent.copyFrom(field), HL7EC_IllegalCall);
}

TEST(HL7Object, CopiesAreDeepAndKeepAbsentEntries) {
    HL7Message original;
    ASSERT_TRUE(original.parse(hl7_testing::ormMessage).good());
    // Setting field 20 leaves PID with absent fields before it, which the copy must keep absent
    // rather than turn into empty fields.
    original.findSegment("PID", 0)->setFieldValue(20, "late");

    HL7Message copy(original);
    // The copy encodes identically and keeps the parsed type and version codes.
    EXPECT_EQ(copy.toString(), original.toString());
    EXPECT_EQ(copy.getMessageTypeCode(), HL7_ORM_O01);
    EXPECT_EQ(copy.getVersionCode(), HL7_VERSION_2_3_1);
    EXPECT_EQ(copy.findSegment("PID", 0)->getField(19), nullptr);
    EXPECT_EQ(copy.findSegment("PID", 0)->getFieldCount(), 20u);

    copy.findSegment("PID", 0)->setFieldValue(5, "Roe^Jane");
    // Changing the copy leaves the original untouched, so children were duplicated rather than
    // shared.
    EXPECT_EQ(original.findSegment("PID", 0)->getFieldString(5), "Doe^John^^^Dr.");

    HL7Message assigned(HL7_VERSION_2_5);
    // copyFrom also takes the source's version code, replacing the 2.5 the target was made with.
    ASSERT_TRUE(assigned.copyFrom(original).good());
    EXPECT_EQ(assigned.toString(), original.toString());
    EXPECT_EQ(assigned.getVersionCode(), HL7_VERSION_2_3_1);
    // Copying from itself reports good and changes nothing.
    EXPECT_TRUE(assigned.copyFrom(assigned).good());
    EXPECT_EQ(assigned.toString(), original.toString());

    HL7Message& self = assigned;
    // Self-assignment through a reference keeps the content intact.
    assigned = self;
    EXPECT_EQ(assigned.toString(), original.toString());

    std::unique_ptr<HL7Object> clone = original.clone();
    EXPECT_EQ(static_cast<HL7Message&>(*clone).toString(), original.toString());

    // The moved-to message holds the change made on copy before the move.
    HL7Message moved(std::move(copy));
    EXPECT_EQ(moved.findSegment("PID", 0)->getFieldString(5), "Roe^Jane");
}

TEST(HL7Message, FindAndCountSegments) {
    HL7Message message;
    // A second OBR is appended to the order message so that index 1 exists.
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage + "OBR|2|ORD1002\r").good());
    const HL7Segment* second = message.findSegment("OBR", 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getFieldString(1), "2");
    EXPECT_EQ(message.findSegment("OBR", 2), nullptr);
    // Negative indexes, other case, longer names, and empty or null names all find nothing; lookup
    // is exact and case-sensitive.
    EXPECT_EQ(message.findSegment("OBR", -1), nullptr);
    EXPECT_EQ(message.countSegments("OBR"), 2);
    EXPECT_EQ(message.findSegment("obr", 0), nullptr);
    EXPECT_EQ(message.findSegment("OBRXX", 0), nullptr);
    EXPECT_EQ(message.findSegment("", 0), nullptr);
    EXPECT_EQ(message.findSegment(nullptr, 0), nullptr);
    EXPECT_EQ(message.countSegments(""), 0);
    EXPECT_EQ(message.countSegments(nullptr), 0);
    EXPECT_EQ(message.countSegments("ZZZZZ"), 0);

    HL7Message empty;
    EXPECT_EQ(empty.findSegment("OBR", 0), nullptr);

    // A four-character name can be found; a longer one only by walking the list.
    message.addSegment(makeSegment("ZABC"));
    message.addSegment(makeSegment("ZABCD"));
    EXPECT_NE(message.findSegment("ZABC", 0), nullptr);
    EXPECT_EQ(message.getSegments().back()->getName(), "ZABCD");
    // A null segment is refused.
    EXPECT_EQ(message.addSegment(nullptr), EC_IllegalParameter);
}

TEST(HL7Message, HeaderAccessors) {
    HL7Message message;
    auto msh = makeSegment("MSH");
    // Sender is field 4 and field 3 joined as FAC:APP; receiver is built from fields 6 and 5 the
    // same way.
    msh->setFieldValue(3, "APP");
    msh->setFieldValue(4, "FAC");
    msh->setFieldValue(5, "RAPP");
    msh->setFieldValue(6, "RFAC");
    msh->setFieldValue(9, "ORM^O01");
    msh->setFieldValue(10, "CTRL1");
    message.addSegment(std::move(msh));
    EXPECT_EQ(message.getSender(), "FAC:APP");
    EXPECT_EQ(message.getReceiver(), "RFAC:RAPP");
    EXPECT_EQ(message.getMessageType(), "ORM^O01");
    EXPECT_EQ(message.getControlID(), "CTRL1");
    // Building does not parse: the code is set by whoever builds the message.
    EXPECT_EQ(message.getMessageTypeCode(), HL7_UNKNOWN_MESSAGE_TYPE);
    message.setMessageTypeCode(HL7_ORM_O01);
    // setMessageTypeCode stores the code as given; HL7_ORM_O01 reads back as 127.
    EXPECT_EQ(message.getMessageTypeCode(), 127);
}

TEST(HL7Message, SetSegmentReplacesInPlaceOrAppends) {
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage).good());
    const HL7Segment* header = message.findSegment("MSH", 0);

    auto replacement = makeSegment("MSH");
    replacement->setFieldValue(10, "NEW");
    // With a header present, index 0 picks the first segment of the same name: the existing MSH
    // object stays first and takes the replacement's content, and the count stays five.
    ASSERT_TRUE(message.setSegment(std::move(replacement), 0).good());
    EXPECT_EQ(message.getSegments().size(), 5u);
    EXPECT_EQ(message.getSegments().front().get(), header);
    EXPECT_EQ(message.getControlID(), "NEW");
    // Fields not set on the replacement come back empty, so the parsed sending application is
    // gone.
    EXPECT_EQ(message.findSegment("MSH", 0)->getFieldString(3), "");

    HL7Message withoutHeader;
    withoutHeader.addSegment(makeSegment("PID"));
    auto appended = makeSegment("MSH");
    appended->setFieldValue(10, "X");
    // With no MSH to replace, the segment is appended at the end, after PID.
    ASSERT_TRUE(withoutHeader.setSegment(std::move(appended), 0).good());
    ASSERT_EQ(withoutHeader.getSegments().size(), 2u);
    EXPECT_EQ(withoutHeader.getSegments().back()->getName(), "MSH");

    EXPECT_EQ(message.setSegment(nullptr, 0), EC_IllegalParameter);
}

TEST(HL7Message, SetSegmentWithASegmentTheMessageOwns) {
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage + "OBR|2|ORD1002\r").good());
    const std::string before = message.toString();

    // Onto itself: nothing changes, nothing is freed (ASan would see it).
    HL7Segment* first = message.findSegment("OBR", 0);
    ASSERT_TRUE(message.setSegment(std::unique_ptr<HL7Segment>(first), 0).good());
    EXPECT_EQ(message.toString(), before);
    EXPECT_EQ(message.findSegment("OBR", 0), first);

    // Another owned segment onto the first OBR: its content is copied and it
    // stays in the message.
    HL7Segment* second = message.findSegment("OBR", 1);
    ASSERT_TRUE(message.setSegment(std::unique_ptr<HL7Segment>(second), 0).good());
    // Field 2 of the first OBR now holds the second OBR's ORD1002.
    EXPECT_EQ(message.findSegment("OBR", 0)->getFieldString(2), "ORD1002");
    EXPECT_EQ(message.findSegment("OBR", 1), second);
    EXPECT_EQ(message.countSegments("OBR"), 2);
}

TEST(HL7Message, SetSeparatorsDropsTheSegments) {
    HL7Message source;
    // The source header sets #, !, *, $ and % as field, component, repetition, escape and
    // subcomponent separators, in that order.
    ASSERT_TRUE(source.parse("MSH#!*$%#APP\rPID#1\r").good());
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage).good());
    // setSeparators takes all five separators and drops every segment, but keeps the message type
    // code.
    message.setSeparators(source);
    EXPECT_TRUE(message.getSegments().empty());
    EXPECT_EQ(message.getFieldSeparator(), '#');
    EXPECT_EQ(message.getComponentSeparator(), '!');
    EXPECT_EQ(message.getRepetitionSeparator(), '*');
    EXPECT_EQ(message.getEscapeCharacter(), '$');
    EXPECT_EQ(message.getSubcomponentSeparator(), '%');
    EXPECT_EQ(message.getMessageTypeCode(), HL7_ORM_O01);
}

TEST(HL7Message, SetVersionNeverChangesTheVersion) {
    HL7Message message(HL7_VERSION_2_3_1);
    // No rules exist for 2.3, giving RuleNotFound; 2.4 and even the current 2.3.1 give
    // ProtocolVersionNotSupported, and the version code stays 4 throughout.
    EXPECT_EQ(message.setVersion(HL7_VERSION_2_3), HL7EC_RuleNotFound);
    EXPECT_EQ(message.getVersionCode(), 4);
    EXPECT_EQ(message.setVersion(HL7_VERSION_2_4), HL7EC_ProtocolVersionNotSupported);
    EXPECT_EQ(message.setVersion(HL7_VERSION_2_3_1), HL7EC_ProtocolVersionNotSupported);
    EXPECT_EQ(message.getVersionCode(), 4);
    EXPECT_EQ(message.loadRules(HL7_VERSION_2_3), HL7EC_RuleNotFound);

    HL7Message unknown(HL7_UNKNOWN_VERSION);
    // A negative version is not supported, even on a message made with an unknown version.
    EXPECT_FALSE(unknown.isVersionSupported(-5));
    EXPECT_EQ(unknown.setVersion(-5), HL7EC_ProtocolVersionNotSupported);
}

TEST(HL7Message, ClearKeepsSeparatorsAndCodes) {
    HL7Message message;
    // Type ORM!O01 and version 2.5 are parsed through the custom separators; clear then drops the
    // segments but keeps the separators and both codes.
    ASSERT_TRUE(message.parse("MSH#!*$%#A#B#C#D#E#F#ORM!O01#1#P#2.5\rPID#1\r").good());
    EXPECT_TRUE(message.clear().good());
    EXPECT_TRUE(message.getSegments().empty());
    EXPECT_EQ(message.getFieldSeparator(), '#');
    EXPECT_EQ(message.getMessageTypeCode(), HL7_ORM_O01);
    EXPECT_EQ(message.getVersionCode(), HL7_VERSION_2_5);
}

TEST(HL7Message, CurrentDateTimeIsTheLocalClock) {
    // 2024-02-29 22:59:58.750 UTC is 23:59:58 in Berlin.
    const auto instant = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{22} +
                         std::chrono::minutes{59} + std::chrono::milliseconds{58750};
    {
        // TZ is set for this scope and tzset makes the C library reread it; the scoped clock pins
        // the current time to the instant above.
        testing_support::ScopedEnv timeZone("TZ", "Europe/Berlin");
        tzset();
        platform::ScopedClock clock([&] { return platform::TimePoint(instant); });
        // Fourteen digits in YYYYMMDDHHMMSS form; the .750 fraction is dropped, giving 58 rather
        // than 59.
        EXPECT_EQ(HL7Message::getCurrentDateTime(), "20240229235958");
    }
    // After TZ and the clock are restored, tzset rereads the zone; against the real clock only the
    // length can be checked.
    tzset();
    EXPECT_EQ(HL7Message::getCurrentDateTime().size(), 14u);
}

}  // namespace
