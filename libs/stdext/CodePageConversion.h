#pragma once

#include <string>

// Conversions between Windows code pages, wide text and UTF-8 for the edges of
// the program (HL7 messages, order files, file names). Lenient: an invalid
// input byte becomes U+FFFD and a character the code page cannot express '?'.
// An unknown code page logs an error and gives an empty result. The whole
// input is converted, embedded zero bytes included. Safe on any thread.

std::wstring codePageToWide(unsigned codePage, const std::string& text);
std::string wideToCodePage(unsigned codePage, const std::wstring& text);

// Logs "Convert from code page {} to UTF-8" at debug level first.
std::string codePageToUtf8(unsigned codePage, const std::string& text);

// Logs "Convert from UTF-8 to code page {}" at debug level first. Invalid
// UTF-8 throws std::range_error("bad conversion") to the caller.
std::string utf8ToCodePage(unsigned codePage, const std::string& text);
