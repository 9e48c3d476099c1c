/*
 * Tests DcmCharacterSetList, an ordered list of character set entries read from an item's
 * (0008,0005) value or from a configured string. Reading an item is lenient: unknown values are
 * skipped and padding is trimmed. A lone or leading empty value stands for ISO 2022 IR 6, and a
 * single-byte set before ISO 2022 sets turns into its ISO 2022 form. fromValue is strict and
 * changes the list only when the whole value is valid. add applies numbered rules in order and
 * refuses with one named condition, leaving the list unchanged; findCodeElement, clear and append
 * are tested after it.
 */
#include "dcmtools/DcmCharacterSetList.h"
#include "dcmtools/DcmConditions.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
// void. A bad term is still reported, and the default-constructed entry is returned.
DcmCharacterSetEntry entry(const char* definedTerm) {
    DcmCharacterSetEntry found;
    EXPECT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(definedTerm, found)) << definedTerm;
    return found;
}

// Gives the defined terms in list order. The default entry shows as an empty string, while a
// cleared list gives an empty vector.
std::vector<std::string> termsOf(const DcmCharacterSetList& list) {
    std::vector<std::string> terms;
    for (const auto& e : list.getEntries()) terms.emplace_back(e.getDefinedTerm());
    return terms;
}

// An item whose (0008,0005) holds value; null value: no (0008,0005).
std::unique_ptr<DcmItem> itemWith(const char* value) {
    // The patient name keeps the item non-empty, so an absent (0008,0005) is a separate case from
    // the empty item tested further down.
    auto item = std::make_unique<DcmItem>();
    EXPECT_TRUE(item->putAndInsertString(DCM_PatientName, "Yamada^Tarou").good());
    if (value != nullptr) {
        EXPECT_TRUE(item->putAndInsertString(DCM_SpecificCharacterSet, value).good());
    }
    return item;
}

// Checks every part of the condition, so another error with the same text, or the same code at
// another status, still fails.
void expectNotAllowed(const OFCondition& condition) {
    EXPECT_EQ(condition.module(), 1);
    EXPECT_EQ(condition.code(), 85);
    EXPECT_EQ(condition.status(), OF_error);
    EXPECT_STREQ(condition.text(), "Specific character set not allowed");
}

// One lenient-reading case: the raw value, the entries expected in order, the expected
// code-extensions flag, and the text toString should give back.
struct FromItem {
    const char* name;
    const char* value;  // (0008,0005); null: absent
    std::vector<std::string> terms;
    bool codeExtensions;
    const char* text;  // toString()
};

void PrintTo(const FromItem& c, std::ostream* os) { *os << c.name; }

class ListFromItem : public ::testing::TestWithParam<FromItem> {};

TEST_P(ListFromItem, ReadsSpecificCharacterSet) {
    auto item = itemWith(GetParam().value);
    DcmCharacterSetList list(item.get());
    EXPECT_EQ(termsOf(list), GetParam().terms);
    EXPECT_EQ(list.hasCodeExtensions(), GetParam().codeExtensions);
    // Reading from an item never counts as replacing, whatever was skipped or converted on the
    // way.
    EXPECT_FALSE(list.isReplaced());
    EXPECT_STREQ(list.toString(), GetParam().text);
}

