#pragma once

#include "dcmtools/CharsetConversion/JisX0208.h"

#include <cstdint>

namespace dcmtools::jis {

// Generated tables (JisX0208Table.cpp, written by scripts/gen-jisx0208-table
// from glibc's converters): the code point of each cell, 0 for an empty cell.
extern const std::uint16_t symbolRows[2][cellsPerRow];     // rows 1 and 2
extern const std::uint16_t boxDrawingRow[1][cellsPerRow];  // row 8
extern const std::uint16_t kanjiRows[lastKanjiRow - firstKanjiRow + 1][cellsPerRow];
// Bytes 0x80 to 0xFF of code page 437; 0xFF maps to 0.
extern const std::uint16_t cp437UpperHalf[128];

}  // namespace dcmtools::jis
