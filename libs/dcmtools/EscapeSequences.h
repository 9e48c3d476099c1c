#pragma once

// The ISO 2022 escape sequences of the DICOM character sets with code
// extensions (PS3.3 C.12.1.1.2, PS3.5 6.1.2.5.3). ESC is the byte 0x1B.
namespace dcmtools::esc {

// G0, 94 characters
inline constexpr const char* isoIr6 = "\x1b(B";    // ESC ( B: ASCII
inline constexpr const char* isoIr14 = "\x1b(J";   // ESC ( J: JIS X 0201 Roman
// G1, 96 characters
inline constexpr const char* isoIr100 = "\x1b-A";  // ESC - A: Latin alphabet No. 1
inline constexpr const char* isoIr101 = "\x1b-B";  // ESC - B: Latin alphabet No. 2
inline constexpr const char* isoIr109 = "\x1b-C";  // ESC - C: Latin alphabet No. 3
inline constexpr const char* isoIr110 = "\x1b-D";  // ESC - D: Latin alphabet No. 4
inline constexpr const char* isoIr144 = "\x1b-L";  // ESC - L: Cyrillic
inline constexpr const char* isoIr127 = "\x1b-G";  // ESC - G: Arabic
inline constexpr const char* isoIr126 = "\x1b-F";  // ESC - F: Greek
inline constexpr const char* isoIr138 = "\x1b-H";  // ESC - H: Hebrew
inline constexpr const char* isoIr148 = "\x1b-M";  // ESC - M: Latin alphabet No. 5
inline constexpr const char* isoIr166 = "\x1b-T";  // ESC - T: Thai
// G1, 94 characters
inline constexpr const char* isoIr13 = "\x1b)I";   // ESC ) I: JIS X 0201 katakana
// Multi-byte
inline constexpr const char* isoIr87 = "\x1b$B";    // ESC $ B: JIS X 0208 (G0)
inline constexpr const char* isoIr159 = "\x1b$(D";  // ESC $ ( D: JIS X 0212 (G0)
inline constexpr const char* isoIr149 = "\x1b$)C";  // ESC $ ) C: KS X 1001 (G1)

}  // namespace dcmtools::esc
