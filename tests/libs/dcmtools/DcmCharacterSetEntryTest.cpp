/*
 * Checks DcmCharacterSetEntry's lookups against a table with one row per defined term, each row
 * spelling out the expected code elements, escape sequences and flags. Parameterised gtest suites
 * run fromDefinedTerm over that table, toCodeExtension over pairs of terms, and fromEscapeSequence
 * over named sequences. Plain tests cover the empty entry, the ISO_IR 14 alias, refused input and
 * the per-entry queries. The unknown-term and unknown-sequence tests first fill the out-parameter
 * with a real entry, so a failed lookup must be seen to reset it to a default-constructed entry.
 */
#include "dcmtools/DcmCharacterSetEntry.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// A row of DICOM's table of defined terms (PS3.3 C.12.1.1.2), escape
// sequences written out byte by byte.
struct Row {
    const char* definedTerm;
    const char* primaryTerm;
    // Null means the code element is used without an escape sequence; only the ISO 2022 rows give
    // one.
    const char* primaryEscape;
    // A null secondary term means the entry has a single code element, and then its escape is null
    // too.
    const char* secondaryTerm;
    const char* secondaryEscape;
    // True for the ISO 2022 IR 87, 159 and 149 rows and for ISO_IR 192 and GB18030; every other
    // row is single-byte.
    bool multiByte;
    // True exactly for the rows whose defined term begins with ISO 2022, and false for all the
    // others.
    bool codeExtensions;
};

// gtest calls this to name a failing parameter. Printing only the quoted term keeps messages
// short, and the empty term still shows as a visible pair of quotes.
void PrintTo(const Row& r, std::ostream* os) { *os << '"' << r.definedTerm << '"'; }

// Builds the expected entry straight from a row through the public constructor, so each test
// compares the lookup result with what the row states rather than with a second lookup.
DcmCharacterSetEntry entryOf(const Row& r) {
    return DcmCharacterSetEntry(r.definedTerm, DcmCodeElement(r.primaryTerm, r.primaryEscape),
                                DcmCodeElement(r.secondaryTerm, r.secondaryEscape), r.multiByte,
                                r.codeExtensions);
}

