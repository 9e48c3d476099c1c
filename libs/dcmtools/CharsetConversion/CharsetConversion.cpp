#include "dcmtools/CharsetConversion/CharsetConversion.h"

#include "dcmtools/CharsetConversion/JisX0208.h"
#include "dcmtools/CharsetConversion/JisX0208Table.h"
#include "platform/CodePage.h"
#include "platform/LastError.h"

#include <QChar>
#include <QString>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace {

using Method = CCharsetConversion::Method;

struct TableRecord {
    const char* term;
    std::uint32_t codePage;
    bool plainConversion;
    Method method;
    // Characters the code page writes that the ISO-IR set of the term does
    // not hold (later editions of the standard added them); null for none.
    const wchar_t* laterAdditions = nullptr;
};

// Searched from the top; a null term ends it.
constexpr TableRecord conversionTable[] = {
    {"ISO_IR 6", 20127, false, Method::CodePage},    // US-ASCII
    {"ISO_IR 100", 28591, false, Method::CodePage},  // ISO 8859-1
    {"ISO_IR 101", 28592, false, Method::CodePage},  // ISO 8859-2
    {"ISO_IR 109", 28593, false, Method::CodePage},  // ISO 8859-3
    {"ISO_IR 110", 28594, false, Method::CodePage},  // ISO 8859-4
    {"ISO_IR 144", 28595, false, Method::CodePage},  // ISO 8859-5
    {"ISO_IR 127", 28596, false, Method::CodePage},  // ISO 8859-6
    // ISO-IR 126 is the Greek set of 1987: the euro, drachma and
    // ypogegrammeni signs came with ISO 8859-7:2003 (ISO-IR 227).
    {"ISO_IR 126", 28597, false, Method::CodePage, L"\u20ac\u20af\u037a"},  // ISO 8859-7
    {"ISO_IR 138", 28598, false, Method::CodePage},                         // ISO 8859-8
    {"ISO_IR 148", 28599, false, Method::CodePage},                         // ISO 8859-9
    {"ISO_IR 13", 932, false, Method::JisKatakana},                         // Shift-JIS, single bytes only
    {"ISO_IR 14", 50222, false, Method::JisRoman},                          // JIS X 0201 Roman
    // TIS 620 as ISO-IR 166 registers it, a 96-character set: ISO 8859-11.
    // Not Windows' code page 874, whose punctuation sits on C1 bytes.
    {"ISO_IR 166", 28601, false, Method::CodePage},  // Thai
    {"ISO_IR 87", 0, false, Method::JisX0208Table},  // built-in JIS X 0208 table
    {"ISO_IR 159", 0, false, Method::JisX0212},      // JIS X 0212 via EUC-JP
    // ISO-IR 149 is KS C 5601 of 1987: the euro and registered signs and the
    // postal mark came with KS X 1001:1998 and 2002.
    {"ISO_IR 149", 20949, false, Method::CodePage, L"\u20ac\u00ae\u327e"},  // Korean Wansung (EUC-KR)
    {"ISO_IR 192", 65001, true, Method::CodePage},                          // UTF-8
    {"GB18030", 54936, true, Method::CodePage},                             // GB 18030
    {nullptr, 0, false, Method::None},
};

// EUC-JP writes a JIS X 0212 character as 0x8F and the two 7-bit bytes with
// their high bit set; it is glibc's only converter that knows JIS X 0212.
constexpr std::uint32_t codePageEucJp = 20932;
constexpr unsigned char eucJpJisX0212 = 0x8F;

constexpr const char* noTableText = "The requested ISO table doesn't exist";

[[noreturn]] void throwCannotConvert(int errorNumber) {
    platform::LastError error{platform::ErrorDomain::Posix, errorNumber};
    throw CCharsetConversionExceptionNoTable(fmt::format(
        "Cannot convert to Unicode ({}: {})\n", errorNumber, platform::errorText(error)));
}

// The errno behind a failed platform conversion: the platform keeps iconv's
// own error where it has one and otherwise reports in Windows terms, which
// stand for rejected bytes or a converter that cannot be opened.
int conversionErrno() {
    platform::LastError error = platform::getLastError();
    if (error.domain == platform::ErrorDomain::Posix && error.code != 0) return error.code;
    if (error.domain == platform::ErrorDomain::Win32 &&
        error.code == platform::win32::ErrorNoUnicodeTranslation)
        return EILSEQ;
    return EINVAL;
}