// A lone backslash yields only ISO 2022 IR 6, printed in full because nothing follows it. The
// implicit and explicit ASCII-plus-kanji inputs both print with a leading backslash. An unknown
// value or a second single-byte set is dropped and the rest kept, and the flag follows the entries
// kept.
INSTANTIATE_TEST_SUITE_P(
    Values, ListFromItem,
    ::testing::Values(
        FromItem{"absent", nullptr, {""}, false, ""},
        FromItem{"empty", "", {""}, false, ""},
        FromItem{"latin1", "ISO_IR 100", {"ISO_IR 100"}, false, "ISO_IR 100"},
        FromItem{"utf8", "ISO_IR 192", {"ISO_IR 192"}, false, "ISO_IR 192"},
        FromItem{"jis_roman_alias", "ISO_IR 14", {"ISO_IR 13"}, false, "ISO_IR 13"},
        FromItem{"unknown_term", "ISO_IR 6", {""}, false, ""},
        FromItem{"lower_case", "iso_ir 100", {""}, false, ""},
        FromItem{"implicit_ascii_and_kanji", "\\ISO 2022 IR 87",
                 {"ISO 2022 IR 6", "ISO 2022 IR 87"}, true, "\\ISO 2022 IR 87"},
        FromItem{"explicit_ascii_and_kanji", "ISO 2022 IR 6\\ISO 2022 IR 87",
                 {"ISO 2022 IR 6", "ISO 2022 IR 87"}, true, "\\ISO 2022 IR 87"},
        FromItem{"latin1_and_kanji", "ISO 2022 IR 100\\ISO 2022 IR 87",
                 {"ISO 2022 IR 100", "ISO 2022 IR 87"}, true, "ISO 2022 IR 100\\ISO 2022 IR 87"},
        FromItem{"japanese_three_sets", "ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159",
                 {"ISO 2022 IR 13", "ISO 2022 IR 87", "ISO 2022 IR 159"}, true,
                 "ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159"},
        FromItem{"unknown_middle_value_skipped", "ISO 2022 IR 100\\NOT A TERM\\ISO 2022 IR 87",
                 {"ISO 2022 IR 100", "ISO 2022 IR 87"}, true, "ISO 2022 IR 100\\ISO 2022 IR 87"},
        FromItem{"unknown_last_value", "ISO 2022 IR 100\\NOT A TERM", {"ISO 2022 IR 100"}, true,
                 "ISO 2022 IR 100"},
        FromItem{"trailing_backslash", "ISO_IR 100\\", {"ISO_IR 100"}, false, "ISO_IR 100"},
        FromItem{"unknown_then_trailing_backslash", "NOT A TERM\\", {""}, false, ""},
        FromItem{"backslash_alone", "\\", {"ISO 2022 IR 6"}, true, "ISO 2022 IR 6"},
        FromItem{"second_single_byte_set_refused", "ISO_IR 100\\ISO_IR 144", {"ISO_IR 100"}, false,
                 "ISO_IR 100"},
        FromItem{"single_byte_then_iso2022", "ISO_IR 100\\ISO 2022 IR 87",
                 {"ISO 2022 IR 100", "ISO 2022 IR 87"}, true, "ISO 2022 IR 100\\ISO 2022 IR 87"},
        // Spaces around a code string value are padding (PS3.5 6.2).
        FromItem{"padded_values", "ISO 2022 IR 100 \\ ISO 2022 IR 87",
                 {"ISO 2022 IR 100", "ISO 2022 IR 87"}, true, "ISO 2022 IR 100\\ISO 2022 IR 87"}),
    [](const auto& info) { return info.param.name; });

// A configured value, read strictly: every value must be a defined term and
// the sets must go together.
struct FromValue {
    const char* name;
    const char* value;
    // fromValue's expected return value; when false, terms and text are not used.
    bool known;
    std::vector<std::string> terms;  // when known
    const char* text;                // toString(), when known
};

void PrintTo(const FromValue& c, std::ostream* os) { *os << c.name; }

class ListFromValue : public ::testing::TestWithParam<FromValue> {};

TEST_P(ListFromValue, TakesTheWholeValueOrNothing) {
    const FromValue& c = GetParam();
    // The list starts from ISO_IR 192, so a refused value must leave that entry in place and an
    // accepted one must replace it entirely.
    auto untouched = itemWith("ISO_IR 192");
    DcmCharacterSetList list(untouched.get());
    EXPECT_EQ(DcmCharacterSetList::fromValue(c.value, list), c.known);
    if (!c.known) {
        EXPECT_EQ(termsOf(list), std::vector<std::string>{"ISO_IR 192"});
        return;
    }
    EXPECT_EQ(termsOf(list), c.terms);
    // Loading a value does not mark the list as replaced, just as reading from an item does not.
    EXPECT_FALSE(list.isReplaced());
    EXPECT_STREQ(list.toString(), c.text);
}

