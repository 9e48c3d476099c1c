#pragma once

#include "dcmtools/DcmCharacterSetList.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <exception>
#include <string>

// Encoding and decoding of one DICOM text value (LO, LT, PN, SH, ST, UT)
// between wide text (whole Unicode code points) and the bytes of the
// character sets of a Specific Character Set list, with ISO 2022 code
// extensions where the list has them (PS3.5 6.1.2.5). Bytes in, values out:
// nothing here touches an item. The item-level operations, which also write
// (0008,0005), are in DcmUnicodeValues.h.
//
// With code extensions the state of a value starts, and starts again after
// every reset point, with the character sets of the first entry designated: its G0 set (ASCII, or JIS X 0201 Roman for
// "ISO 2022 IR 13"; ASCII too when the first entry is a two-byte set such as
// "ISO 2022 IR 87") and its G1 set, if any. Escape sequences switch G0
// (ESC ( B, ESC ( J, ESC $ B, ESC $ ( D) or G1 (ESC - A ..., ESC ) I,
// ESC $ ) C). The reset points follow the value's VR (PS3.5 6.1.2.5.3): CR,
// LF, FF and TAB in every VR; "\" where it separates values (LO, SH, PN; in
// LT, ST and UT it is text); "^" and "=" in a person name (PN) only. So in an
// LT value "=" may stand between characters of one designation.
//
// Every function may be called on any thread; each call uses only its
// arguments and converters of its own.
namespace dcmtools {

// Writing a value failed: no character set can express one of its
// characters ("Can not convert from unicode (no specific character set)"),
// or the Specific Character Set of an item could not be updated ("Can not
// update specific character set"). Deliberately no std::runtime_error: the
// item operations report it with a condition code of its own (78).
class DcmUnicodeException : public std::exception {
public:
    explicit DcmUnicodeException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The bytes of text, a value of VR vr (LO, LT, SH, ST or UT), in the
// character sets of list. Runs of characters are
// written in the character set in force; a character it cannot express is
// written in the first other code element of the list that can (in entry
// order, primary before secondary), with its escape sequence where the list
// has code extensions. When none can, the list is extended with the
// preferred character set for the character (DcmCodeElement::findForText):
// its defined term, or else its ISO 2022 form ("ISO_IR 100" becomes
// "ISO 2022 IR 100"), as far as DcmCharacterSetList::add(entry, false)
// accepts it. When that fails too, list becomes "ISO_IR 192" alone and the
// whole text is written in UTF-8; switchedToUtf8 is then set to true (it is
// never set to false), which tells the caller that the other values of the
// item must be converted.
//
// With code extensions the G0 set of the first entry is designated again
// before every reset point of vr and at the end (PS3.5 6.1.2.5.3), so a
// value never ends in a two-byte set.
//
// A base character followed by one combining diacritical mark (U+0300 to
// U+036F) is written as one: "e" + U+0301 is the one byte 0xE9 in
// ISO 8859-1.
//
// Throws DcmUnicodeException when no character set at all can express a
// character (a negative wchar_t, for example). list may have been extended
// then.
std::string encodeValue(const std::wstring& text, DcmEVR vr, DcmCharacterSetList& list, bool& switchedToUtf8);

// The bytes of a person name (PN) in the character sets of list, as
// encodeValue, but component by component (PS3.5 6.2.1): the name is split
// at "=" into at most three component groups (the third keeps any further
// "="), each group at "^" into at most five components (the fifth keeps
// any further "^"); every component starts in the first entry's character
// set. The first (alphabetic) group is written only in the character sets
// list already has: with code extensions in any of them, with their escape
// sequences ("\ISO 2022 IR 87": 山田^太郎 is ESC $ B, 山田, ESC ( B, "^",
// ESC $ B, 太郎, ESC ( B), without in the first entry's own set. When it
// holds a character none of them can express, list switches to
// "ISO_IR 192" (switchedToUtf8) instead of growing. The other groups may
// extend list as encodeValue does. An empty name gives empty bytes.
std::string encodePersonName(const std::wstring& name, DcmCharacterSetList& list,
                             bool& switchedToUtf8);

// The text of bytes of a value of VR vr read in the character sets of list.
//
// When repairsMissingCharacterSets() is on (the default), the escape
// sequences of the value first complete a copy of list: a sequence that
// DcmCharacterSetEntry::fromEscapeSequence knows but list lacks adds its
// entry (DcmCharacterSetList::add with replacing; a refusal is ignored).
// list itself is never changed.
//
// Without code extensions the bytes are read as a whole in the first
// entry's character set, so multi-byte characters (UTF-8, GB 18030) are
// never cut at a delimiter byte. With code extensions the escape sequences
// switch the character sets and the reset points of vr restore them, as
// above; while a two-byte G0 set is in force
// two graphic bytes (0x21 to 0x7E) are one character, never a delimiter.
//
// Throws std::runtime_error: "Invalid escape character (string end
// reached)" for an ESC without two bytes after it, "Encountered invalid
// escape character (invalid escape specific character set information)" for
// an escape sequence that names no character set of the list, and the
// CCharsetConversionException of bytes the character set does not define.
std::wstring decodeValue(const std::string& bytes, DcmEVR vr, const DcmCharacterSetList& list);

// The process-wide switch for the repair of decodeValue; on at start. Any
// thread.
void setRepairMissingCharacterSets(bool on);
bool repairsMissingCharacterSets();

}  // namespace dcmtools
