/*
 * Checks and escapes text byte by byte. Only bytes below 0x20 and 0x7F count as control
 * characters, so UTF-8 sequences, whose bytes are all 0x80 or above, are copied unchanged.
 */
#include "platform/ControlCharacters.h"

#include <algorithm>

namespace platform {
namespace {

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControlCharacter);
}

std::string escapeControlCharacters(std::string_view text, Backslash backslash) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                // With Kept, an original "\n" and an escaped line feed look alike, so only Escaped
                // output can be read back exactly.
                result += backslash == Backslash::Escaped ? "\\\\" : "\\";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\n':
                result += "\\n";
                break;
            default:
                if (isControlCharacter(c)) {
                    const auto byte = static_cast<unsigned char>(c);
                    result += "\\x";
                    // High nibble first: byte 0x1B becomes "\x1B".
                    result += hexDigits[byte >> 4];
                    result += hexDigits[byte & 0x0F];
                } else {
                    result += c;
                }
        }
    }
    return result;
}

}  // namespace platform
