#include "platform/CodePage.h"

#include "platform/LastError.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

struct CodePageName {
    unsigned codePage;
    const char* iconvName;
    // Bytes per code unit: invalid input is skipped one whole unit at a time,
    // so that the units after it are read in step.
    std::size_t unitSize = 1;
};

constexpr CodePageName codePageNames[] = {
    {437, "CP437"},         {737, "CP737"},         {775, "CP775"},         {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},         {857, "CP857"},         {860, "CP860"},
    {861, "CP861"},         {862, "CP862"},         {863, "CP863"},         {864, "CP864"},
    {865, "CP865"},         {866, "CP866"},         {869, "CP869"},         {874, "CP874"},
    {932, "CP932"},         {936, "CP936"},         {949, "CP949"},         {950, "CP950"},
    {1200, "UTF-16LE", 2},  {1201, "UTF-16BE", 2},  {1250, "CP1250"},       {1251, "CP1251"},
    {1252, "CP1252"},       {1253, "CP1253"},       {1254, "CP1254"},       {1255, "CP1255"},
    {1256, "CP1256"},       {1257, "CP1257"},       {1258, "CP1258"},       {1361, "JOHAB"},
    {12000, "UTF-32LE", 4}, {12001, "UTF-32BE", 4}, {20127, "ASCII"},       {20866, "KOI8-R"},
    {20932, "EUC-JP"},      {20936, "GB2312"},      {20949, "EUC-KR"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28601, "ISO-8859-11"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},      {51936, "EUC-CN"},
    {51949, "EUC-KR"},      {54936, "GB18030"},     {65001, "UTF-8"},
};

unsigned readAnsiCodePage() {
    const char* value = std::getenv("CORVANE_ANSI_CODEPAGE");
    if (value == nullptr || *value == '\0') return 1252;
    char* end = nullptr;
    errno = 0;
    unsigned long number = std::strtoul(value, &end, 10);
    if (errno != 0 || *end != '\0' || number == 0 || number == 3 || number > 65535) return 1252;
    return static_cast<unsigned>(number);
}

// The table entry of a code page, 0 and 3 resolved to the ANSI code page
// first; null when the code page is unknown here.
const CodePageName* findCodePage(unsigned codePage) {
    if (codePage == CodePageAnsi || codePage == CodePageThreadAnsi) codePage = ansiCodePage();
    for (const auto& entry : codePageNames) {
        if (entry.codePage == codePage) return &entry;
    }
    return nullptr;
}

enum class Direction { ToWide, FromWide };

// What iconv_open gives for a conversion it does not know.
const iconv_t noConverter = reinterpret_cast<iconv_t>(-1);

// The converters a thread has opened, one per character set and direction,
// kept for the thread's life: opening one costs more than converting a short
// value, and a server converts many. iconv descriptors are not thread-safe, so
// every thread has its own; the few sets a program names bound their number.
class ThreadConverters {
public:
    ThreadConverters() = default;
    ~ThreadConverters() {
        for (const Entry& entry : entries_) iconv_close(entry.cd);
    }
    ThreadConverters(const ThreadConverters&) = delete;
    ThreadConverters& operator=(const ThreadConverters&) = delete;

    // The converter, in its initial state; noConverter when iconv has none
    // (not kept, so a later call tries again).
    iconv_t get(const char* iconvName, Direction direction) {
        for (const Entry& entry : entries_) {
            if (entry.direction == direction && entry.name == iconvName) {
                // A conversion that failed half-way may have left a stateful
                // encoding (ISO 2022) shifted; each starts from the beginning.
                iconv(entry.cd, nullptr, nullptr, nullptr, nullptr);
                return entry.cd;
            }
        }
        const iconv_t cd =
            direction == Direction::ToWide ? iconv_open("WCHAR_T", iconvName) : iconv_open(iconvName, "WCHAR_T");
        if (cd != noConverter) entries_.push_back({iconvName, direction, cd});
        return cd;
    }

private:
    struct Entry {
        std::string name;
        Direction direction;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

// The calling thread's converter between a character set and wide text;
// noConverter, with the last error ErrorInvalidParameter, for a set that is
// unknown (name null, or one iconv does not know).
iconv_t converterFor(const char* iconvName, Direction direction) {
    thread_local ThreadConverters converters;
    const iconv_t cd = iconvName != nullptr ? converters.get(iconvName, direction) : noConverter;
    if (cd == noConverter) setLastError(win32::ErrorInvalidParameter);
    return cd;
}

constexpr wchar_t replacementCharacter = 0xFFFD;

// Converts one stretch of input, appending to output. onInvalid is called
// whenever iconv stops on input it cannot take (truncated: the input ends inside
// a sequence); it appends a substitute and returns how many input bytes to
// skip, or 0 to fail.
template <typename OnInvalid>
bool convertStretch(iconv_t cd, const char* input, size_t inputSize, std::string& output,
                    OnInvalid onInvalid) {
    char* in = const_cast<char*>(input);
    size_t inLeft = inputSize;
    char buffer[4096];
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        size_t result = iconv(cd, &in, &inLeft, &out, &outLeft);
        int error = errno;
        output.append(buffer, static_cast<size_t>(out - buffer));
        if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
        if (error == EILSEQ || error == EINVAL) {
            size_t skip = onInvalid(output, inLeft, error == EINVAL);
            if (skip == 0) return false;
            in += skip;
            inLeft -= skip;
            continue;
        }
        setLastErrno(error);
        return false;
    }
    return true;
}

// A stateful encoding (ISO 2022) returns to its initial state at the end.
void finish(iconv_t cd, std::string& output) {
    char buffer[64];
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &out, &outLeft);
    output.append(buffer, static_cast<size_t>(out - buffer));
}

