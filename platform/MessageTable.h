#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The executable's message table (the resource of type 11, id 1), read as
// FormatMessage reads a message table from a module.
//
// The table is a text file embedded with corvane_embed_resources: one message
// per line, "<language id> <message id in hexadecimal> <text>"; in the text
// "\r", "\n" and "\\" stand for a carriage return, a line feed and a
// backslash. Empty lines and lines starting with '#' are skipped.
namespace platform {

inline constexpr int ResourceTypeMessageTable = 11;
inline constexpr int MessageTableResourceId = 1;
inline constexpr std::uint32_t LanguageNeutral = 0;
inline constexpr std::uint32_t LanguageEnglishUs = 1033;

// The message's text in the language, with its insertion strings put in
// (insertMessageArguments). LanguageNeutral takes English (United States),
// else any language the message has. False, with the last error
// ErrorMrMidNotFound, when the executable has no such message. Any thread.
bool formatMessageFromTable(std::uint32_t messageId, std::uint32_t languageId, const std::vector<std::string>& inserts,
                            std::string& text);

// Puts the insertion strings into a message text in one pass: "%1" to "%99"
// become the strings (an insertion string is never scanned again), "%%"
// becomes "%", and a "%n" without a string stays as it is. A full stop right
// after an insertion string that ends with one is left out, so that a text
// never doubles it ("Error: %1." with "found." gives "Error: found."). Pure.
std::string insertMessageArguments(std::string_view pattern, const std::vector<std::string>& inserts);

}  // namespace platform