// The empty defined term names ISO_IR 6 as primary with no secondary. The other plain single-byte
// rows name ISO_IR 6, or ISO_IR 14 for ISO_IR 13, as secondary. ISO_IR 6 itself has no row of its
// own.
const Row definedTerms[] = {
    {"", "ISO_IR 6", nullptr, nullptr, nullptr, false, false},
    {"ISO_IR 100", "ISO_IR 100", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 101", "ISO_IR 101", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 109", "ISO_IR 109", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 110", "ISO_IR 110", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 144", "ISO_IR 144", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 127", "ISO_IR 127", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 126", "ISO_IR 126", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 138", "ISO_IR 138", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 148", "ISO_IR 148", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 13", "ISO_IR 13", nullptr, "ISO_IR 14", nullptr, false, false},
    {"ISO_IR 166", "ISO_IR 166", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO 2022 IR 6", "ISO_IR 6", "\x1b\x28\x42", nullptr, nullptr, false, true},
    {"ISO 2022 IR 100", "ISO_IR 100", "\x1b\x2d\x41", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 101", "ISO_IR 101", "\x1b\x2d\x42", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 109", "ISO_IR 109", "\x1b\x2d\x43", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 110", "ISO_IR 110", "\x1b\x2d\x44", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 144", "ISO_IR 144", "\x1b\x2d\x4c", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 127", "ISO_IR 127", "\x1b\x2d\x47", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 126", "ISO_IR 126", "\x1b\x2d\x46", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 138", "ISO_IR 138", "\x1b\x2d\x48", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 148", "ISO_IR 148", "\x1b\x2d\x4d", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 13", "ISO_IR 13", "\x1b\x29\x49", "ISO_IR 14", "\x1b\x28\x4a", false, true},
    {"ISO 2022 IR 166", "ISO_IR 166", "\x1b\x2d\x54", "ISO_IR 6", "\x1b\x28\x42", false, true},
    {"ISO 2022 IR 87", "ISO_IR 87", "\x1b\x24\x42", nullptr, nullptr, true, true},
    {"ISO 2022 IR 159", "ISO_IR 159", "\x1b\x24\x28\x44", nullptr, nullptr, true, true},
    {"ISO 2022 IR 149", "ISO_IR 149", "\x1b\x24\x29\x43", nullptr, nullptr, true, true},
    {"ISO_IR 192", "ISO_IR 192", nullptr, nullptr, nullptr, true, false},
    {"GB18030", "GB18030", nullptr, nullptr, nullptr, true, false},
};

class DefinedTerm : public ::testing::TestWithParam<Row> {};

TEST_P(DefinedTerm, GivesItsEntry) {
    DcmCharacterSetEntry entry;
    // ASSERT here because comparing an entry that was never filled would only add noise to the
    // failures that follow.
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(GetParam().definedTerm, entry));
    EXPECT_EQ(entry, entryOf(GetParam()));
    // Checked separately so that every row's term must come back unchanged; an alias mapping to
    // another row would fail here.
    EXPECT_STREQ(entry.getDefinedTerm(), GetParam().definedTerm);
}

// One test instance per row; PrintTo supplies the readable term in failure messages.
INSTANTIATE_TEST_SUITE_P(Table, DefinedTerm, ::testing::ValuesIn(definedTerms));

// The empty entry has empty code elements. The row for the empty defined term differs, since it
// names ISO_IR 6 as primary.
TEST(DcmCharacterSetEntry, DefaultConstructionIsTheEmptyEntry) {
    DcmCharacterSetEntry entry;
    EXPECT_STREQ(entry.getDefinedTerm(), "");
    EXPECT_TRUE(entry.getPrimary().isEmpty());
    EXPECT_TRUE(entry.getSecondary().isEmpty());
    EXPECT_FALSE(entry.isMultiByte());
    EXPECT_FALSE(entry.hasCodeExtensions());
}

// ISO_IR 14 is accepted as a defined term but yields the entry registered under ISO_IR 13, so
// getDefinedTerm does not echo the input here.
TEST(DcmCharacterSetEntry, IsoIr14GivesTheIsoIr13Entry) {
    DcmCharacterSetEntry entry;
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm("ISO_IR 14", entry));
    EXPECT_STREQ(entry.getDefinedTerm(), "ISO_IR 13");
}

TEST(DcmCharacterSetEntry, UnknownDefinedTermsGiveTheEmptyEntry) {
    // Matching is exact. A lower-case spelling, a leading space, a longer number and code element
    // terms such as ISO_IR 6 or ISO_IR 87 are all refused.
    for (const char* term : {"iso_ir 100", "ISO_IR 6", "ISO_IR 87", " ISO_IR 100", "ISO_IR 1000"}) {
        DcmCharacterSetEntry entry;
        // Filling the entry first proves that a failed lookup resets it instead of keeping the
        // previous result.
        DcmCharacterSetEntry::fromDefinedTerm("ISO_IR 100", entry);
        EXPECT_FALSE(DcmCharacterSetEntry::fromDefinedTerm(term, entry)) << term;
        EXPECT_EQ(entry, DcmCharacterSetEntry()) << term;
    }
    DcmCharacterSetEntry entry;
    // A null term is refused rather than read.
    EXPECT_FALSE(DcmCharacterSetEntry::fromDefinedTerm(nullptr, entry));
}

// Pairs a defined term with the defined term of the ISO 2022 entry that toCodeExtension should
// give back.
struct Counterpart {
    const char* definedTerm;
    const char* expected;  // null: none
};

void PrintTo(const Counterpart& c, std::ostream* os) {
    *os << '"' << (c.definedTerm ? c.definedTerm : "(null)") << '"';
}

class ToCodeExtension : public ::testing::TestWithParam<Counterpart> {};

TEST_P(ToCodeExtension, GivesTheIso2022Counterpart) {
    DcmCharacterSetEntry entry;
    // entry starts default-constructed, so on refusal this only shows that nothing was written
    // into it.
    bool found = DcmCharacterSetEntry::toCodeExtension(GetParam().definedTerm, entry);
    if (GetParam().expected == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_EQ(entry, DcmCharacterSetEntry());
        return;
    }
    ASSERT_TRUE(found);
    DcmCharacterSetEntry expected;
    // The expected entry comes from fromDefinedTerm, so this suite relies on the table suite above
    // passing.
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(GetParam().expected, expected));
    EXPECT_EQ(entry, expected);
}

// Each plain single-byte term has a counterpart, the empty one included. Refused are: ISO_IR 14
// (although fromDefinedTerm accepts it), terms already in ISO 2022 form, ISO_IR 192, GB18030,
// unknown terms and null.
INSTANTIATE_TEST_SUITE_P(
    Terms, ToCodeExtension,
    ::testing::Values(Counterpart{"", "ISO 2022 IR 6"}, Counterpart{"ISO_IR 100", "ISO 2022 IR 100"},
                      Counterpart{"ISO_IR 101", "ISO 2022 IR 101"}, Counterpart{"ISO_IR 109", "ISO 2022 IR 109"},
                      Counterpart{"ISO_IR 110", "ISO 2022 IR 110"}, Counterpart{"ISO_IR 144", "ISO 2022 IR 144"},
                      Counterpart{"ISO_IR 127", "ISO 2022 IR 127"}, Counterpart{"ISO_IR 126", "ISO 2022 IR 126"},
                      Counterpart{"ISO_IR 138", "ISO 2022 IR 138"}, Counterpart{"ISO_IR 148", "ISO 2022 IR 148"},
                      Counterpart{"ISO_IR 13", "ISO 2022 IR 13"}, Counterpart{"ISO_IR 166", "ISO 2022 IR 166"},
                      Counterpart{nullptr, nullptr}, Counterpart{"ISO_IR 14", nullptr},
                      Counterpart{"ISO 2022 IR 100", nullptr}, Counterpart{"ISO 2022 IR 87", nullptr},
                      Counterpart{"ISO_IR 192", nullptr}, Counterpart{"GB18030", nullptr},
                      Counterpart{"ISO_IR 87", nullptr}));

