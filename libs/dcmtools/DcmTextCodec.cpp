#include "dcmtools/DcmTextCodec.h"

#include "dcmtools/CharsetConversion/CharsetConversion.h"
#include "dcmtools/EscapeSequences.h"

#include <QChar>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace dcmtools {

namespace {

constexpr char escapeByte = '\x1b';
constexpr const char* asciiTerm = "ISO_IR 6";
constexpr const char* katakanaTerm = "ISO_IR 13";
constexpr const char* utf8Term = "ISO_IR 192";

constexpr const char* noCharacterSetText = "Can not convert from unicode (no specific character set)";
constexpr const char* escapeAtEndText = "Invalid escape character (string end reached)";
constexpr const char* unknownEscapeText =
    "Encountered invalid escape character (invalid escape specific character set information)";

// Person-name delimiters: component, component group, value.
constexpr char componentDelimiter = '^';
constexpr char groupDelimiter = '=';
constexpr char valueDelimiter = '\\';
constexpr size_t maxComponentGroups = 3;
constexpr size_t maxComponents = 5;

std::atomic<bool> repairMissingCharacterSets{true};

// Control characters before which value 1's character sets are in force
// again: line and page ends and the tab.
bool isControlReset(unsigned c) {
    return c == '\r' || c == '\n' || c == '\f' || c == '\t';
}

// The delimiters of a value that bring value 1's character sets back: "\"
// where it separates values (not in LT, ST and UT, whose single value may
// hold it as text), "^" and "=" only between the parts of a person name.
bool isDelimiter(unsigned c, DcmEVR vr) {
    if (c == valueDelimiter) return vr != EVR_LT && vr != EVR_ST && vr != EVR_UT;
    if (c == componentDelimiter || c == groupDelimiter) return vr == EVR_PN;
    return false;
}

// Where the character sets of the first entry must be in force again
// (PS3.5 6.1.2.5.3).
bool isResetPoint(unsigned c, DcmEVR vr) {
    return isDelimiter(c, vr) || isControlReset(c);
}
bool isCombiningDiacritic(wchar_t c) {
    return c >= 0x0300 && c <= 0x036F;
}
bool isGraphic(unsigned char b) {
    return b >= 0x21 && b <= 0x7E;
}
bool isShiftJisLead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
bool isShiftJisTrail(unsigned char b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

enum class Register { None, G0, G1 };

// ISO 2022: ESC ( F and ESC $ F or ESC $ ( F designate G0; ESC ) F, ESC - F
// and ESC $ ) F designate G1.
Register registerOf(const DcmCodeElement& element) {
    std::string_view escape = element.getEscapeSequence();
    if (escape.size() < 3) return Register::None;
    if (escape[1] == '$')
        return escape.size() >= 4 && (escape[2] == ')' || escape[2] == '-') ? Register::G1 : Register::G0;
    return escape[1] == ')' || escape[1] == '-' ? Register::G1 : Register::G0;
}

bool isTwoByteG0(const DcmCodeElement& element) {
    return registerOf(element) == Register::G0 && element.getEscapeSequence()[1] == '$';
}

const DcmCharacterSetEntry& firstEntry(const DcmCharacterSetList& list) {
    static const DcmCharacterSetEntry defaultEntry = [] {
        DcmCharacterSetEntry entry;
        DcmCharacterSetEntry::fromDefinedTerm("", entry);
        return entry;
    }();
    return list.getEntries().empty() ? defaultEntry : list.getEntries().front();
}

// The character sets in force at the start of a value and after every reset
// point: the code element that writes (or reads) text, and, with code
// extensions, the sets designated to G0 and G1.
struct Designations {
    DcmCodeElement element;
    DcmCodeElement g0;
    DcmCodeElement g1;
};

Designations initialDesignations(const DcmCharacterSetList& list) {
    const DcmCharacterSetEntry& first = firstEntry(list);
    DcmCodeElement primary = first.getPrimary();
    if (!list.hasCodeExtensions()) return {primary, {}, {}};
    const DcmCodeElement ascii(asciiTerm, esc::isoIr6);
    DcmCodeElement secondary = first.getSecondary();
    switch (registerOf(primary)) {
    case Register::G1:
        return {primary, secondary.isEmpty() ? ascii : secondary, primary};
    case Register::G0:
        // A two-byte set as the first value does not replace ASCII as the
        // initial G0 set; its characters are written after their escape
        // sequence like those of any further value.
        if (isTwoByteG0(primary)) return {ascii, ascii, {}};
        return {primary, primary, {}};
    case Register::None:
        break;
    }
    return {primary, ascii, {}};
}

void switchToUtf8(DcmCharacterSetList& list) {
    DcmCharacterSetEntry utf8;
    DcmCharacterSetEntry::fromDefinedTerm(utf8Term, utf8);
    // Rule 6 of add: UTF-8 with replacing takes the place of any list.
    list.add(utf8, true);
}

// Raised inside the encoder when only a switch to UTF-8 can take a
// character; the caller then encodes everything again.
struct NeedsUtf8 {};

// Encodes one value, or one person-name component, on a shared list.
class Encoder {
public:
    Encoder(DcmCharacterSetList& list, DcmEVR vr) : list_(list), vr_(vr) {}

    // false: only the character sets the list already has may write what
    // follows; a character none of them holds asks for UTF-8.
    void setExtendsList(bool extendsList) { extendsList_ = extendsList; }

    std::string encode(const std::wstring& text) {
        initial_ = initialDesignations(list_);
        state_ = initial_;
        conversion_.selectTable(state_.element.getTerm());
        std::string out;
        size_t pos = 0;
        size_t singlyUntil = 0;  // the end of the run being written one character at a time
        while (pos < text.size()) {
            wchar_t c = text[pos];
            if (list_.hasCodeExtensions() && isResetPoint(static_cast<unsigned>(c), vr_)) {
                returnToInitialG0(out);
                state_ = initial_;
                conversion_.selectTable(state_.element.getTerm());
                out += static_cast<char>(c);
                ++pos;
                continue;
            }
            const bool runStart = pos >= singlyUntil;
            size_t end = pos + 1;
            if (end < text.size() && isCombiningDiacritic(text[end])) ++end;
            std::wstring unit = text.substr(pos, end - pos);
            std::string bytes = conversion_.fromUnicode(unit);
            if (bytes.empty()) {
                useElementFor(unit, out);
                bytes = conversion_.fromUnicode(unit);
                if (bytes.empty()) throw DcmUnicodeException(noCharacterSetText);
            }
            out += bytes;
            pos = end;
            if (runStart) {
                // Each conversion opens a converter of its own, and the rest
                // of a run mostly fits the set its first character chose: one
                // conversion for all of it. Only when it does not is it
                // written character by character.
                size_t runEnd = endOfRun(text, pos);
                if (writeWhole(std::wstring_view(text).substr(pos, runEnd - pos), out)) pos = runEnd;
                singlyUntil = runEnd;
            }
        }
        if (list_.hasCodeExtensions()) returnToInitialG0(out);
        return out;
    }

private:
    // Where the run at pos ends: at the next reset point with code
    // extensions, else at the end of text.
    size_t endOfRun(const std::wstring& text, size_t pos) const {
        if (!list_.hasCodeExtensions()) return text.size();
        size_t end = pos;
        while (end < text.size() && !isResetPoint(static_cast<unsigned>(text[end]), vr_)) ++end;
        return end;
    }

    // Appends run written in the set in force when that set can write all of
    // it; false, nothing written, otherwise. Every set here writes a
    // character the same alone and among others, so the bytes are those of
    // the characters written one at a time. A run with a combining mark is
    // left to that path, which composes a letter with one diacritic only.
    bool writeWhole(std::wstring_view run, std::string& out) {
        auto isMark = [](wchar_t c) { return QChar::isMark(static_cast<uint>(c)); };
        if (run.empty() || std::any_of(run.begin(), run.end(), isMark)) return false;
        std::string bytes = conversion_.fromUnicode(std::wstring(run));
        if (bytes.empty()) return false;
        out += bytes;
        return true;
    }

    // Makes a code element that can express unit the one in force: one the
    // list already has, else one the list can take.
    void useElementFor(const std::wstring& unit, std::string& out) {
        CCharsetConversion probe;
        for (const DcmCharacterSetEntry& entry : list_.getEntries()) {
            for (const DcmCodeElement& element : {entry.getPrimary(), entry.getSecondary()}) {
                if (element.isEmpty()) continue;
                try {
                    probe.selectTable(element.getTerm());
                } catch (const CCharsetConversionException&) {
                    continue;
                }
                if (probe.fromUnicode(unit).empty()) continue;
                use(element, out);
                return;
            }
        }
        if (!extendsList_) throw NeedsUtf8{};

        DcmCodeElement found;
        if (!DcmCodeElement::findForText(unit, found)) throw DcmUnicodeException(noCharacterSetText);
        const char* term = found.getTerm();
        bool hadCodeExtensions = list_.hasCodeExtensions();
        DcmCharacterSetEntry entry;
        DcmCodeElement element;
        if (DcmCharacterSetEntry::fromDefinedTerm(term, entry) && list_.add(entry, false).good()) {
            element = DcmCodeElement(term, nullptr);
        } else if (DcmCharacterSetEntry::toCodeExtension(term, entry) && list_.add(entry, false).good()) {
            element = DcmCodeElement(term, entry.getEscapeSequence(term));
        } else {
            throw NeedsUtf8{};
        }
        initial_ = initialDesignations(list_);
        // A single-byte list that has just turned into its ISO 2022 form:
        // what is written so far reads the same with the new first entry
        // designated.
        if (!hadCodeExtensions && list_.hasCodeExtensions()) {
            state_.g0 = initial_.g0;
            state_.g1 = initial_.g1;
        }
        use(element, out);
    }

    // Makes element the one in force, writing the escape sequence that
    // designates it where that is not designated yet.
    void use(const DcmCodeElement& element, std::string& out) {
        if (list_.hasCodeExtensions()) {
            switch (registerOf(element)) {
            case Register::G0:
                if (state_.g0 != element) {
                    out += element.getEscapeSequence();
                    state_.g0 = element;
                }
                break;
            case Register::G1:
                // The ASCII bytes of a G1 set's text are G0 bytes.
                if (isTwoByteG0(state_.g0)) returnToInitialG0(out);
                if (state_.g1 != element) {
                    out += element.getEscapeSequence();
                    state_.g1 = element;
                }
                break;
            case Register::None:
                break;
            }
        }
        state_.element = element;
        conversion_.selectTable(element.getTerm());
    }

    void returnToInitialG0(std::string& out) {
        if (state_.g0 == initial_.g0) return;
        out += initial_.g0.getEscapeSequence();
        state_.g0 = initial_.g0;
    }

    DcmCharacterSetList& list_;
    const DcmEVR vr_;
    bool extendsList_ = true;
    Designations initial_;
    Designations state_;
    CCharsetConversion conversion_;
};

// text split at delimiter into at most maxParts parts; the last keeps any
// further delimiters.
std::vector<std::wstring> split(const std::wstring& text, wchar_t delimiter, size_t maxParts) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t found = text.find(delimiter, start);
        if (found == std::wstring::npos) break;
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string encodePersonNameOnce(const std::wstring& name, DcmCharacterSetList& list) {
    std::vector<std::wstring> groups = split(name, groupDelimiter, maxComponentGroups);
    // The first (alphabetic) group is written only in the character sets the
    // item already names: with code extensions in any of them, each
    // component designating what it uses and every delimiter finding value
    // 1's sets back (PS3.5 6.1.2.5.3), so that a name written in kanji alone
    // reaches a JIS site in JIS; without code extensions in value 1's own
    // set. Text that none of them holds takes UTF-8 rather than a set the
    // item's reader was not configured for.
    Encoder encoder(list, EVR_PN);
    std::string out;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) out += groupDelimiter;
        encoder.setExtendsList(g > 0);
        std::vector<std::wstring> components = split(groups[g], componentDelimiter, maxComponents);
        for (size_t c = 0; c < components.size(); ++c) {
            if (c > 0) out += componentDelimiter;
            out += encoder.encode(components[c]);
        }
    }
    return out;
}

