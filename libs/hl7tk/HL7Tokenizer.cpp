/*
 * Cuts tokens off the front of a held view. first resets the view, and each cut takes the text up
 * to the next delimiter, or all that remains, and then marks the tokenizer exhausted. countTokens
 * counts delimiters with the same search, so it agrees with first and next.
 */
#include "hl7tk/HL7Tokenizer.h"

namespace {

std::size_t findDelimiter(std::string_view text, std::string_view delimiters, std::size_t from) {
    // The toolkit always splits at one character; find(char) is a memchr.
    if (delimiters.size() == 1) return text.find(delimiters.front(), from);
    return text.find_first_of(delimiters, from);
}

}  // namespace

std::string_view HL7Tokenizer::first(std::string_view text, std::string_view delimiters) {
    rest_ = text;
    exhausted_ = false;
    return cut(delimiters);
}

std::optional<std::string_view> HL7Tokenizer::next(std::string_view delimiters) {
    if (exhausted_) return std::nullopt;
    return cut(delimiters);
}

std::string_view HL7Tokenizer::cut(std::string_view delimiters) {
    std::size_t end = findDelimiter(rest_, delimiters, 0);
    std::string_view token = rest_.substr(0, end);
    // With no delimiter left, the remainder is the last token. For example, "a|" gives "a" and
    // then an empty token, and "" gives one empty token.
    if (end == std::string_view::npos) {
        exhausted_ = true;
        rest_ = {};
    } else {
        // Skips the delimiter itself, so adjacent delimiters give an empty token.
        rest_.remove_prefix(end + 1);
    }
    return token;
}

std::size_t HL7Tokenizer::countTokens(std::string_view text, std::string_view delimiters) {
    std::size_t count = 1;
    for (std::size_t at = findDelimiter(text, delimiters, 0); at != std::string_view::npos;
         at = findDelimiter(text, delimiters, at + 1)) {
        ++count;
    }
    return count;
}