// Strict reading refuses what the item reader forgives: an unknown value anywhere, an empty middle
// value, a trailing backslash, two single-byte sets, and UTF-8 followed by an extension. ISO 2022
// IR 87 alone stays a one-entry list, whereas a leading backslash puts ISO 2022 IR 6 before it.
INSTANTIATE_TEST_SUITE_P(
    Values, ListFromValue,
    ::testing::Values(
        FromValue{"empty", "", true, {""}, ""},
        FromValue{"latin1", "ISO_IR 100", true, {"ISO_IR 100"}, "ISO_IR 100"},
        FromValue{"kanji_alone", "ISO 2022 IR 87", true, {"ISO 2022 IR 87"}, "ISO 2022 IR 87"},
        FromValue{"implicit_ascii_and_kanji", "\\ISO 2022 IR 87", true, {"ISO 2022 IR 6", "ISO 2022 IR 87"},
                  "\\ISO 2022 IR 87"},
        FromValue{"explicit_ascii_and_kanji", "ISO 2022 IR 6\\ISO 2022 IR 87", true,
                  {"ISO 2022 IR 6", "ISO 2022 IR 87"}, "\\ISO 2022 IR 87"},
        FromValue{"latin1_and_greek", "ISO 2022 IR 100\\ISO 2022 IR 126", true,
                  {"ISO 2022 IR 100", "ISO 2022 IR 126"}, "ISO 2022 IR 100\\ISO 2022 IR 126"},
        FromValue{"padded", " ISO 2022 IR 100 \\ ISO 2022 IR 144 ", true, {"ISO 2022 IR 100", "ISO 2022 IR 144"},
                  "ISO 2022 IR 100\\ISO 2022 IR 144"},
        FromValue{"single_byte_then_iso2022", "ISO_IR 100\\ISO 2022 IR 87", true,
                  {"ISO 2022 IR 100", "ISO 2022 IR 87"}, "ISO 2022 IR 100\\ISO 2022 IR 87"},
        FromValue{"unknown", "ISO_IR 999", false, {}, nullptr},
        FromValue{"lower_case", "iso_ir 100", false, {}, nullptr},
        FromValue{"unknown_second", "ISO 2022 IR 100\\ISO 2022 IR 999", false, {}, nullptr},
        FromValue{"unknown_first", "NOT A TERM\\ISO 2022 IR 87", false, {}, nullptr},
        FromValue{"empty_middle", "ISO 2022 IR 100\\\\ISO 2022 IR 87", false, {}, nullptr},
        FromValue{"trailing_backslash", "ISO_IR 100\\", false, {}, nullptr},
        FromValue{"two_single_byte_sets", "ISO_IR 100\\ISO_IR 144", false, {}, nullptr},
        FromValue{"utf8_with_an_extension", "ISO_IR 192\\ISO 2022 IR 87", false, {}, nullptr}),
    [](const auto& info) { return info.param.name; });

// A null item is accepted and handled like an item without (0008,0005).
TEST(DcmCharacterSetList, NullOrEmptyItemGivesTheDefaultEntry) {
    DcmCharacterSetList fromNull(nullptr);
    EXPECT_TRUE(fromNull.isDefault());
    EXPECT_STREQ(fromNull.toString(), "");

    DcmItem empty;
    DcmCharacterSetList fromEmpty(&empty);
    EXPECT_TRUE(fromEmpty.isDefault());
}

// Only the item's own (0008,0005) counts, not one inside a sequence item.
TEST(DcmCharacterSetList, DoesNotSearchIntoSequences) {
    DcmItem item;
    DcmItem* nested = nullptr;
    // The nested item comes back through nested; asserting first keeps the next line from
    // dereferencing null.
    ASSERT_TRUE(item.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, nested).good());
    ASSERT_TRUE(nested->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100").good());
    DcmCharacterSetList list(&item);
    EXPECT_TRUE(list.isDefault());
}

struct AddRule {
    const char* name;
    const char* start;  // (0008,0005) the list is read from; null: absent
    const char* added;
    bool replace;
    bool allowed;
    std::vector<std::string> terms;
    // Expected isReplaced afterwards; it is true only in the rule 5 and rule 6 cases that succeed.
    bool replaced;
    bool codeExtensions;
    const char* text;
};