// Runs encodeOnce; when it needs UTF-8, switches list and runs it again from
// the start, so no part of the value stays in the old character sets.
template <class EncodeOnce>
std::string encodeWithFallback(DcmCharacterSetList& list, bool& switchedToUtf8, EncodeOnce encodeOnce) {
    try {
        return encodeOnce();
    } catch (const NeedsUtf8&) {
        switchToUtf8(list);
        switchedToUtf8 = true;
    }
    try {
        return encodeOnce();
    } catch (const NeedsUtf8&) {
        throw DcmUnicodeException(noCharacterSetText);
    }
}

// Adds to list the character sets that the escape sequences of bytes name
// but list lacks.
void repairFromEscapes(const std::string& bytes, DcmCharacterSetList& list) {
    DcmCodeElement element;
    bool multiByte = false;
    DcmCharacterSetEntry entry;
    bool isPrimary = false;
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != escapeByte || i + 2 >= bytes.size()) {
            ++i;
            continue;
        }
        std::string sequence = bytes.substr(i, 3);
        bool known = list.findCodeElement(sequence.c_str(), element, multiByte) ||
                     DcmCharacterSetEntry::fromEscapeSequence(sequence.c_str(), entry, isPrimary);
        if (!known && i + 3 < bytes.size()) sequence = bytes.substr(i, 4);
        if (!list.findCodeElement(sequence.c_str(), element, multiByte) &&
            DcmCharacterSetEntry::fromEscapeSequence(sequence.c_str(), entry, isPrimary))
            list.add(entry, true);
        i += sequence.size();
    }
}

