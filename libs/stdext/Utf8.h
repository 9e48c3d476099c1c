#pragma once

#include <string>

// UTF-8 <-> wide text on whole code points (wchar_t is 32 bits here).
namespace stdext {

// Strict RFC 3629 decoding: overlong forms, surrogates, values above U+10FFFF,
// 5- and 6-byte forms, stray continuation bytes and truncated sequences throw
// std::range_error("bad conversion"). Embedded zero bytes are converted.
std::wstring utf8ToWide(const std::string& text);

// Never fails: a surrogate or a value above U+10FFFF is written as U+FFFD.
std::string wideToUtf8(const std::wstring& text);

}  // namespace stdext