void PrintTo(const AddRule& c, std::ostream* os) { *os << c.name; }

class ListAdd : public ::testing::TestWithParam<AddRule> {};

TEST_P(ListAdd, FollowsTheFirstRuleThatFits) {
    const AddRule& c = GetParam();
    auto item = itemWith(c.start);
    DcmCharacterSetList list(item.get());
    // Snapshot taken so that a refused add can be shown to leave the entries untouched.
    std::vector<std::string> before = termsOf(list);
    OFCondition result = list.add(entry(c.added), c.replace);
    if (c.allowed) {
        EXPECT_TRUE(result.good()) << result.text();
    } else {
        expectNotAllowed(result);
        EXPECT_EQ(termsOf(list), before);
    }
    EXPECT_EQ(termsOf(list), c.terms);
    EXPECT_EQ(list.isReplaced(), c.replaced);
    EXPECT_EQ(list.hasCodeExtensions(), c.codeExtensions);
    EXPECT_STREQ(list.toString(), c.text);
}

// Passing replace does not help where no rule allows the change, for example a single-byte set
// into an ISO 2022 list or an ISO 2022 set into a GB18030 list. Converting a single-byte list to
// ISO 2022 keeps isReplaced false but turns code extensions on, while UTF-8 replacing an ISO 2022
// list turns them off. Adding ISO 2022 IR 87 to the default entry prints with a leading backslash.
INSTANTIATE_TEST_SUITE_P(
    Rules, ListAdd,
    ::testing::Values(
        // Rule 2: an equal entry is already there.
        AddRule{"equal_entry", "ISO_IR 100", "ISO_IR 100", false, true, {"ISO_IR 100"}, false, false,
                "ISO_IR 100"},
        AddRule{"equal_iso2022_entry", "\\ISO 2022 IR 87", "ISO 2022 IR 87", false, true,
                {"ISO 2022 IR 6", "ISO 2022 IR 87"}, false, true, "\\ISO 2022 IR 87"},
        // Rule 3: ISO 2022 lists take further ISO 2022 sets.
        AddRule{"iso2022_appended", "ISO 2022 IR 100\\ISO 2022 IR 87", "ISO 2022 IR 144", false, true,
                {"ISO 2022 IR 100", "ISO 2022 IR 87", "ISO 2022 IR 144"}, false, true,
                "ISO 2022 IR 100\\ISO 2022 IR 87\\ISO 2022 IR 144"},
        // Rule 4: the default entry gives way without counting as replaced.
        AddRule{"default_gives_way", nullptr, "ISO_IR 100", false, true, {"ISO_IR 100"}, false, false,
                "ISO_IR 100"},
        AddRule{"default_gives_way_to_utf8", nullptr, "ISO_IR 192", false, true, {"ISO_IR 192"}, false,
                false, "ISO_IR 192"},
        AddRule{"default_gives_way_to_gb18030", nullptr, "GB18030", false, true, {"GB18030"}, false,
                false, "GB18030"},
        // Rule 5: one single-byte set is replaced only when asked to.
        AddRule{"second_single_byte_set_refused", "ISO_IR 100", "ISO_IR 144", false, false,
                {"ISO_IR 100"}, false, false, "ISO_IR 100"},
        AddRule{"single_byte_set_replaced", "ISO_IR 100", "ISO_IR 144", true, true, {"ISO_IR 144"}, true,
                false, "ISO_IR 144"},
        AddRule{"utf8_replaced_by_latin1", "ISO_IR 192", "ISO_IR 100", true, true, {"ISO_IR 100"}, true,
                false, "ISO_IR 100"},
        AddRule{"latin1_replaced_by_gb18030", "ISO_IR 100", "GB18030", true, true, {"GB18030"}, true,
                false, "GB18030"},
        // Rule 6: UTF-8 with replacing takes the place of any list.
        AddRule{"utf8_replaces_iso2022", "ISO 2022 IR 100\\ISO 2022 IR 87", "ISO_IR 192", true, true,
                {"ISO_IR 192"}, true, false, "ISO_IR 192"},
        AddRule{"utf8_without_replacing_refused", "ISO 2022 IR 100\\ISO 2022 IR 87", "ISO_IR 192", false,
                false, {"ISO 2022 IR 100", "ISO 2022 IR 87"}, false, true,
                "ISO 2022 IR 100\\ISO 2022 IR 87"},
        // Rule 7: a single-byte list turns into its ISO 2022 form.
        AddRule{"latin1_becomes_iso2022", "ISO_IR 100", "ISO 2022 IR 87", false, true,
                {"ISO 2022 IR 100", "ISO 2022 IR 87"}, false, true, "ISO 2022 IR 100\\ISO 2022 IR 87"},
        AddRule{"latin1_becomes_iso2022_cyrillic", "ISO_IR 100", "ISO 2022 IR 144", false, true,
                {"ISO 2022 IR 100", "ISO 2022 IR 144"}, false, true, "ISO 2022 IR 100\\ISO 2022 IR 144"},
        AddRule{"default_becomes_iso2022", nullptr, "ISO 2022 IR 87", false, true,
                {"ISO 2022 IR 6", "ISO 2022 IR 87"}, false, true, "\\ISO 2022 IR 87"},
        AddRule{"katakana_becomes_iso2022", "ISO_IR 13", "ISO 2022 IR 87", false, true,
                {"ISO 2022 IR 13", "ISO 2022 IR 87"}, false, true, "ISO 2022 IR 13\\ISO 2022 IR 87"},
        // ... once only, when the entry is that ISO 2022 form itself.
        AddRule{"latin1_becomes_its_iso2022_form", "ISO_IR 100", "ISO 2022 IR 100", false, true,
                {"ISO 2022 IR 100"}, false, true, "ISO 2022 IR 100"},
        AddRule{"default_becomes_iso2022_ascii", nullptr, "ISO 2022 IR 6", false, true, {"ISO 2022 IR 6"}, false,
                true, "ISO 2022 IR 6"},
        // Rule 8: everything else is refused.
        AddRule{"utf8_has_no_iso2022_form", "ISO_IR 192", "ISO 2022 IR 87", false, false,
                {"ISO_IR 192"}, false, false, "ISO_IR 192"},
        AddRule{"gb18030_has_no_iso2022_form", "GB18030", "ISO 2022 IR 149", true, false, {"GB18030"},
                false, false, "GB18030"},
        AddRule{"single_byte_into_iso2022_list", "ISO 2022 IR 100\\ISO 2022 IR 87", "ISO_IR 144", true,
                false, {"ISO 2022 IR 100", "ISO 2022 IR 87"}, false, true,
                "ISO 2022 IR 100\\ISO 2022 IR 87"},
        AddRule{"gb18030_without_replacing", "ISO_IR 100", "GB18030", false, false, {"ISO_IR 100"}, false,
                false, "ISO_IR 100"}),
    [](const auto& info) { return info.param.name; });