// Decodes a value of a list with code extensions.
class Decoder {
public:
    Decoder(const DcmCharacterSetList& list, DcmEVR vr) : list_(list), vr_(vr), initial_(initialDesignations(list)) {}

    std::wstring decode(const std::string& bytes) {
        g0_ = initial_.g0;
        g1_ = initial_.g1;
        size_t i = 0;
        while (i < bytes.size()) {
            auto b = static_cast<unsigned char>(bytes[i]);
            if (b == escapeByte) {
                i += designate(bytes, i);
            } else if (isControlReset(b)) {
                reset();
                append(termFor(), bytes.substr(i, 1));
                ++i;
            } else if (isTwoByteG0(g0_) && isGraphic(b) && i + 1 < bytes.size() &&
                       isGraphic(static_cast<unsigned char>(bytes[i + 1]))) {
                // One character, even where a byte equals a delimiter.
                append(g0_.getTerm(), bytes.substr(i, 2));
                i += 2;
            } else if (isDelimiter(b, vr_)) {
                flush();
                text_ += static_cast<wchar_t>(b);
                reset();
                ++i;
            } else if (isTwoByteG0(g0_) && g1_.isEmpty()) {
                // A byte left alone in a two-byte set is read on its own, so
                // that it cannot shift the pairs after it.
                flush();
                append(g0_.getTerm(), bytes.substr(i, 1));
                flush();
                ++i;
            } else {
                std::string term = termFor();
                size_t length = 1;
                // Shift-JIS characters that some writers put in ISO_IR 13
                // text: a trail byte can equal "\".
                if (term == katakanaTerm && isShiftJisLead(b) && i + 1 < bytes.size() &&
                    isShiftJisTrail(static_cast<unsigned char>(bytes[i + 1])))
                    length = 2;
                append(term, bytes.substr(i, length));
                i += length;
            }
        }
        flush();
        return std::move(text_);
    }

private:
    // The G1 set reads single bytes of both halves (every G1 set here is an
    // ASCII superset); without one, the G0 set does.
    std::string termFor() const { return g1_.isEmpty() ? g0_.getTerm() : g1_.getTerm(); }

