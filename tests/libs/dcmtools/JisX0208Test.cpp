/*
 * Checks the JIS X 0208 mapping in jis::toUnicode and jis::fromUnicode in four ways: every cell of
 * the 94 x 94 plane against glibc's EUC-JP reading, the number of mapped cells in each row, chosen
 * cells in both directions, and a round trip of every mapped cell through CCharsetConversion with
 * the ISO_IR 87 table. Cells are named by row and cell number, which code() turns into the
 * two-byte code. The last test spot-checks the cp437UpperHalf table.
 */
#include "dcmtools/CharsetConversion/CharsetConversion.h"
#include "dcmtools/CharsetConversion/JisX0208.h"
#include "dcmtools/CharsetConversion/JisX0208Table.h"
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

namespace jis = dcmtools::jis;

// Row and cell run from 1 to 94 and become bytes 0x21 to 0x7E; row 16, cell 1 gives 0x3021, the
// first kanji below.
unsigned code(unsigned row, unsigned cell) { return ((0x20 + row) << 8) | (0x20 + cell); }

// glibc's EUC-JP reading of a JIS X 0208 cell, or 0 when it has none.
char32_t eucJpOracle(unsigned jisCode) {
    // EUC-JP writes a JIS X 0208 code as its two bytes with bit 7 set, so 0x3021 becomes 0xB0
    // 0xA1.
    std::string euc{static_cast<char>((jisCode >> 8) | 0x80), static_cast<char>((jisCode & 0xFF) | 0x80)};
    auto text = platform::multiByteToWide(20932, euc, platform::Conversion::Strict);
    // A strict conversion that fails, or that yields anything but exactly one wide character,
    // counts as no mapping.
    return text && text->size() == 1 ? static_cast<char32_t>((*text)[0]) : 0;
}

// The generated tables and the computed rows 3 to 7 agree with glibc's
// EUC-JP on every cell of the 94 x 94 plane, except the two cells where
// DICOM readers differ from glibc.
TEST(JisX0208, EveryCellAgreesWithGlibcEucJp) {
    // These two readings replace glibc's for their cells; every other cell must match the oracle
    // exactly.
    const std::map<unsigned, char32_t> dicomReadings = {{0x2140, U'\\'}, {0x2141, U'\uff5e'}};
    for (unsigned row = 1; row <= 94; ++row) {
        for (unsigned cell = 1; cell <= 94; ++cell) {
            unsigned c = code(row, cell);
            auto reading = dicomReadings.find(c);
            char32_t expected = reading != dicomReadings.end() ? reading->second : eucJpOracle(c);
            // ASSERT ends the test at the first disagreeing cell, which is printed in hex.
            ASSERT_EQ(static_cast<unsigned>(jis::toUnicode(c)), static_cast<unsigned>(expected))
                << std::hex << "cell 0x" << c;
        }
    }
}

TEST(JisX0208, RowsHoldTheCellsOfTheStandard) {
    auto countRow = [](unsigned row) {
        int count = 0;
        for (unsigned cell = 1; cell <= 94; ++cell) count += jis::toUnicode(code(row, cell)) != 0;
        return count;
    };
    // Rows 1, 2 and 16 to 84 together must map exactly 6502 cells, while rows 3 to 8 are counted
    // one by one.
    int symbolsAndKanji = countRow(1) + countRow(2);
    for (unsigned row = 16; row <= 84; ++row) symbolsAndKanji += countRow(row);
    EXPECT_EQ(symbolsAndKanji, 6502);
    EXPECT_EQ(countRow(3), 62);  // digits and Latin letters
    EXPECT_EQ(countRow(4), 83);  // hiragana
    EXPECT_EQ(countRow(5), 86);  // katakana
    EXPECT_EQ(countRow(6), 48);  // Greek
    EXPECT_EQ(countRow(7), 66);  // Cyrillic
    EXPECT_EQ(countRow(8), 32);  // box drawing
    // Each of these rows must map no cell at all.
    for (unsigned row : {9u, 15u, 85u, 94u}) EXPECT_EQ(countRow(row), 0) << row;
}

