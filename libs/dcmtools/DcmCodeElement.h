#pragma once

#include <string>

// One character set as a DICOM value designates it: the ISO-IR term that
// CCharsetConversion selects ("ISO_IR 6", "ISO_IR 100", "ISO_IR 87",
// "ISO_IR 192" ...) and the ISO 2022 escape sequence that switches to it
// (ESC $ B for "ISO_IR 87"; empty when the set is used without code
// extensions). Both empty make the empty code element.
//
// A plain value: copyable, compared by value, used by one thread at a time.
class DcmCodeElement {
public:
    // The empty code element.
    DcmCodeElement() = default;
    // A null pointer stands for an empty text.
    DcmCodeElement(const char* term, const char* escapeSequence);

    // Both texts; valid as long as this object is and is not assigned to.
    const char* getTerm() const { return term_.c_str(); }
    const char* getEscapeSequence() const { return escapeSequence_.c_str(); }

    // Term and escape sequence are both empty.
    bool isEmpty() const { return term_.empty() && escapeSequence_.empty(); }

    bool operator==(const DcmCodeElement& other) const = default;

    // Whether the character set of term can express the whole of text: its
    // conversion is not empty, so an empty text gives false. A term that
    // CCharsetConversion does not know raises CCharsetConversionExceptionNoTable.
    static bool canEncode(const char* term, const std::wstring& text);

    // The preferred code element that can express the whole of text: the
    // first of ISO_IR 6, 100, 101, 109, 110, 144, 127, 126, 138, 148, 13, 14
    // and 166 (single-byte, no escape sequence), ISO_IR 87 (ESC $ B),
    // ISO_IR 159 (ESC $ ( D), ISO_IR 149 (ESC $ ) C), ISO_IR 192 and GB18030.
    // Returns false and leaves out empty when none can (the empty text).
    static bool findForText(const std::wstring& text, DcmCodeElement& out);

private:
    std::string term_;
    std::string escapeSequence_;
};
