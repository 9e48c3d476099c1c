/*
 * Picks a character set for a text by trying a fixed, ordered list of code elements and keeping
 * the first whose CCharsetConversion table converts the whole text to a non-empty result. The
 * constructor turns null texts into empty ones, so getters never return null.
 */
#include "dcmtools/DcmCodeElement.h"

#include "dcmtools/CharsetConversion/CharsetConversion.h"
#include "dcmtools/EscapeSequences.h"

namespace {

// In order of preference: the single-byte sets first, UTF-8 last but one.
const DcmCodeElement textCandidates[] = {
    {"ISO_IR 6", nullptr},
    {"ISO_IR 100", nullptr},
    {"ISO_IR 101", nullptr},
    {"ISO_IR 109", nullptr},
    {"ISO_IR 110", nullptr},
    {"ISO_IR 144", nullptr},
    {"ISO_IR 127", nullptr},
    {"ISO_IR 126", nullptr},
    {"ISO_IR 138", nullptr},
    {"ISO_IR 148", nullptr},
    {"ISO_IR 13", nullptr},
    {"ISO_IR 14", nullptr},
    {"ISO_IR 166", nullptr},
    {"ISO_IR 87", dcmtools::esc::isoIr87},
    {"ISO_IR 159", dcmtools::esc::isoIr159},
    {"ISO_IR 149", dcmtools::esc::isoIr149},
    {"ISO_IR 192", nullptr},
    {"GB18030", nullptr},
};

}  // namespace

DcmCodeElement::DcmCodeElement(const char* term, const char* escapeSequence)
    : term_(term != nullptr ? term : ""),
      escapeSequence_(escapeSequence != nullptr ? escapeSequence : "") {}

bool DcmCodeElement::canEncode(const char* term, const std::wstring& text) {
    CCharsetConversion conversion;
    // A null term selects the table for the empty term rather than dereferencing null.
    conversion.selectTable(term != nullptr ? term : "");
    return !conversion.fromUnicode(text).empty();
}

bool DcmCodeElement::findForText(const std::wstring& text, DcmCodeElement& out) {
    out = DcmCodeElement();
    // Order decides the result: for the text L"abc", ISO_IR 6 matches first, although every later
    // set could also hold it.
    for (const DcmCodeElement& candidate : textCandidates) {
        if (canEncode(candidate.getTerm(), text)) {
            out = candidate;
            return true;
        }
    }
    return false;
}
