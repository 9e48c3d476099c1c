/*
 * Tests splitPart, which reads one delimiter-separated part by its 1-based number, and
 * appendToSplitPart, which appends text to such a part and adds empty parts as needed to reach it.
 * The parameter structs get PrintTo overloads so that gtest names a failing case in readable text.
 */
#include "stdext/SplitPart.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct SplitCase {
    std::string text;
    unsigned index;
    std::string part;
};

// gtest uses this overload to print the parameter, which shows the part number and the text.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << "part " << c.index << " of \"" << c.text << "\""; }

class SplitPart : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitPart, ReadsOnePart) {
    EXPECT_EQ(splitPart(GetParam().text, GetParam().index, '^'), GetParam().part);
}

// Parts count from 1; a number of 0, a number past the last part, an empty text or a part between
// two delimiters all read as empty.
INSTANTIATE_TEST_SUITE_P(Cases, SplitPart,
                         testing::Values(SplitCase{"a^b^c", 2, "b"}, SplitCase{"a^b^c", 1, "a"},
                                         SplitCase{"a^b^c", 3, "c"}, SplitCase{"a^^c", 2, ""},
                                         SplitCase{"^a", 1, ""}, SplitCase{"^a", 2, "a"},
                                         SplitCase{"a^b", 3, ""}, SplitCase{"", 1, ""},
                                         SplitCase{"a^", 2, ""}, SplitCase{"a^b", 0, ""},
                                         SplitCase{"M\xC3\xBCller^Hans", 1, "M\xC3\xBCller"}));

struct AppendCase {
    std::string text;
    int index;
    std::string result;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << "x to part " << c.index << " of \"" << c.text << "\""; }

class AppendToSplitPart : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendToSplitPart, AppendsAndAddsMissingParts) {
    EXPECT_EQ(appendToSplitPart(GetParam().text, "x", GetParam().index, '^'), GetParam().result);
}

// A part past the end gets empty parts in between, so appending to part 4 of "a^b" gives "a^b^^x":
// part 3 is empty and part 4 is "x".
INSTANTIATE_TEST_SUITE_P(Cases, AppendToSplitPart,
                         testing::Values(AppendCase{"a^b", 1, "ax^b"}, AppendCase{"a^b", 2, "a^bx"},
                                         AppendCase{"a^b", 4, "a^b^^x"}, AppendCase{"", 1, "x"},
                                         AppendCase{"", 3, "^^x"}, AppendCase{"a^", 1, "ax^"},
                                         AppendCase{"a^", 2, "a^x"}, AppendCase{"a", 2, "a^x"},
                                         AppendCase{"a^^c", 2, "a^x^c"},
                                         // No part has a number below 1.
                                         AppendCase{"a^b", 0, "a^b"}, AppendCase{"a^b", -3, "a^b"}));

// The delimiter is compared byte for byte, including a byte above 0x7F.
TEST(SplitPartDelimiter, AnyByteServes) {
    EXPECT_EQ(splitPart("a&b&c", 3, '&'), "c");
    EXPECT_EQ(appendToSplitPart("a&b", "y", 3, '&'), "a&b&y");
    EXPECT_EQ(splitPart("a\xFF" "b", 2, '\xFF'), "b");
}

}  // namespace