// Rule 1: an empty list takes the entry and its code-extensions flag.
TEST(DcmCharacterSetList, EmptyListTakesTheEntryAndItsFlag) {
    DcmCharacterSetList list(nullptr);
    // clear leaves no entries at all, not even the default entry, so toString gives null rather
    // than an empty string.
    list.clear();
    EXPECT_EQ(list.toString(), nullptr);
    // With no entry to convert, ISO 2022 IR 87 goes in alone, without the ISO 2022 IR 6 that the
    // default entry would have contributed.
    EXPECT_TRUE(list.add(entry("ISO 2022 IR 87"), false).good());
    EXPECT_EQ(termsOf(list), std::vector<std::string>{"ISO 2022 IR 87"});
    EXPECT_TRUE(list.hasCodeExtensions());
    EXPECT_STREQ(list.toString(), "ISO 2022 IR 87");
}

// The worked example: ISO_IR 100 joins the default entry, ISO_IR 144 is
// refused beside it and then replaces it.
TEST(DcmCharacterSetList, ReplacingSetsTheReplacedFlag) {
    DcmCharacterSetList list(nullptr);
    ASSERT_TRUE(list.isDefault());
    ASSERT_TRUE(list.add(entry("ISO_IR 100"), false).good());
    EXPECT_FALSE(list.isReplaced());
    EXPECT_FALSE(list.isDefault());
    // Refused because, without replace, one single-byte set cannot take another's place.
    expectNotAllowed(list.add(entry("ISO_IR 144"), false));
    ASSERT_TRUE(list.add(entry("ISO_IR 144"), true).good());
    // Only the replacing add sets the flag; the default entry giving way to ISO_IR 100 earlier did
    // not.
    EXPECT_TRUE(list.isReplaced());
    EXPECT_STREQ(list.toString(), "ISO_IR 144");
}

