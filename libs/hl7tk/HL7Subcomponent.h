#pragma once

#include "hl7tk/HL7Object.h"

#include <string>

// The leaf of the model: one text value, kept byte for byte as parsed or set.
class HL7Subcomponent final : public HL7Object {
public:
    HL7Subcomponent(const std::string& value, char escapeCharacter);
    HL7Subcomponent(const HL7Subcomponent& other) = default;
    HL7Subcomponent(HL7Subcomponent&& other) noexcept = default;
    HL7Subcomponent& operator=(const HL7Subcomponent& other) = default;
    HL7Subcomponent& operator=(HL7Subcomponent&& other) noexcept = default;
    ~HL7Subcomponent() override = default;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 94
    // Empties the value.
    OFCondition clear() override;
    // Takes value and escape character of another subcomponent.
    OFCondition copyFrom(const HL7Object& other) override;

    // Length of the value in bytes.
    int length() const;

    // out becomes the value; EC_Normal.
    OFCondition encode(std::string& out) const;

    // The value; the reference is valid until the value changes or the
    // subcomponent is destroyed.
    const std::string& getValue() const { return value_; }

    // Replaces the value as given (not split); EC_Normal. A null pointer:
    // EC_IllegalParameter, the value stays.
    OFCondition setValue(const std::string& value);
    OFCondition setValue(const char* value);

    // Appends the value to out; with escapeControls CR, LF, 0x0B and 0x1C are
    // written as the hex escapes \X0D\, \X0A\, \X0B\ and \X1C\ (with this
    // subcomponent's escape character), so that a value cannot end a segment
    // or a lower-layer block on the wire.
    void appendEncoded(std::string& out, bool escapeControls) const;

    char getEscapeCharacter() const { return escapeCharacter_; }

private:
    std::string value_;
    char escapeCharacter_;
};
