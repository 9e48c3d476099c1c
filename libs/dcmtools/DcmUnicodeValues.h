#pragma once

#include "dcmtools/DcmCharacterSetEntry.h"
#include "dcmtools/DcmCharacterSetList.h"

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <string>

class DcmItem;

// Text values of any DICOM item read and written as wide text (whole Unicode
// code points), in the item's own Specific Character Set (0008,0005). These
// work on a plain DcmItem, such as a sequence item DCMTK created while
// reading, as well as on DcmUnicodeItem and DcmUnicodeDataset, whose member
// functions of the same names call them.
//
// The character set of an item is that of the nearest item holding
// (0008,0005): the item itself, else the item that holds its sequence, and
// so on up to the dataset; without any, the default repertoire (ASCII).
// When a write changes the character set, the new (0008,0005) is written
// into the item itself.
//
// Converted value representations: LO, LT, PN, SH, ST, UT. Every other VR
// (UC included) maps bytes 0x00 to 0xFF to the characters U+0000 to U+00FF
// and back.
//
// Failures are conditions of DCMTK's dcmdata module (DcmConditions.h):
//   77  a value could not be converted (the message of the failure: bytes
//       the character set does not define, a broken escape sequence)
//   78  a value could not be written ("Can not convert from unicode (no
//       specific character set)", "Can not update specific character set")
//   79  "Unknown exception while converting a value to unicode"
//   80  "Unknown exception while converting a value from unicode"
//   81  the value could not be copied to the caller (C library text)
//   82  "Can not update specific character set" (setSpecificCharacterSet)
//   83  "Buffer too small"
//   85  "Specific character set not allowed" (setSpecificCharacterSet)
// and DCMTK's own conditions of the item operations they call.
//
// An item is used by one thread at a time; different items on any threads.
namespace dcmtools {

// Writes value into the element tag of item itself (not into sequences),
// creating it, or replacing an existing one when replaceOld is true (with
// replaceOld false an existing element gives EC_DoubledTag and nothing
// changes). The VR comes from the tag (DCMTK's data dictionary).
//
// A text value is encoded in the item's character set (DcmTextCodec.h;
// person names component by component). When it needs a character set the
// item does not have yet, the item's (0008,0005) is extended: an absent one
// becomes the set's defined term ("ISO_IR 100" for "Müller"), a single-byte
// one turns into its ISO 2022 form with the new set beside it
// ("ISO 2022 IR 100\ISO 2022 IR 144" for a Cyrillic name), and an ISO 2022
// one gains the set. When nothing else fits, the item switches to
// "ISO_IR 192": every text value of the item and of its sequence items that
// have no (0008,0005) of their own is converted to UTF-8 first
// (setSpecificCharacterSet).
//
// A null or empty value puts an empty element and leaves (0008,0005) alone.
// On failure (77, 78, 80, or DCMTK's condition of the put) the element is not
// written; (0008,0005) and the other values are unchanged unless the failure
// came after they were updated.
OFCondition putAndInsertWString(DcmItem& item, const DcmTag& tag, const wchar_t* value,
                                bool replaceOld = true);

// Reads the value of tagKey in item (searchIntoSub: also in its sequences,
// depth-first) decoded from the character set of the item that holds the
// element. An absent element gives DCMTK's EC_TagNotFound, an element
// without a string value DCMTK's condition of getString; value is then left
// as it is. An empty element gives EC_Normal and an empty value. Decoding
// failures give 77, 78 or 79 and leave value as it is.
OFCondition findAndGetWString(DcmItem& item, const DcmTagKey& tagKey, std::wstring& value,
                              bool searchIntoSub = false);

// As above, into a C buffer of wide characters with its terminator:
//   - value not null: a buffer of the caller's whose capacity in characters
//     is *length, or, when length is null, the length of the text it holds
//     (wcslen); a capacity below the text length plus one gives 83 "Buffer
//     too small";
//   - value null: a buffer of text length plus one characters is allocated
//     with malloc and handed to the caller, who releases it with free();
//     when allocation fails the result is 81.
// On success the capacity (given or allocated) is stored through length
// when it is not null. An absent or empty value, and every failure, leave
// value and *length untouched.
OFCondition findAndGetWString(DcmItem& item, const DcmTagKey& tagKey, wchar_t*& value,
                              size_t* length, bool searchIntoSub = false);

// Adds the character set of entry to item's character set
// (DcmCharacterSetList::add with replacing) and writes the result to the
// item's (0008,0005):
//   - a refused entry returns 85 "Specific character set not allowed";
//   - when the result is the default repertoire alone nothing is written;
//   - when entry replaced the character set (a different single-byte set,
//     or "ISO_IR 192"), the text values of the item and of its sequence items
//     without a (0008,0005) of their own are converted first: all decoded
//     with the old character set, then all encoded with the new one, which
//     may extend it; when any value needs UTF-8, every value is written in
//     UTF-8 and (0008,0005) becomes "ISO_IR 192". A failure (77, 78, 79)
//     leaves every value and (0008,0005) unchanged;
//   - a failure to write (0008,0005) returns 82.
// The C-FIND responses call this with a calling entity's character set
// before they fill in any value.
OFCondition setSpecificCharacterSet(DcmItem& item, const DcmCharacterSetEntry& entry);

// Gives item the character sets of characterSets as they stand, in their
// order (a calling entity's configured value of several sets, such as
// "ISO 2022 IR 100\ISO 2022 IR 126"), rather than joining them to the
// item's own:
//   - when they differ from the item's, the text values of the item and of
//     its sequence items without a (0008,0005) of their own are converted
//     into them first, as above (a value may extend them, or switch
//     everything to "ISO_IR 192"); a failure (77, 78, 79) leaves every value
//     and (0008,0005) unchanged;
//   - (0008,0005) is then written into the item, unless both the item's and
//     the new character set are the default repertoire; a failure to write
//     it returns 82.
OFCondition setSpecificCharacterSet(DcmItem& item, const DcmCharacterSetList& characterSets);

}  // namespace dcmtools
