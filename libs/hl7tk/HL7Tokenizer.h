#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Splits a text at delimiter characters, the way every level of an HL7
// message is split: each delimiter ends exactly one token, so n delimiters
// give n + 1 tokens; empty tokens (leading, adjacent or trailing delimiters)
// are returned; an empty text is one empty token. The text is taken with its
// length: a NUL byte is a byte like any other.
//
// Unlike strtok the tokenizer keeps its position in itself, so any number of
// tokenizers may work at once, on any threads (one tokenizer per thread). It
// does not copy or change the text: the tokens view the caller's text, which
// must outlive them.
class HL7Tokenizer {
public:
    // Starts on text and answers its first token.
    std::string_view first(std::string_view text, std::string_view delimiters);

    // The next token, or nothing after the last one (and before first).
    std::optional<std::string_view> next(std::string_view delimiters);

    // Number of tokens that first and next would answer for text.
    static std::size_t countTokens(std::string_view text, std::string_view delimiters);

private:
    std::string_view cut(std::string_view delimiters);

    std::string_view rest_;
    bool exhausted_ = true;
};