// isPrimary tells whether the sequence is the found entry's primary or its secondary code element.
struct Escape {
    const char* name;
    const char* escapeSequence;
    const char* definedTerm;
    bool isPrimary;
};

void PrintTo(const Escape& c, std::ostream* os) { *os << c.name; }

class FromEscapeSequence : public ::testing::TestWithParam<Escape> {};

TEST_P(FromEscapeSequence, FindsTheEntryThatDesignatesIt) {
    DcmCharacterSetEntry entry;
    // Starting from the opposite value proves that fromEscapeSequence writes the flag rather than
    // leaving it alone.
    bool isPrimary = !GetParam().isPrimary;
    ASSERT_TRUE(DcmCharacterSetEntry::fromEscapeSequence(GetParam().escapeSequence, entry, isPrimary));
    EXPECT_STREQ(entry.getDefinedTerm(), GetParam().definedTerm);
    EXPECT_EQ(isPrimary, GetParam().isPrimary);
}

// jis_roman is expected only as the secondary of ISO 2022 IR 13, and every other sequence as a
// primary. The name field also becomes each test's name.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FromEscapeSequence,
    ::testing::Values(Escape{"ascii", "\x1b(B", "ISO 2022 IR 6", true},
                      Escape{"latin1", "\x1b-A", "ISO 2022 IR 100", true},
                      Escape{"cyrillic", "\x1b-L", "ISO 2022 IR 144", true},
                      Escape{"thai", "\x1b-T", "ISO 2022 IR 166", true},
                      Escape{"katakana", "\x1b)I", "ISO 2022 IR 13", true},
                      Escape{"jis_roman", "\x1b(J", "ISO 2022 IR 13", false},
                      Escape{"jisx0208", "\x1b$B", "ISO 2022 IR 87", true},
                      Escape{"jisx0212", "\x1b$(D", "ISO 2022 IR 159", true},
                      Escape{"korean", "\x1b$)C", "ISO 2022 IR 149", true}),
    [](const auto& info) { return info.param.name; });

TEST(DcmCharacterSetEntry, UnknownEscapeSequencesFindNothing) {
    // Covers a sequence no entry uses, a truncated prefix, the empty string, a valid sequence
    // followed by an extra byte, and null; the whole string has to match.
    for (const char* sequence : {"\x1b$A", "\x1b$", "", "\x1b-A\x1b", static_cast<const char*>(nullptr)}) {
        DcmCharacterSetEntry entry;
        // Pre-filled so the final check shows that failure resets entry; isPrimary is not checked
        // on failure.
        DcmCharacterSetEntry::fromDefinedTerm("ISO_IR 100", entry);
        bool isPrimary = true;
        EXPECT_FALSE(DcmCharacterSetEntry::fromEscapeSequence(sequence, entry, isPrimary));
        EXPECT_EQ(entry, DcmCharacterSetEntry());
    }
}

TEST(DcmCharacterSetEntry, EscapeSequenceOfATerm) {
    DcmCharacterSetEntry latin1;
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm("ISO 2022 IR 100", latin1));
    // The lookup is by code element term and reaches both the primary and the secondary element.
    EXPECT_STREQ(latin1.getEscapeSequence("ISO_IR 100"), "\x1b-A");
    EXPECT_STREQ(latin1.getEscapeSequence("ISO_IR 6"), "\x1b(B");
    // A term the entry lacks and a null term both give null.
    EXPECT_EQ(latin1.getEscapeSequence("ISO_IR 87"), nullptr);
    EXPECT_EQ(latin1.getEscapeSequence(nullptr), nullptr);

    DcmCharacterSetEntry plain;
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm("ISO_IR 100", plain));
    // An entry without code extensions still has the code element, only with no sequence. The
    // answer is therefore an empty string rather than null, and callers must tell the two apart.
    EXPECT_STREQ(plain.getEscapeSequence("ISO_IR 100"), "");
}

TEST(DcmCharacterSetEntry, ContainsItsCodeElements) {
    DcmCharacterSetEntry japanese;
    ASSERT_TRUE(DcmCharacterSetEntry::fromDefinedTerm("ISO 2022 IR 13", japanese));
    EXPECT_TRUE(japanese.containsCodeElement(DcmCodeElement("ISO_IR 13", "\x1b)I")));
    EXPECT_TRUE(japanese.containsCodeElement(DcmCodeElement("ISO_IR 14", "\x1b(J")));
    // A code element matches only when its term and its escape sequence both agree; the right term
    // with a null sequence is rejected.
    EXPECT_FALSE(japanese.containsCodeElement(DcmCodeElement("ISO_IR 13", nullptr)));
    EXPECT_FALSE(japanese.containsCodeElement(DcmCodeElement("ISO_IR 87", "\x1b$B")));
}

}  // namespace
