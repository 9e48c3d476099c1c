#pragma once

#include <optional>
#include <string>
#include <string_view>

// Conversion between Windows code pages and wide text, as MultiByteToWideChar
// and WideCharToMultiByte do it with flags 0, on glibc iconv.
//
// Code pages keep their Windows numbers. 0 (the system ANSI code page) and 3
// (the thread's ANSI code page) are 1252 unless CORVANE_ANSI_CODEPAGE names
// another number. Wide text holds whole Unicode code points.
//
// Lenient conversion (the default) never drops data silently: an invalid input
// byte becomes U+FFFD, a character the target code page cannot express '?'.
// Strict conversion fails on either. The whole input is converted, embedded
// zero bytes included. Every function is safe on any thread: each thread keeps
// its own converters (one per character set and direction it has used, closed
// when the thread ends), and each conversion starts from a converter's initial
// state.
namespace platform {

inline constexpr unsigned CodePageAnsi = 0;
inline constexpr unsigned CodePageThreadAnsi = 3;
inline constexpr unsigned CodePageUtf8 = 65001;

enum class Conversion { Lenient, Strict };

// The code page that 0 and 3 stand for; read from the environment once.
unsigned ansiCodePage();

// The iconv name of a code page, or nullptr when the code page is unknown.
// 0 and 3 resolve to the ANSI code page first.
const char* codePageName(unsigned codePage);

// Decodes text in a code page. Fails (nullopt) on an unknown code page (last
// error ErrorInvalidParameter) and, when strict, on invalid input (last error
// ErrorNoUnicodeTranslation).
std::optional<std::wstring> multiByteToWide(unsigned codePage, std::string_view text,
                                            Conversion mode = Conversion::Lenient);

// Decodes text strictly in the character set that iconv knows by
// charsetName, for a set named from outside that has no code page number of
// its own (the ISO 2022 Japanese sets an HL7 message may declare). Fails as
// a strict multiByteToWide does; an unknown name fails with
// ErrorInvalidParameter.
std::optional<std::wstring> charsetToWide(const char* charsetName, std::string_view text);

// Encodes wide text in a code page. Fails (nullopt) on an unknown code page
// and, when strict, on a character the code page cannot express, with the same
// last errors as multiByteToWide.
std::optional<std::string> wideToMultiByte(unsigned codePage, std::wstring_view text,
                                           Conversion mode = Conversion::Lenient);

}  // namespace platform