bool isValidSevenBitByte(unsigned char byte) { return byte >= 0x21 && byte <= 0x7E; }

// 0x80 to 0x9F are C1 control codes in every ISO 2022 set: no character of
// these sets is written there, and conformant readers refuse such bytes.
bool hasC1Byte(const std::string& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char b) {
        auto byte = static_cast<unsigned char>(b);
        return byte >= 0x80 && byte <= 0x9F;
    });
}

bool isMark(wchar_t c) {
    return QChar::isMark(static_cast<uint>(c));
}

// Text for a strict character set is composed first: senders often hand over
// a letter and its combining marks apart, and iconv does not compose. Only
// such sequences are normalised (NFC): a character standing alone keeps its
// code point, so that a compatibility character such as ANGSTROM SIGN, which
// JIS X 0208 has, is not traded for its canonical twin, which it lacks.
std::wstring compose(const std::wstring& text) {
    if (std::none_of(text.begin(), text.end(), isMark)) return text;
    std::wstring composed;
    composed.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start + 1;
        while (end < text.size() && isMark(text[end])) ++end;
        if (end - start == 1) {
            composed.push_back(text[start]);
        } else {
            composed += QString::fromWCharArray(text.data() + start, static_cast<int>(end - start))
                            .normalized(QString::NormalizationForm_C)
                            .toStdWString();
        }
        start = end;
    }
    return composed;
}

std::string codePageFromUnicode(std::uint32_t codePage, const std::wstring& text,
                                platform::Conversion mode) {
    return platform::wideToMultiByte(codePage, text, mode).value_or(std::string());
}

std::wstring codePageToUnicode(std::uint32_t codePage, const std::string& bytes,
                               platform::Conversion mode) {
    platform::clearLastError();
    auto text = platform::multiByteToWide(codePage, bytes, mode);
    if (!text) throwCannotConvert(conversionErrno());
    return *text;
}

// wchar_t is signed here: a negative value is no character at all.
bool isAscii(wchar_t c) { return c >= 0 && c <= 0x7F; }

// JIS X 0201's single-byte half: ASCII and the half-width katakana.
bool isJisX0201SingleByte(wchar_t c) { return isAscii(c) || (c >= 0xFF61 && c <= 0xFF9F); }

std::string jisX0208FromUnicode(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t c : text) {
        unsigned code = dcmtools::jis::fromUnicode(static_cast<char32_t>(c));
        if (code == 0) return {};
        bytes.push_back(static_cast<char>(code >> 8));
        bytes.push_back(static_cast<char>(code & 0xFF));
    }
    return bytes;
}

wchar_t jisX0208Character(unsigned code) {
    if (code <= 0x7E) return static_cast<wchar_t>(code);
    if (code >= 0x80 && code <= 0xFF) return dcmtools::jis::cp437UpperHalf[code - 0x80];
    char32_t codePoint = dcmtools::jis::toUnicode(code);
    // An empty cell must not read as U+0000: a NUL would end the value early.
    return codePoint != 0 ? static_cast<wchar_t>(codePoint) : L'\uFFFD';
}

std::wstring jisX0208ToUnicode(const std::string& bytes) {
    std::wstring text;
    text.reserve(bytes.size() / 2 + 1);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        unsigned code = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < bytes.size()) code = (code << 8) | static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(jisX0208Character(code));
    }
    return text;
}

std::string jisX0212FromUnicode(const std::wstring& text) {
    std::string euc = codePageFromUnicode(codePageEucJp, text, platform::Conversion::Strict);
    if (euc.size() != text.size() * 3) return {};
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (size_t i = 0; i < euc.size(); i += 3) {
        // Anything but a three-byte form is ASCII, JIS X 0208 or half-width
        // katakana, which JIS X 0212 does not hold.
        if (static_cast<unsigned char>(euc[i]) != eucJpJisX0212) return {};
        bytes.push_back(static_cast<char>(euc[i + 1] & 0x7F));
        bytes.push_back(static_cast<char>(euc[i + 2] & 0x7F));
    }
    return bytes;
}

