#pragma once

#include "dcmtools/DcmCodeElement.h"

#include <string>

// What one defined term of Specific Character Set (0008,0005) stands for
// (PS3.3 C.12.1.1.2): the code elements it brings and how they are used.
//
//   primary    the set the term names: the G1 set of a single-byte term, the
//              G0 set of "ISO 2022 IR 6", the multi-byte set, or the only set
//              of "ISO_IR 192" and "GB18030"
//   secondary  the G0 set that goes with a G1 set ("ISO_IR 6", or "ISO_IR 14"
//              beside "ISO_IR 13"); empty otherwise
//   multiByte  the primary set has multi-byte characters
//   codeExtensions  the term is an ISO 2022 term ("ISO 2022 IR 100" ...),
//              used with escape sequences
//
// The default entry (empty defined term, primary "ISO_IR 6" without escape
// sequence) stands for an absent or empty (0008,0005). The empty entry has
// every text empty and both flags false.
//
// A plain value: copyable, compared by value (all five fields), used by one
// thread at a time. The lookups below read a constant table: any thread.
class DcmCharacterSetEntry {
public:
    // The empty entry.
    DcmCharacterSetEntry() = default;
    // A null definedTerm stands for the empty text.
    DcmCharacterSetEntry(const char* definedTerm, const DcmCodeElement& primary,
                         const DcmCodeElement& secondary, bool multiByte, bool codeExtensions);

    // Valid as long as this object is and is not assigned to.
    const char* getDefinedTerm() const { return definedTerm_.c_str(); }
    DcmCodeElement getPrimary() const { return primary_; }
    DcmCodeElement getSecondary() const { return secondary_; }
    bool isMultiByte() const { return multiByte_; }
    bool hasCodeExtensions() const { return codeExtensions_; }

    // The escape sequence of the primary code element when its term is term,
    // else of the secondary when its term is term; null otherwise and for a
    // null term. Valid as long as this object is and is not assigned to.
    const char* getEscapeSequence(const char* term) const;

    // element equals the primary or the secondary code element.
    bool containsCodeElement(const DcmCodeElement& element) const;

    bool operator==(const DcmCharacterSetEntry& other) const = default;

    // The entry of a (0008,0005) defined term, compared exactly and
    // case-sensitively; "ISO_IR 14" gives the "ISO_IR 13" entry and the empty
    // text the default entry. Returns false and the empty entry for a term
    // DICOM does not define (and for null).
    static bool fromDefinedTerm(const char* definedTerm, DcmCharacterSetEntry& out);

    // The ISO 2022 counterpart of a term used without code extensions: the
    // empty text gives "ISO 2022 IR 6", "ISO_IR 100" gives "ISO 2022 IR 100"
    // and so on for the single-byte terms. Returns false and the empty entry
    // for anything else (null, ISO 2022 terms, "ISO_IR 14", "ISO_IR 192",
    // "GB18030", unknown texts).
    static bool toCodeExtension(const char* definedTerm, DcmCharacterSetEntry& out);

    // The ISO 2022 entry whose primary or secondary code element has exactly
    // this escape sequence, trying "ISO 2022 IR 6", 100, 101, 109, 110, 144,
    // 127, 126, 138, 148, 13, 166, 87, 159 and 149 in this order, primary
    // before secondary; isPrimary tells which matched. So ESC ( B gives
    // "ISO 2022 IR 6" (primary) and ESC ( J "ISO 2022 IR 13" (secondary).
    // Returns false and the empty entry for null or an unknown sequence;
    // isPrimary is then unchanged.
    static bool fromEscapeSequence(const char* escapeSequence, DcmCharacterSetEntry& out,
                                   bool& isPrimary);

private:
    std::string definedTerm_;
    DcmCodeElement primary_;
    DcmCodeElement secondary_;
    bool multiByte_ = false;
    bool codeExtensions_ = false;
};
