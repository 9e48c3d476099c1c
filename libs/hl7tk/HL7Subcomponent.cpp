/*
 * Keeps a single raw text value and its escape character. encode copies the value as it is.
 * appendEncoded hands it to appendWireText with no separators to keep, so every control byte that
 * breaks the wire is hex-escaped when asked.
 */
#include "hl7tk/HL7Subcomponent.h"

#include "hl7tk/detail/HL7ChildList.h"

HL7Subcomponent::HL7Subcomponent(const std::string& value, char escapeCharacter)
    : value_(value), escapeCharacter_(escapeCharacter) {}

std::unique_ptr<HL7Object> HL7Subcomponent::clone() const {
    return std::make_unique<HL7Subcomponent>(*this);
}

int HL7Subcomponent::ident() const {
    return 94;
}

OFCondition HL7Subcomponent::clear() {
    value_.clear();
    return EC_Normal;
}

OFCondition HL7Subcomponent::copyFrom(const HL7Object& other) {
    return hl7tk::detail::copyFromSameClass(*this, other);
}

int HL7Subcomponent::length() const {
    return static_cast<int>(value_.size());
}

OFCondition HL7Subcomponent::encode(std::string& out) const {
    out = value_;
    return EC_Normal;
}

OFCondition HL7Subcomponent::setValue(const std::string& value) {
    value_ = value;
    return EC_Normal;
}

OFCondition HL7Subcomponent::setValue(const char* value) {
    // A null pointer is refused before the assignment, since building a std::string from null is
    // undefined.
    if (value == nullptr) return EC_IllegalParameter;
    value_ = value;
    return EC_Normal;
}

void HL7Subcomponent::appendEncoded(std::string& out, bool escapeControls) const {
    hl7tk::detail::appendWireText(out, value_, hl7tk::detail::WireForm{escapeControls, escapeCharacter_, {}});
}