struct Cell {
    const char* name;
    unsigned jisCode;
    char32_t codePoint;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

class JisX0208Cell : public ::testing::TestWithParam<Cell> {};

TEST_P(JisX0208Cell, MapsBothWays) {
    EXPECT_EQ(static_cast<unsigned>(jis::toUnicode(GetParam().jisCode)),
              static_cast<unsigned>(GetParam().codePoint));
    // fromUnicode must give back the code that toUnicode read, so each listed cell is a two-way
    // pair.
    EXPECT_EQ(jis::fromUnicode(GetParam().codePoint), GetParam().jisCode);
}

INSTANTIATE_TEST_SUITE_P(
    TellingCells, JisX0208Cell,
    ::testing::Values(Cell{"fullwidth_tilde", 0x2141, U'\uff5e'},
                      Cell{"double_vertical_line", 0x2142, U'\u2016'},
                      Cell{"minus_sign", 0x215D, U'\u2212'},
                      Cell{"cent_sign", 0x2171, U'\u00a2'},
                      Cell{"pound_sign", 0x2172, U'\u00a3'},
                      Cell{"not_sign", 0x224C, U'\u00ac'},
                      Cell{"fullwidth_zero", 0x2330, U'\uff10'},
                      Cell{"fullwidth_small_z", 0x237A, U'\uff5a'},
                      Cell{"hiragana_small_a", 0x2421, U'\u3041'},
                      Cell{"hiragana_n", 0x2473, U'\u3093'},
                      Cell{"katakana_small_ke", 0x2576, U'\u30f6'},
                      Cell{"greek_capital_sigma", 0x2632, U'\u03a3'},
                      Cell{"greek_small_omega", 0x2658, U'\u03c9'},
                      Cell{"cyrillic_capital_io", 0x2727, U'\u0401'},
                      Cell{"cyrillic_capital_zhe", 0x2728, U'\u0416'},
                      Cell{"cyrillic_small_io", 0x2757, U'\u0451'},
                      Cell{"cyrillic_small_ya", 0x2771, U'\u044f'},
                      Cell{"first_kanji", 0x3021, U'\u4e9c'},
                      Cell{"last_kanji", 0x7426, U'\u7199'}),
    [](const auto& info) { return info.param.name; });

// 0x2140 reads as a backslash but the backslash is never written as it: it is
// the value delimiter and stays ASCII.
TEST(JisX0208, ReverseSolidusReadsButIsNeverWritten) {
    EXPECT_EQ(static_cast<unsigned>(jis::toUnicode(0x2140)), 0x5Cu);
    EXPECT_EQ(jis::fromUnicode(U'\\'), 0u);
    // The fullwidth reverse solidus is refused too, so no character is ever written as 0x2140.
    EXPECT_EQ(jis::fromUnicode(U'\uff3c'), 0u);
}

TEST(JisX0208, EveryCellRoundTripsThroughTheConverter) {
    CCharsetConversion conversion;
    conversion.selectTable("ISO_IR 87");
    int cells = 0;
    for (unsigned row = 1; row <= 94; ++row) {
        for (unsigned cell = 1; cell <= 94; ++cell) {
            unsigned c = code(row, cell);
            char32_t codePoint = jis::toUnicode(c);
            // Unmapped cells are skipped, and so is 0x2140, which reads as a backslash but is
            // never written back.
            if (codePoint == 0 || c == 0x2140) continue;
            ++cells;
            // The two JIS bytes are passed as they stand, without escape sequences around them.
            std::string bytes{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
            std::wstring text(1, static_cast<wchar_t>(codePoint));
            ASSERT_EQ(conversion.toUnicode(bytes), text) << std::hex << "cell 0x" << c;
            ASSERT_EQ(conversion.fromUnicode(text), bytes) << std::hex << "cell 0x" << c;
        }
    }
    // 6502 + 62 + 83 + 86 + 48 + 66 + 32 = 6879 mapped cells, less the skipped 0x2140 in row 1,
    // gives 6878.
    EXPECT_EQ(cells, 6502 + 62 + 83 + 86 + 48 + 66 + 32 - 1);
}

TEST(JisX0208, Cp437UpperHalf) {
    // The table is indexed by the byte minus 0x80; byte 0xFF holds 0, which here means no
    // character.
    EXPECT_EQ(jis::cp437UpperHalf[0x80 - 0x80], 0x00C7);  // Ç
    EXPECT_EQ(jis::cp437UpperHalf[0xB0 - 0x80], 0x2591);  // light shade
    EXPECT_EQ(jis::cp437UpperHalf[0xFE - 0x80], 0x25A0);  // black square
    EXPECT_EQ(jis::cp437UpperHalf[0xFF - 0x80], 0x0000);
}

}  // namespace
