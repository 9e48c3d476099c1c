#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Replaces from by to in text, left to right: only the first occurrence when
// all is false. The search goes on just after each inserted to, so inserted
// text is never searched again (replacing "ab" by "abab" ends). An empty text
// or an empty from changes nothing. Pure: any thread.
void replaceAll(std::string& text, const std::string& from, const std::string& to, bool all);

// How stdext::compare compares: byte by byte, or after upper-casing a to z.
enum class CaseSensitivity { Sensitive = 0, Insensitive = 1 };

namespace stdext {

// Negative, zero or positive as std::string::compare. Throws std::logic_error
// for a CaseSensitivity outside the enumeration.
int compare(const std::string& a, const std::string& b, CaseSensitivity sensitivity);

// Upper-cases the ASCII letters a to z; every other byte stays as it is.
std::string toUpper(std::string text);

// Removes the characters for which the predicate holds from both ends, in
// place. An empty predicate leaves the text unchanged.
std::string& trim(std::string& text, const std::function<bool(char)>& predicate);

// A short, printable excerpt of outside data for a log line: at most maxBytes
// bytes, each byte outside printable ASCII escaped as \xNN, and the total
// length, e.g. "MSH|^~\x5c&|\x0d..." (523 bytes). Patient data never reaches the
// log whole.
std::string excerpt(std::string_view data, std::size_t maxBytes = 64);

}  // namespace stdext
