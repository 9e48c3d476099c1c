/*
 * Maps each Specific Character Set defined term to its DcmCharacterSetEntry through the constant
 * table entryRows. Every lookup walks that table from the top, and toEntry turns the matching row
 * into an entry value. The three static lookups first reset out to the empty entry, so any false
 * return leaves out empty. They keep no state between calls.
 */
#include "dcmtools/DcmCharacterSetEntry.h"

#include "dcmtools/EscapeSequences.h"

#include <cstring>

namespace {

namespace esc = dcmtools::esc;

// One table row: the defined term plus the term and escape sequence of the primary and secondary
// code elements, where null means the code element has no such text.
struct EntryRow {
    const char* definedTerm;
    const char* primaryTerm;
    const char* primaryEscape;
    const char* secondaryTerm;
    const char* secondaryEscape;
    bool multiByte;
    bool codeExtensions;
};

// The defined terms of (0008,0005), PS3.3 C.12.1.1.2; the first row is the
// default entry. Lookups walk the rows in this order.
constexpr EntryRow entryRows[] = {
    {"", "ISO_IR 6", nullptr, nullptr, nullptr, false, false},
    {"ISO_IR 100", "ISO_IR 100", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 101", "ISO_IR 101", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 109", "ISO_IR 109", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 110", "ISO_IR 110", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 144", "ISO_IR 144", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 127", "ISO_IR 127", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 126", "ISO_IR 126", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 138", "ISO_IR 138", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 148", "ISO_IR 148", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO_IR 13", "ISO_IR 13", nullptr, "ISO_IR 14", nullptr, false, false},
    {"ISO_IR 166", "ISO_IR 166", nullptr, "ISO_IR 6", nullptr, false, false},
    {"ISO 2022 IR 6", "ISO_IR 6", esc::isoIr6, nullptr, nullptr, false, true},
    {"ISO 2022 IR 100", "ISO_IR 100", esc::isoIr100, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 101", "ISO_IR 101", esc::isoIr101, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 109", "ISO_IR 109", esc::isoIr109, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 110", "ISO_IR 110", esc::isoIr110, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 144", "ISO_IR 144", esc::isoIr144, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 127", "ISO_IR 127", esc::isoIr127, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 126", "ISO_IR 126", esc::isoIr126, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 138", "ISO_IR 138", esc::isoIr138, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 148", "ISO_IR 148", esc::isoIr148, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 13", "ISO_IR 13", esc::isoIr13, "ISO_IR 14", esc::isoIr14, false, true},
    {"ISO 2022 IR 166", "ISO_IR 166", esc::isoIr166, "ISO_IR 6", esc::isoIr6, false, true},
    {"ISO 2022 IR 87", "ISO_IR 87", esc::isoIr87, nullptr, nullptr, true, true},
    {"ISO 2022 IR 159", "ISO_IR 159", esc::isoIr159, nullptr, nullptr, true, true},
    {"ISO 2022 IR 149", "ISO_IR 149", esc::isoIr149, nullptr, nullptr, true, true},
    {"ISO_IR 192", "ISO_IR 192", nullptr, nullptr, nullptr, true, false},
    {"GB18030", "GB18030", nullptr, nullptr, nullptr, true, false},
};

// "ISO_IR 14" is no entry of its own: it names the G0 half of "ISO_IR 13".
constexpr const char* isoIr13Term = "ISO_IR 13";
// Occurs only as the secondary term of the "ISO_IR 13" rows, so findRow alone would never match
// it.
constexpr const char* isoIr14Term = "ISO_IR 14";

// Both code elements are built even when their texts are null, so an entry without a secondary
// still holds an empty DcmCodeElement.
DcmCharacterSetEntry toEntry(const EntryRow& row) {
    return DcmCharacterSetEntry(row.definedTerm,
                                DcmCodeElement(row.primaryTerm, row.primaryEscape),
                                DcmCodeElement(row.secondaryTerm, row.secondaryEscape),
                                row.multiByte, row.codeExtensions);
}

// Null never equals anything, not even another null, so a row's missing secondary term or escape
// never matches a query.
bool equals(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Returns the first matching row in table order; the empty text matches the default row, whose
// definedTerm is "" and not null.
const EntryRow* findRow(const char* definedTerm) {
    for (const EntryRow& row : entryRows) {
        if (equals(row.definedTerm, definedTerm)) return &row;
    }
    return nullptr;
}

}  // namespace

// A null pointer is turned into "" because a std::string cannot be built from a null pointer.
DcmCharacterSetEntry::DcmCharacterSetEntry(const char* definedTerm, const DcmCodeElement& primary,
                                           const DcmCodeElement& secondary, bool multiByte,
                                           bool codeExtensions)
    : definedTerm_(definedTerm != nullptr ? definedTerm : ""),
      primary_(primary),
      secondary_(secondary),
      multiByte_(multiByte),
      codeExtensions_(codeExtensions) {}

const char* DcmCharacterSetEntry::getEscapeSequence(const char* term) const {
    if (term == nullptr) return nullptr;
    if (equals(primary_.getTerm(), term)) return primary_.getEscapeSequence();
    if (equals(secondary_.getTerm(), term)) return secondary_.getEscapeSequence();
    return nullptr;
}

bool DcmCharacterSetEntry::containsCodeElement(const DcmCodeElement& element) const {
    return element == primary_ || element == secondary_;
}

bool DcmCharacterSetEntry::fromDefinedTerm(const char* definedTerm, DcmCharacterSetEntry& out) {
    out = DcmCharacterSetEntry();
    // Redirects "ISO_IR 14" before the search, since no row has it as its defined term.
    const EntryRow* row = findRow(equals(definedTerm, isoIr14Term) ? isoIr13Term : definedTerm);
    if (row == nullptr) return false;
    out = toEntry(*row);
    return true;
}

bool DcmCharacterSetEntry::toCodeExtension(const char* definedTerm, DcmCharacterSetEntry& out) {
    out = DcmCharacterSetEntry();
    const EntryRow* plain = findRow(definedTerm);
    // Fails for unknown terms, including "ISO_IR 14", and for terms that already use code
    // extensions.
    if (plain == nullptr || plain->codeExtensions) return false;
    for (const EntryRow& row : entryRows) {
        // Takes the first ISO 2022 row with the same primary set. For example, the empty text's
        // primary "ISO_IR 6" finds "ISO 2022 IR 6", while "ISO_IR 192" finds none and returns
        // false.
        if (row.codeExtensions && equals(row.primaryTerm, plain->primaryTerm)) {
            out = toEntry(row);
            return true;
        }
    }
    return false;
}

bool DcmCharacterSetEntry::fromEscapeSequence(const char* escapeSequence,
                                              DcmCharacterSetEntry& out, bool& isPrimary) {
    out = DcmCharacterSetEntry();
    if (escapeSequence == nullptr) return false;
    for (const EntryRow& row : entryRows) {
        // Only ISO 2022 rows carry escape sequences; the other rows are skipped without being
        // compared.
        if (!row.codeExtensions) continue;
        // The primary escape of a row is tried before its secondary. Because "ISO 2022 IR 6" comes
        // first among the ISO 2022 rows, its escape is reported as primary there, before any later
        // row that has it as secondary.
        for (bool primary : {true, false}) {
            if (equals(primary ? row.primaryEscape : row.secondaryEscape, escapeSequence)) {
                out = toEntry(row);
                // isPrimary is written only on a match, so a caller reading it after a false
                // return sees its own earlier value.
                isPrimary = primary;
                return true;
            }
        }
    }
    return false;
}
