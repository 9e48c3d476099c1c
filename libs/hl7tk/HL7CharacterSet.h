#pragma once

#include <optional>
#include <string>
#include <string_view>

class HL7Message;

// The character set that MSH-18 of an HL7 message names (HL7 table 0211), and
// the reading of the message's bytes in it. A codec: no log, no clock, no
// state but MSH-18; any thread.
//
// Known here:
//   ASCII, ISO IR6                  7-bit ASCII
//   8859/1 ... 8859/9, 8859/15      ISO 8859-1 to -9, ISO 8859-15
//   UNICODE UTF-8                   UTF-8
//   ISO IR14, ISO IR87, ISO IR159   JIS X 0201 (roman), JIS X 0208 and
//                                   JIS X 0212, reached from ASCII by
//                                   ISO 2022 escape sequences
// MSH-18 repeats when a text switches between sets: the first repetition is
// the default set (empty: ASCII), the others the sets it switches to, as in
// "~ISO IR87" or "ISO IR6~ISO IR87~ISO IR159". Several repetitions are known
// here only as ASCII with Japanese sets. Names are compared exactly, as the
// table writes them (blanks around a repetition aside); any other name or mix
// of names is not known.
//
// A text in Japanese sets may hold only the escape sequences of the sets
// MSH-18 names: ESC ( B (ASCII) always; ESC ( J with ISO IR14 or ISO IR87;
// ESC $ B and ESC $ @ (JIS X 0208 and its 1978 edition) with ISO IR87;
// ESC $ ( D with ISO IR159. Any other ESC (another set's designation such as
// katakana, GB 2312 or KS C 5601, a broken sequence, a bare ESC in any other
// set) makes the text not valid in the named set.
class HL7CharacterSet {
public:
    // field: MSH-18 as written, its repetitions separated by
    // repetitionSeparator.
    HL7CharacterSet(std::string_view field, char repetitionSeparator);

    // MSH-18 of the message's first MSH segment; empty without one.
    static HL7CharacterSet of(const HL7Message& message);

    // MSH-18 names no set: it is empty or holds only empty repetitions.
    bool isEmpty() const { return empty_; }
    // MSH-18 names a set that is known here.
    bool isKnown() const { return charset_ != nullptr; }
    // MSH-18 as written.
    const std::string& field() const { return field_; }

    // text (a message as encoded) read in the named set, in UTF-8; nullopt
    // when the set is not known here or text holds a byte or sequence that is
    // not valid in it. The result never holds ESC (U+001B).
    std::optional<std::string> decode(std::string_view text) const;

    // False only when the message's MSH-18 names a known set in which the
    // message's encoded text is not valid.
    static bool fits(const HL7Message& message);

private:
    std::string field_;
    bool empty_ = true;
    const char* charset_ = nullptr;  // the set's iconv name; null unless known
    unsigned japaneseSets_ = 0;      // the Japanese sets named, as bits; 0 for none
};
