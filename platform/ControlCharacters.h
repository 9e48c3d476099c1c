#pragma once

#include <string>
#include <string_view>

// Control characters of text written into a line-based file (the log file,
// the event file), so that no text can break a line or start one of its own.
// Pure functions: any thread.
namespace platform {

// Whether text holds a C0 control character (0x00-0x1F) or DEL (0x7F). The
// bytes of UTF-8 sequences never are one.
bool hasControlCharacter(std::string_view text);

// What escapeControlCharacters does with a backslash.
enum class Backslash {
    Kept,     // written as it is: the text stays readable, "\ISO 2022 IR 87"
              // too, but a literal "\n" then reads like an escaped line feed
    Escaped,  // written as "\\": the escaped text can be read back exactly
};

// text with each control character written as "\t", "\r", "\n" or, any other
// C0 character and DEL, "\xNN" (two upper-case hexadecimal digits), and each
// backslash as backslash says. Every other byte, UTF-8 included, is copied.
std::string escapeControlCharacters(std::string_view text, Backslash backslash);

}  // namespace platform
