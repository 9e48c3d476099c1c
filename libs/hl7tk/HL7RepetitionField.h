#pragma once

#include "hl7tk/HL7Component.h"
#include "hl7tk/HL7Object.h"
#include "hl7tk/detail/HL7ChildList.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// One repetition of a field: its components, joined by the component
// separator.
class HL7RepetitionField final : public HL7Object {
public:
    HL7RepetitionField(char componentSeparator, char escapeCharacter, char subcomponentSeparator);
    HL7RepetitionField(const HL7RepetitionField& other);
    HL7RepetitionField(HL7RepetitionField&& other) noexcept = default;
    HL7RepetitionField& operator=(const HL7RepetitionField& other);
    HL7RepetitionField& operator=(HL7RepetitionField&& other) noexcept = default;
    ~HL7RepetitionField() override;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 97, like HL7Field
    OFCondition clear() override;
    OFCondition copyFrom(const HL7Object& other) override;

    // Appends one component per piece of data split at the component
    // separator, each split further at the subcomponent separator; EC_Normal.
    OFCondition parse(std::string_view data);

    // out becomes the components' texts joined by the separator; EC_Normal.
    OFCondition encode(std::string& out) const;

    // Stores component at index (null: absent), destroying the old one.
    OFCondition setComponent(unsigned index, std::unique_ptr<HL7Component> component);

    // Sets the component at index from a text split at the subcomponent
    // separator: a present component is cleared, an absent one made; the
    // component's parse result is answered.
    OFCondition setComponentValue(unsigned index, const std::string& value);

    HL7Component* getComponent(unsigned index);
    const HL7Component* getComponent(unsigned index) const;

    // The encoded text of the component at index; empty for none.
    std::string getComponentString(unsigned index) const;

    // Number of positions, absent ones included.
    std::size_t getComponentCount() const { return components_.size(); }

    // Appends the encoded text to out (see HL7Subcomponent::appendEncoded).
    void appendEncoded(std::string& out, bool escapeControls) const;

private:
    std::unique_ptr<HL7Component> makeComponent() const;
    std::unique_ptr<HL7Component> parsedComponent(std::string_view text) const;

    hl7tk::detail::ChildList<HL7Component> components_;
    char componentSeparator_;
    char subcomponentSeparator_;
    char escapeCharacter_;
};