std::wstring jisX0212ToUnicode(const std::string& bytes) {
    if (bytes.size() % 2 != 0) throwCannotConvert(EILSEQ);
    std::string euc;
    euc.reserve(bytes.size() / 2 * 3);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        auto high = static_cast<unsigned char>(bytes[i]);
        auto low = static_cast<unsigned char>(bytes[i + 1]);
        if (!isValidSevenBitByte(high) || !isValidSevenBitByte(low)) throwCannotConvert(EILSEQ);
        euc.push_back(static_cast<char>(eucJpJisX0212));
        euc.push_back(static_cast<char>(high | 0x80));
        euc.push_back(static_cast<char>(low | 0x80));
    }
    return codePageToUnicode(codePageEucJp, euc, platform::Conversion::Strict);
}

}  // namespace

void CCharsetConversion::clearSelection() {
    term_.clear();
    codePage_ = 0;
    plainConversion_ = false;
    method_ = Method::None;
    laterAdditions_ = nullptr;
}

void CCharsetConversion::selectTable(const std::string& term) {
    for (const TableRecord* record = conversionTable; record->term != nullptr; ++record) {
        if (term != record->term) continue;
        if (term_ == term) return;
        clearSelection();
        term_ = record->term;
        codePage_ = record->codePage;
        plainConversion_ = record->plainConversion;
        method_ = record->method;
        laterAdditions_ = record->laterAdditions;
        return;
    }
    clearSelection();
    throw CCharsetConversionExceptionNoTable(noTableText);
}

std::string CCharsetConversion::fromUnicode(const std::wstring& text) const {
    if (text.empty()) return {};
    if (plainConversion_) return codePageFromUnicode(codePage_, text, platform::Conversion::Lenient);

    std::wstring composed = compose(text);
    switch (method_) {
        case Method::None:
            return {};
        case Method::CodePage: {
            if (laterAdditions_ != nullptr && composed.find_first_of(laterAdditions_) != std::wstring::npos) return {};
            std::string bytes = codePageFromUnicode(codePage_, composed, platform::Conversion::Strict);
            return hasC1Byte(bytes) ? std::string() : bytes;
        }
        case Method::JisKatakana:
            // Code page 932 would also write kanji, as two Shift-JIS bytes under a
            // single-byte term that other DICOM readers then show as garbage;
            // kanji belong to ISO 2022 IR 87.
            if (!std::all_of(composed.begin(), composed.end(), isJisX0201SingleByte)) return {};
            return codePageFromUnicode(codePage_, composed, platform::Conversion::Strict);
        case Method::JisRoman:
            if (!std::all_of(composed.begin(), composed.end(), isAscii)) return {};
            return std::string(composed.begin(), composed.end());
        case Method::JisX0208Table:
            return jisX0208FromUnicode(composed);
        case Method::JisX0212:
            return jisX0212FromUnicode(composed);
    }
    return {};
}

std::wstring CCharsetConversion::toUnicode(const std::string& bytes) const {
    if (bytes.empty()) return {};
    auto mode = plainConversion_ ? platform::Conversion::Lenient : platform::Conversion::Strict;
    switch (method_) {
    case Method::None:
        throw CCharsetConversionExceptionNoTable(noTableText);
    case Method::CodePage:
    case Method::JisKatakana:
        // Reading ISO_IR 13 stays lenient about two-byte Shift-JIS: such values
        // exist, and reading them loses nothing.
        return codePageToUnicode(codePage_, bytes, mode);
    case Method::JisRoman: {
        auto isHigh = [](char b) { return static_cast<unsigned char>(b) > 0x7F; };
        if (std::any_of(bytes.begin(), bytes.end(), isHigh)) throwCannotConvert(EILSEQ);
        return std::wstring(bytes.begin(), bytes.end());
    }
    case Method::JisX0208Table:
        return jisX0208ToUnicode(bytes);
    case Method::JisX0212:
        return jisX0212ToUnicode(bytes);
    }
    throw CCharsetConversionExceptionNoTable(noTableText);
}
