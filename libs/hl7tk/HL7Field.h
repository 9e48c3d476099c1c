#pragma once

#include "hl7tk/HL7Object.h"
#include "hl7tk/HL7RepetitionField.h"
#include "hl7tk/detail/HL7ChildList.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// A field of a segment: its repetitions, joined by the repetition separator.
// The order intake reads a field's value as getRepetitionString(1).
class HL7Field final : public HL7Object {
public:
    HL7Field(char componentSeparator, char repetitionSeparator, char escapeCharacter, char subcomponentSeparator);
    HL7Field(const HL7Field& other);
    HL7Field(HL7Field&& other) noexcept = default;
    HL7Field& operator=(const HL7Field& other);
    HL7Field& operator=(HL7Field&& other) noexcept = default;
    ~HL7Field() override;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 97, like HL7RepetitionField
    OFCondition clear() override;
    OFCondition copyFrom(const HL7Object& other) override;

    // Appends one repetition per piece of data split at the repetition
    // separator, each split further at the component and subcomponent
    // separators; EC_Normal.
    OFCondition parse(std::string_view data);

    // out becomes the repetitions' texts joined by the separator; EC_Normal.
    OFCondition encode(std::string& out) const;

    // Stores repetition at index (null: absent), destroying the old one.
    OFCondition setRepetition(unsigned index, std::unique_ptr<HL7RepetitionField> repetition);

    // Sets the repetition at index from a text split at the component and
    // subcomponent separators: a present repetition is cleared, an absent one
    // made; the repetition's parse result is answered.
    OFCondition setRepetitionValue(unsigned index, const std::string& value);

    HL7RepetitionField* getRepetition(unsigned index);
    const HL7RepetitionField* getRepetition(unsigned index) const;

    // The encoded text of the repetition at index; empty for none.
    std::string getRepetitionString(unsigned index) const;

    // Number of positions, absent ones included.
    std::size_t getRepetitionCount() const { return repetitions_.size(); }

    // Appends the encoded text to out (see HL7Subcomponent::appendEncoded).
    void appendEncoded(std::string& out, bool escapeControls) const;

private:
    std::unique_ptr<HL7RepetitionField> makeRepetition() const;
    std::unique_ptr<HL7RepetitionField> parsedRepetition(std::string_view text) const;

    hl7tk::detail::ChildList<HL7RepetitionField> repetitions_;
    char componentSeparator_;
    char subcomponentSeparator_;
    char repetitionSeparator_;
    char escapeCharacter_;
};
