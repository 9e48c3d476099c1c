/*
 * Wraps a value in single quotes, doubling each quote inside it.
 */
#include "stdext/SqlQuote.h"

#include <string_view>

namespace {

std::string quote(std::string_view value) {
    std::string result;
    // Two bytes for the quotes; each doubled quote grows the result further.
    result.reserve(value.size() + 2);
    result.push_back('\'');
    for (char c : value) {
        if (c == '\'') result.push_back('\'');
        result.push_back(c);
    }
    result.push_back('\'');
    return result;
}

}  // namespace

std::string sqlQuote(const std::string& value) { return quote(value); }

std::string sqlQuote(const char* value) { return quote(value != nullptr ? std::string_view(value) : std::string_view()); }
