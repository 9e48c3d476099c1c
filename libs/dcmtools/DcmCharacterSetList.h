#pragma once

#include "dcmtools/DcmCharacterSetEntry.h"
#include "dcmtools/DcmCodeElement.h"

#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <string_view>
#include <vector>

class DcmItem;

// The character sets in force for one DICOM item: the entries of its Specific
// Character Set (0008,0005) in value order, with the rules by which a further
// character set may join (add). Writers extend the list when a character
// cannot be expressed and write toString() back to (0008,0005); readers look
// up the escape sequences they meet with findCodeElement.
//
// Two flags go with the entries:
//   replaced        add replaced the list's character set by another one, so
//                   values already encoded need converting
//   codeExtensions  the list works with ISO 2022 code extensions (escape
//                   sequences): taken from the first entry added to an empty
//                   list, set when a single-byte list turns into its ISO 2022
//                   form, cleared when "ISO_IR 192" takes over
//
// The list owns its entries and is used by one thread at a time; callers
// make one per operation.
class DcmCharacterSetList {
public:
    // The list of item's own (0008,0005), not searched in sequences. A null
    // item, an empty item, or an absent or empty (0008,0005) give the default
    // entry alone. Otherwise the value is split at backslashes, each part
    // taken without the spaces around it (PS3.5 6.2, CS):
    //   - an empty first part followed by further values adds
    //     "ISO 2022 IR 6";
    //   - any other part that is a defined term adds its entry, and a part
    //     that is none is skipped;
    //   - except the last part (none when the value ends with a backslash),
    //     which adds the default entry when it is no defined term.
    // Each add is add(entry, false); a refused add leaves that entry out. A
    // list that is still empty then (unknown terms before a closing
    // backslash) holds the default entry: a built list is never empty.
    // item is only read, never changed, and not kept.
    explicit DcmCharacterSetList(const DcmItem* item);

    // The list that a (0008,0005) value names, read strictly, as for a
    // configured character set: the value is split at backslashes, each part
    // taken without the spaces around it; with several parts an empty first
    // one is "ISO 2022 IR 6" ("\ISO 2022 IR 87"), and every other part must
    // be a defined term that joins the list by add(entry, false) in value
    // order. One value gives its entry alone ("ISO 2022 IR 87" included), an
    // empty value the default entry. Returns false, out unchanged, when a
    // part is no defined term (an empty one after the first included) or is
    // refused beside the ones before it ("ISO_IR 100\ISO_IR 144").
    static bool fromValue(std::string_view value, DcmCharacterSetList& out);

    // Adds entry E by the first rule that fits:
    //   1. empty list: E is appended; the code-extensions flag becomes E's;
    //   2. an entry equal to E is in the list: nothing changes;
    //   3. the list has code extensions and so has E: E is appended;
    //   4. the list is the default entry alone without code extensions and E
    //      has none: E takes its place (not counted as replaced);
    //   5. one entry, no code extensions, E has none and replace is true: E
    //      takes its place and the replaced flag is set;
    //   6. E's primary is "ISO_IR 192" and replace is true: the list becomes
    //      E alone, replaced set, code extensions cleared (UTF-8 stands alone);
    //   7. one entry without code extensions, E has code extensions, and the
    //      entry has an ISO 2022 counterpart
    //      (DcmCharacterSetEntry::toCodeExtension): the list becomes
    //      [counterpart, E] with code extensions, or [E] when E is that
    //      counterpart (not counted as replaced);
    //   8. otherwise the list is unchanged and the result is
    //      dcmtools::EC_SpecificCharacterSetNotAllowed (dcmdata, code 85,
    //      "Specific character set not allowed").
    // Returns EC_Normal for rules 1 to 7.
    OFCondition add(const DcmCharacterSetEntry& entry, bool replace);

    // The list holds exactly one entry and it is the default entry.
    bool isDefault() const;
    bool isReplaced() const { return replaced_; }
    bool hasCodeExtensions() const { return codeExtensions_; }

    // The (0008,0005) value of the list: null for an empty list; one entry's
    // defined term (empty for the default entry); several entries' defined
    // terms joined by backslashes, with the first value left empty when the
    // first entry is "ISO 2022 IR 6". The text stays valid until the next call
    // or the end of the list.
    const char* toString();

    // The first code element, in list order and primary before secondary,
    // whose escape sequence is exactly escapeSequence (the three or four
    // bytes found in a value). On a match it is copied to out, multiByte is
    // set from its entry, and the result is true; otherwise false and out and
    // multiByte are unchanged.
    bool findCodeElement(const char* escapeSequence, DcmCodeElement& out, bool& multiByte) const;

    // The entries in (0008,0005) value order.
    const std::vector<DcmCharacterSetEntry>& getEntries() const { return entries_; }

    // Plain list operations used by the rules of add; neither touches the flags.
    void append(const DcmCharacterSetEntry& entry);
    void clear();

private:
    std::vector<DcmCharacterSetEntry> entries_;
    std::string text_;
    bool replaced_ = false;
    bool codeExtensions_ = false;
};
