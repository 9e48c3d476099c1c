/*
 * Replaces substrings, compares with ASCII case folding, trims by a predicate and renders raw
 * bytes as a bounded, escaped quote for log lines; the functions keep no state.
 */
#include "stdext/StringUtils.h"

#include <stdexcept>

void replaceAll(std::string& text, const std::string& from, const std::string& to, bool all) {
    if (text.empty() || from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        if (!all) return;
        // Moving past to keeps the search out of the replacement: replacing "ab" by "abab" in "ab"
        // stops after one replacement.
        at += to.size();
    }
}

namespace stdext {

int compare(const std::string& a, const std::string& b, CaseSensitivity sensitivity) {
    switch (sensitivity) {
    case CaseSensitivity::Sensitive:
        return a.compare(b);
    case CaseSensitivity::Insensitive:
        // Upper-cased copies make "info" and "INFO" compare equal; bytes outside a to z compare
        // unchanged.
        return toUpper(a).compare(toUpper(b));
    }
    throw std::logic_error("Unable to compare strings given unknown CaseSensitivity of " +
                           std::to_string(static_cast<int>(sensitivity)));
}

std::string toUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string& trim(std::string& text, const std::function<bool(char)>& predicate) {
    if (!predicate) return text;
    size_t end = text.size();
    while (end > 0 && predicate(text[end - 1])) --end;
    text.erase(end);
    size_t begin = 0;
    while (begin < text.size() && predicate(text[begin])) ++begin;
    text.erase(0, begin);
    return text;
}

std::string excerpt(std::string_view data, std::size_t maxBytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string result = "\"";
    const std::size_t shown = data.size() < maxBytes ? data.size() : maxBytes;
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // Backslash and double quote are escaped as well, so a quote inside the data cannot end
        // the excerpt and a backslash becomes \x5c.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            result.push_back(static_cast<char>(c));
        } else {
            result += "\\x";
            result.push_back(hex[c >> 4]);
            result.push_back(hex[c & 0x0F]);
        }
    }
    // The byte count is always the full size: 100 bytes with maxBytes 64 show 64 bytes, "..." and
    // "(100 bytes)".
    result += shown < data.size() ? "...\"" : "\"";
    result += " (" + std::to_string(data.size()) + " bytes)";
    return result;
}

}  // namespace stdext
