/*
 * Converts between UTF-8 and wide text one code point at a time. utf8ToWide checks each sequence
 * in full (lead byte range, continuation bytes, minimum value, range and surrogates) and throws
 * through badConversion at the first bad byte. wideToUtf8 never throws: it replaces any value that
 * is not a character before encoding it.
 */
#include "stdext/Utf8.h"

#include <stdexcept>

namespace stdext {
namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::wstring utf8ToWide(const std::string& text) {
    std::wstring result;
    // Each wide character uses at least one byte, so the byte count is an upper bound and the
    // result never reallocates.
    result.reserve(text.size());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            result.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        size_t length;
        char32_t value;
        char32_t minimum;
        // C0 and C1 are left out because every two-byte form they start is overlong. Example: C3
        // A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, é.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            badConversion();  // continuation byte, C0/C1, or a 5/6-byte lead
        }
        if (size - i < length) badConversion();
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (!isContinuation(next)) badConversion();
            value = (value << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms that pass the lead check, such as E0 80 80, whose
        // value 0 is below 0x800. F4 90 80 80 also passes the lead check but decodes above
        // 0x10FFFF.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            badConversion();
        }
        result.push_back(static_cast<wchar_t>(value));
        i += length;
    }
    return result;
}

std::string wideToUtf8(const std::wstring& text) {
    std::string result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        char32_t value = static_cast<char32_t>(c);
        // A negative wchar_t becomes a value far above 0x10FFFF here, so it is replaced too.
        // Example: U+20AC is written as E2 82 AC.
        if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
        if (value < 0x80) {
            result.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (value >> 6)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (value >> 12)));
            result.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (value >> 18)));
            result.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }
    return result;
}

}  // namespace stdext
