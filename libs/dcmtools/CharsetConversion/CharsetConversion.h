#pragma once

#include "dcmtools/CharsetConversion/CharsetConversionException.h"

#include <cstdint>
#include <string>

// Converts text between Unicode (wide strings of whole code points) and the
// bytes of one DICOM character set, named by the ISO-IR term of its code
// element:
//
//   "ISO_IR 6"    US-ASCII             "ISO_IR 13"   JIS X 0201 katakana
//   "ISO_IR 100"  ISO 8859-1           "ISO_IR 14"   JIS X 0201 Roman
//   "ISO_IR 101"  ISO 8859-2           "ISO_IR 166"  TIS 620 (ISO 8859-11)
//   "ISO_IR 109"  ISO 8859-3           "ISO_IR 87"   JIS X 0208 (two bytes)
//   "ISO_IR 110"  ISO 8859-4           "ISO_IR 159"  JIS X 0212 (two bytes)
//   "ISO_IR 144"  ISO 8859-5           "ISO_IR 149"  KS X 1001 (EUC-KR bytes)
//   "ISO_IR 127"  ISO 8859-6           "ISO_IR 192"  UTF-8
//   "ISO_IR 126"  ISO 8859-7:1987      "GB18030"     GB 18030
//   "ISO_IR 138"  ISO 8859-8
//   "ISO_IR 148"  ISO 8859-9
//
// The multi-byte sets of ISO 2022 (IR 87, IR 159) take and give the two 7-bit
// bytes of each character, without escape sequences: choosing the character
// set of each stretch of a value is the caller's work.
//
// Writing is strict for every set but UTF-8 and GB 18030: a character the set
// cannot express makes the whole result empty, which is how callers test
// whether a text fits a set. Each set writes its ISO-IR repertoire only, never
// a platform superset: no byte 0x80 to 0x9F (C1 controls) is ever written, so
// C1 control characters themselves cannot be written either. A base letter followed by combining marks is
// composed first (Unicode NFC), so "e" + U+0301 is written as the one byte
// 0xE9 in ISO 8859-1. Reading is strict too: bytes the set does not define
// raise CCharsetConversionExceptionNoTable, except in UTF-8 and GB 18030
// (U+FFFD) and in JIS X 0208 (see toUnicode).
//
// An instance is used by one thread at a time; instances share only constant
// tables, so every thread makes its own.
class CCharsetConversion {
public:
    // No term selected.
    CCharsetConversion() = default;

    // Makes term the active character set; the comparison is exact and
    // case-sensitive. Selecting the active term again changes nothing. An
    // unknown term leaves no term selected and raises
    // CCharsetConversionExceptionNoTable("The requested ISO table doesn't exist").
    void selectTable(const std::string& term);

    // The bytes of text in the active character set. Empty when text is empty,
    // when some character cannot be expressed (strict sets), or when no term
    // is selected. Never throws a conversion exception.
    std::string fromUnicode(const std::wstring& text) const;

    // The text of bytes read in the active character set. Empty bytes give an
    // empty text. Bytes the set does not define raise
    // CCharsetConversionExceptionNoTable with the text
    // "Cannot convert to Unicode (<errno>: <its text>)\n"; without a selected
    // term it raises "The requested ISO table doesn't exist".
    //
    // "ISO_IR 87" never fails: the bytes are taken two at a time as JIS X 0208
    // codes (a last lone byte as a code by itself); a code up to 0x7E is that
    // character, 0x80 to 0xFF the upper half of code page 437 (0xFF gives
    // U+0000), a JIS cell its character, and anything else U+FFFD.
    std::wstring toUnicode(const std::string& bytes) const;

    // How a term is converted; the source file maps each term to one.
    enum class Method : std::uint8_t {
        None,           // nothing selected
        CodePage,       // the platform's converter for the code page
        JisKatakana,    // code page 932, writing only JIS X 0201 single bytes
        JisRoman,       // bytes 0x00 to 0x7F as they stand
        JisX0208Table,  // the built-in JIS X 0208 table
        JisX0212,       // JIS X 0212 through the EUC-JP converter
    };

    // The term last selected; empty when none is.
    const std::string& getSelectedTerm() const { return term_; }
    // The Windows code page number behind the active term; 0 when none is
    // selected and for the sets served without a code page (IR 87, IR 159).
    std::uint32_t getCodePage() const { return codePage_; }

private:
    void clearSelection();

    std::string term_;
    std::uint32_t codePage_ = 0;
    // The code page is converted leniently both ways (UTF-8, GB 18030: they
    // express every character, and a bad byte reads as U+FFFD).
    bool plainConversion_ = false;
    Method method_ = Method::None;
    // Characters the code page has beyond the ISO-IR set; null for none.
    const wchar_t* laterAdditions_ = nullptr;
};