// glibc's wide form takes values up to 0x7FFFFFFF and would write one above
// U+10FFFF as bytes no UTF-8 reader accepts; such values and surrogates are not
// characters at all.
bool isCodePoint(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

void appendWide(std::string& output, wchar_t c) {
    output.append(reinterpret_cast<const char*>(&c), sizeof c);
}

// Writes the '?' that stands for a character the code page cannot take
// through the converter itself: UTF-16 and UTF-32 write it in their own code
// units, and ISO 2022 first shifts back to ASCII, so a reader never takes the
// byte for half of a character of the current shift.
bool appendSubstitute(iconv_t cd, std::string& output) {
    const wchar_t questionMark = L'?';
    return convertStretch(cd, reinterpret_cast<const char*>(&questionMark), sizeof questionMark, output,
                          [](std::string&, size_t, bool) -> size_t { return 0; });
}

}  // namespace

unsigned ansiCodePage() {
    static const unsigned codePage = readAnsiCodePage();
    return codePage;
}

const char* codePageName(unsigned codePage) {
    const CodePageName* page = findCodePage(codePage);
    return page != nullptr ? page->iconvName : nullptr;
}

namespace {

std::optional<std::wstring> decode(const char* iconvName, std::size_t unitSize, std::string_view text,
                                   Conversion mode) {
    const iconv_t cd = converterFor(iconvName, Direction::ToWide);
    if (cd == noConverter) return std::nullopt;
    std::string bytes;
    bool ok = convertStretch(cd, text.data(), text.size(), bytes,
                             [mode, unitSize](std::string& output, size_t left, bool truncated) -> size_t {
                                 if (mode == Conversion::Strict) return 0;
                                 appendWide(output, replacementCharacter);
                                 // A sequence cut off by the end is one invalid character.
                                 return truncated ? left : std::min(unitSize, left);
                             });
    if (!ok) {
        if (mode == Conversion::Strict) setLastError(win32::ErrorNoUnicodeTranslation);
        return std::nullopt;
    }
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

}  // namespace

std::optional<std::wstring> multiByteToWide(unsigned codePage, std::string_view text, Conversion mode) {
    const CodePageName* page = findCodePage(codePage);
    return decode(page != nullptr ? page->iconvName : nullptr, page != nullptr ? page->unitSize : 1, text, mode);
}

std::optional<std::wstring> charsetToWide(const char* charsetName, std::string_view text) {
    return decode(charsetName, 1, text, Conversion::Strict);
}

std::optional<std::string> wideToMultiByte(unsigned codePage, std::wstring_view text,
                                           Conversion mode) {
    const CodePageName* page = findCodePage(codePage);
    const iconv_t cd = converterFor(page != nullptr ? page->iconvName : nullptr, Direction::FromWide);
    if (cd == noConverter) return std::nullopt;
    auto onUnconvertible = [mode, cd](std::string& output, size_t left, bool) -> size_t {
        if (mode == Conversion::Strict || left < sizeof(wchar_t)) return 0;
        return appendSubstitute(cd, output) ? sizeof(wchar_t) : 0;
    };
    std::string bytes;
    bool ok = true;
    size_t start = 0;
    while (ok && start < text.size()) {
        size_t end = start;
        while (end < text.size() && isCodePoint(text[end])) ++end;
        ok = convertStretch(cd, reinterpret_cast<const char*>(text.data() + start), (end - start) * sizeof(wchar_t),
                            bytes, onUnconvertible);
        if (ok && end < text.size()) {
            // Not a character: unconvertible in every code page.
            ok = mode == Conversion::Lenient && appendSubstitute(cd, bytes);
            ++end;
        }
        start = end;
    }
    if (ok) finish(cd, bytes);
    if (!ok) {
        if (mode == Conversion::Strict) setLastError(win32::ErrorNoUnicodeTranslation);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace platform
