#pragma once

#include "hl7tk/HL7Object.h"
#include "hl7tk/HL7Subcomponent.h"
#include "hl7tk/detail/HL7ChildList.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// A component: its subcomponents, joined by the subcomponent separator.
class HL7Component final : public HL7Object {
public:
    HL7Component(char escapeCharacter, char subcomponentSeparator);
    HL7Component(const HL7Component& other);
    HL7Component(HL7Component&& other) noexcept = default;
    HL7Component& operator=(const HL7Component& other);
    HL7Component& operator=(HL7Component&& other) noexcept = default;
    ~HL7Component() override;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 95
    OFCondition clear() override;
    OFCondition copyFrom(const HL7Object& other) override;

    // Length in bytes of the encoded text.
    int length() const;

    // Appends one subcomponent per piece of data split at the subcomponent
    // separator (an empty data gives one empty subcomponent); EC_Normal.
    OFCondition parse(std::string_view data);

    // out becomes the subcomponents' values joined by the separator; EC_Normal.
    OFCondition encode(std::string& out) const;

    // Stores subcomponent at index (null: absent), destroying the old one.
    OFCondition setSubcomponent(unsigned index, std::unique_ptr<HL7Subcomponent> subcomponent);

    // Sets the value at index as given, not split: a present subcomponent
    // takes it with setValue, an absent one is made with it.
    OFCondition setSubcomponentValue(unsigned index, const std::string& value);

    HL7Subcomponent* getSubcomponent(unsigned index);
    const HL7Subcomponent* getSubcomponent(unsigned index) const;

    // The value at index; empty for none.
    std::string getSubcomponentString(unsigned index) const;

    // Number of positions, absent ones included.
    std::size_t getSubcomponentCount() const { return subcomponents_.size(); }

    // Appends the encoded text to out (see HL7Subcomponent::appendEncoded).
    void appendEncoded(std::string& out, bool escapeControls) const;

private:
    std::unique_ptr<HL7Subcomponent> parsedSubcomponent(std::string_view text) const;

    hl7tk::detail::ChildList<HL7Subcomponent> subcomponents_;
    char subcomponentSeparator_;
    char escapeCharacter_;
};
