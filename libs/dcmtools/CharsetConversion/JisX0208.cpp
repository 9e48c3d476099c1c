#include "dcmtools/CharsetConversion/JisX0208.h"

#include "dcmtools/CharsetConversion/JisX0208Table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace dcmtools::jis {
namespace {

constexpr unsigned firstByte = 0x21;
constexpr unsigned lastByte = 0x7E;

// Row 3: full-width digits and Latin letters sit at the ASCII positions of
// their half-width forms.
char32_t digitsAndLatin(unsigned cell) {
    bool digit = cell >= 0x30 && cell <= 0x39;
    bool upper = cell >= 0x41 && cell <= 0x5A;
    bool lower = cell >= 0x61 && cell <= 0x7A;
    return digit || upper || lower ? 0xFEE0 + cell : 0;
}

// Row 6: the 24 Greek capitals, then the 24 small letters; JIS X 0208 has no
// cell for the code point that Unicode leaves unassigned among the capitals
// (U+03A2) nor for final sigma (U+03C2).
char32_t greek(unsigned cell) {
    auto letter = [](char32_t alpha, unsigned index) -> char32_t {
        return alpha + index + (index >= 17 ? 1 : 0);
    };
    if (cell >= 0x21 && cell <= 0x38) return letter(0x0391, cell - 0x21);
    if (cell >= 0x41 && cell <= 0x58) return letter(0x03B1, cell - 0x41);
    return 0;
}

// Row 7: the 33 Russian capitals, then the 33 small letters, in alphabet order,
// which puts Io (outside the U+0410 block) seventh.
char32_t cyrillic(unsigned cell) {
    auto letter = [](char32_t a, char32_t io, unsigned index) -> char32_t {
        if (index < 6) return a + index;
        if (index == 6) return io;
        return a + index - 1;
    };
    if (cell >= 0x21 && cell <= 0x41) return letter(0x0410, 0x0401, cell - 0x21);
    if (cell >= 0x51 && cell <= 0x71) return letter(0x0430, 0x0451, cell - 0x51);
    return 0;
}

// Every cell of the set as (code point, code), sorted by code point.
std::vector<std::pair<char32_t, unsigned>> buildInverse() {
    std::vector<std::pair<char32_t, unsigned>> inverse;
    inverse.reserve(7000);
    for (unsigned row = firstByte; row <= lastByte; ++row) {
        for (unsigned cell = firstByte; cell <= lastByte; ++cell) {
            unsigned code = (row << 8) | cell;
            char32_t codePoint = toUnicode(code);
            if (codePoint != 0 && codePoint != U'\\') inverse.emplace_back(codePoint, code);
        }
    }
    std::sort(inverse.begin(), inverse.end());
    return inverse;
}

}  // namespace

char32_t toUnicode(unsigned code) {
    unsigned rowByte = code >> 8;
    unsigned cell = code & 0xFF;
    if (rowByte < firstByte || rowByte > lastByte || cell < firstByte || cell > lastByte) return 0;
    int row = static_cast<int>(rowByte - 0x20);
    unsigned index = cell - firstByte;
    switch (row) {
    case 1:
    case 2:
        return symbolRows[row - 1][index];
    case 3:
        return digitsAndLatin(cell);
    case 4:  // hiragana
        return cell <= 0x73 ? 0x3041 + index : 0;
    case 5:  // katakana
        return cell <= 0x76 ? 0x30A1 + index : 0;
    case 6:
        return greek(cell);
    case 7:
        return cyrillic(cell);
    case 8:
        return boxDrawingRow[0][index];
    default:
        if (row >= firstKanjiRow && row <= lastKanjiRow) return kanjiRows[row - firstKanjiRow][index];
        return 0;
    }
}

unsigned fromUnicode(char32_t codePoint) {
    static const std::vector<std::pair<char32_t, unsigned>> inverse = buildInverse();
    auto found = std::lower_bound(inverse.begin(), inverse.end(), std::make_pair(codePoint, 0u));
    if (found == inverse.end() || found->first != codePoint) return 0;
    return found->second;
}

}  // namespace dcmtools::jis
