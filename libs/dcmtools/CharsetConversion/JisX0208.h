#pragma once

#include <cstdint>

// The JIS X 0208 character set (ISO-IR 87) as 94 x 94 cells, and the upper
// half of IBM code page 437 that the ISO-IR 87 decoder gives bytes 0x80 to 0xFF.
//
// A code is the 16-bit value of a two-byte JIS X 0208 character: the row byte
// (0x21 to 0x7E) as its high half and the cell byte (0x21 to 0x7E) as its low
// half, so row 16 cell 1 is 0x3021. Everything here is constant data or a pure
// function of it: safe on any thread.
namespace dcmtools::jis {

inline constexpr int cellsPerRow = 94;
inline constexpr int firstKanjiRow = 16;
inline constexpr int lastKanjiRow = 84;

// The code point of a JIS X 0208 code, or 0 when the code is no cell of the
// set (an empty cell, a row the set leaves empty, or no JIS code at all).
// Rows 3 to 7 (full-width digits and Latin letters, hiragana, katakana, Greek,
// Cyrillic) are computed; the other rows come from the generated tables
// (JisX0208Table.h).
char32_t toUnicode(unsigned code);

// The JIS X 0208 code of a code point, or 0 when the set has no cell for it.
// REVERSE SOLIDUS has none: in a DICOM value a backslash is the value
// delimiter and must stay a single ASCII byte.
unsigned fromUnicode(char32_t codePoint);

}  // namespace dcmtools::jis