TEST(DcmCharacterSetList, NamedConditionIsTheOneAddReturns) {
    // Building the condition from the exported constant and running the same checks ties that
    // constant to what add returns in the ListAdd cases.
    OFCondition condition(dcmtools::EC_SpecificCharacterSetNotAllowed);
    expectNotAllowed(condition);
}

TEST(DcmCharacterSetList, FindsCodeElementsByEscapeSequence) {
    // The list holds ISO 2022 IR 100, with ISO_IR 6 as its secondary code element, followed by ISO
    // 2022 IR 87.
    auto item = itemWith("ISO 2022 IR 100\\ISO 2022 IR 87");
    DcmCharacterSetList list(item.get());
    struct Case {
        const char* escapeSequence;
        const char* term;
        bool multiByte;
    };
    for (const Case& c : {Case{"\x1b-A", "ISO_IR 100", false}, Case{"\x1b(B", "ISO_IR 6", false},
                          Case{"\x1b$B", "ISO_IR 87", true}}) {
        DcmCodeElement found;
        // Starts opposite to the expected value, proving that findCodeElement writes the flag on
        // success.
        bool multiByte = !c.multiByte;
        ASSERT_TRUE(list.findCodeElement(c.escapeSequence, found, multiByte)) << c.term;
        EXPECT_STREQ(found.getTerm(), c.term);
        EXPECT_STREQ(found.getEscapeSequence(), c.escapeSequence);
        EXPECT_EQ(multiByte, c.multiByte) << c.term;
    }
    // Sequences of sets the list does not hold, the empty string and null all find nothing.
    for (const char* unknown : {"\x1b$)C", "\x1b-L", "", static_cast<const char*>(nullptr)}) {
        // Unlike DcmCharacterSetEntry::fromEscapeSequence, a failed search here leaves both
        // out-parameters exactly as they were.
        DcmCodeElement found("unchanged", nullptr);
        bool multiByte = true;
        EXPECT_FALSE(list.findCodeElement(unknown, found, multiByte));
        EXPECT_STREQ(found.getTerm(), "unchanged");
        EXPECT_TRUE(multiByte);
    }
}

// Code elements used without escape sequence never match, not even an empty
// sequence.
TEST(DcmCharacterSetList, PlainListHasNoEscapeSequences) {
    DcmCharacterSetList list(nullptr);
    ASSERT_TRUE(list.add(entry("ISO_IR 100"), false).good());
    DcmCodeElement found;
    bool multiByte = false;
    EXPECT_FALSE(list.findCodeElement("", found, multiByte));
    // ISO_IR 100 added to the default entry keeps its plain form, whose code element has no
    // sequence, so even the latin1 sequence is not found.
    EXPECT_FALSE(list.findCodeElement("\x1b-A", found, multiByte));
}

TEST(DcmCharacterSetList, AppendAndClearLeaveTheFlags) {
    auto item = itemWith("\\ISO 2022 IR 87");
    DcmCharacterSetList list(item.get());
    // clear drops the entries but keeps the code-extensions flag that was read from the item.
    list.clear();
    EXPECT_TRUE(list.getEntries().empty());
    EXPECT_TRUE(list.hasCodeExtensions());
    // append bypasses add's rules: the single-byte entry is not converted to its ISO 2022 form,
    // and the flag is not reset.
    list.append(entry("ISO_IR 100"));
    EXPECT_TRUE(list.hasCodeExtensions());
    EXPECT_STREQ(list.toString(), "ISO_IR 100");
}

}  // namespace
