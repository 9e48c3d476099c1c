/*
 * Checks HL7Tokenizer, which splits text at any character of a delimiter set. first starts a scan
 * and always yields a token, even for empty text. next yields the following tokens, and nothing
 * once the text is used up. The cases cover empty tokens at the ends and in the middle, zero bytes
 * inside tokens, agreement with countTokens, and two tokenizers that each keep their own position.
 */
#include "hl7tk/HL7Tokenizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// The vector starts with first's token because first always answers. next is then called until it
// returns no value, so "a||b" gives "a", "", "b".
std::vector<std::string> tokens(std::string_view text, std::string_view delimiters) {
    HL7Tokenizer tokenizer;
    std::vector<std::string> result{std::string(tokenizer.first(text, delimiters))};
    while (auto token = tokenizer.next(delimiters)) result.emplace_back(*token);
    return result;
}

struct SplitCase {
    std::string text;
    std::vector<std::string> tokens;
};

// gtest finds this PrintTo by argument lookup and prints the case's text instead of its raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class HL7TokenizerSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(HL7TokenizerSplit, EachDelimiterEndsOneToken) {
    EXPECT_EQ(tokens(GetParam().text, "|"), GetParam().tokens);
    // n delimiters must give n + 1 tokens, the same count the loop collects.
    EXPECT_EQ(HL7Tokenizer::countTokens(GetParam().text, "|"), GetParam().tokens.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, HL7TokenizerSplit,
                         testing::Values(SplitCase{"", {""}}, SplitCase{"a", {"a"}}, SplitCase{"a|b", {"a", "b"}},
                                         SplitCase{"|", {"", ""}}, SplitCase{"|a", {"", "a"}},
                                         SplitCase{"a|", {"a", ""}}, SplitCase{"a||b", {"a", "", "b"}},
                                         // NUL is a byte like any other.
                                         SplitCase{std::string("a|b\0|c", 6), {"a", std::string("b\0", 2), "c"}},
                                         SplitCase{std::string("\0a|b", 4), {std::string("\0a", 2), "b"}}));

TEST(HL7Tokenizer, NextBeforeFirstAnswersNothing) {
    HL7Tokenizer tokenizer;
    // Without a preceding first there is no text to scan.
    EXPECT_FALSE(tokenizer.next("|").has_value());
}

TEST(HL7Tokenizer, SetsOfDelimitersAndInterleavedTokenizers) {
    EXPECT_EQ(tokens("a^b&c", "^&"), (std::vector<std::string>{"a", "b", "c"}));

    // Two tokenizers at once, as a nested split does.
    const std::string text = "a^b|c^d";
    HL7Tokenizer outer;
    HL7Tokenizer inner;
    std::vector<std::string> seen;
    // inner restarts with first for each field. outer's next must resume after that field, which
    // only works if each tokenizer keeps its own state.
    for (std::optional<std::string_view> field = outer.first(text, "|"); field; field = outer.next("|")) {
        for (std::optional<std::string_view> part = inner.first(*field, "^"); part; part = inner.next("^")) {
            seen.emplace_back(*part);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