    void reset() {
        g0_ = initial_.g0;
        g1_ = initial_.g1;
    }

    // Reads the escape sequence at i; returns its length.
    size_t designate(const std::string& bytes, size_t i) {
        if (i + 2 >= bytes.size()) throw std::runtime_error(escapeAtEndText);
        DcmCodeElement element;
        bool multiByte = false;
        std::string sequence = bytes.substr(i, 3);
        // The initial G0 set is known even where the list does not name it
        // (ASCII beside a two-byte first value).
        if (sequence == initial_.g0.getEscapeSequence()) {
            element = initial_.g0;
        } else if (!list_.findCodeElement(sequence.c_str(), element, multiByte)) {
            if (i + 3 >= bytes.size()) throw std::runtime_error(unknownEscapeText);
            sequence = bytes.substr(i, 4);
            if (!list_.findCodeElement(sequence.c_str(), element, multiByte))
                throw std::runtime_error(unknownEscapeText);
        }
        flush();
        if (registerOf(element) == Register::G1)
            g1_ = element;
        else
            g0_ = element;
        return sequence.size();
    }

    void append(const std::string& term, const std::string& bytes) {
        if (term != pendingTerm_) flush();
        pendingTerm_ = term;
        pending_ += bytes;
    }

    void flush() {
        if (pending_.empty()) return;
        conversion_.selectTable(pendingTerm_);
        text_ += conversion_.toUnicode(pending_);
        pending_.clear();
    }

    const DcmCharacterSetList& list_;
    const DcmEVR vr_;
    const Designations initial_;
    DcmCodeElement g0_;
    DcmCodeElement g1_;
    std::string pendingTerm_;
    std::string pending_;
    std::wstring text_;
    CCharsetConversion conversion_;
};

}  // namespace

std::string encodeValue(const std::wstring& text, DcmEVR vr, DcmCharacterSetList& list, bool& switchedToUtf8) {
    return encodeWithFallback(list, switchedToUtf8, [&] { return Encoder(list, vr).encode(text); });
}

std::string encodePersonName(const std::wstring& name, DcmCharacterSetList& list,
                             bool& switchedToUtf8) {
    if (name.empty()) return {};
    return encodeWithFallback(list, switchedToUtf8, [&] { return encodePersonNameOnce(name, list); });
}

std::wstring decodeValue(const std::string& bytes, DcmEVR vr, const DcmCharacterSetList& list) {
    if (bytes.empty()) return {};
    DcmCharacterSetList working = list;
    if (repairsMissingCharacterSets()) repairFromEscapes(bytes, working);
    if (!working.hasCodeExtensions()) {
        CCharsetConversion conversion;
        conversion.selectTable(firstEntry(working).getPrimary().getTerm());
        return conversion.toUnicode(bytes);
    }
    return Decoder(working, vr).decode(bytes);
}

void setRepairMissingCharacterSets(bool on) { repairMissingCharacterSets.store(on); }

bool repairsMissingCharacterSets() { return repairMissingCharacterSets.load(); }

}  // namespace dcmtools
