#pragma once

#include "hl7tk/HL7Field.h"
#include "hl7tk/HL7Object.h"
#include "hl7tk/detail/HL7ChildList.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// A segment: its name and its fields, position 1 first.
//
// A segment named exactly "MSH" starts with two empty placeholder fields at
// positions 1 and 2, standing for MSH-1 (field separator) and MSH-2 (encoding
// characters), so that position n is MSH-n as the HL7 standard counts: MSH-9
// is position 9, MSH-10 position 10. The placeholders stay empty and cannot be
// set; the encoder writes the separators in their place.
class HL7Segment final : public HL7Object {
public:
    // The separators in this order, which is not the order of MSH-2. No
    // fields, but for the placeholders of "MSH". The name is not checked.
    HL7Segment(const std::string& name, char fieldSeparator, char componentSeparator, char repetitionSeparator,
               char escapeCharacter, char subcomponentSeparator);
    HL7Segment(const HL7Segment& other);
    HL7Segment(HL7Segment&& other) noexcept = default;
    HL7Segment& operator=(const HL7Segment& other);
    HL7Segment& operator=(HL7Segment&& other) noexcept = default;
    ~HL7Segment() override;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 98
    // Removes every field, on an MSH segment the placeholders as well.
    OFCondition clear() override;
    // Takes name, separators and fields of another segment.
    OFCondition copyFrom(const HL7Object& other) override;

    const std::string& getName() const { return name_; }

    // Appends the fields of a segment line's text after its name and field
    // separator (on an MSH segment: after MSH-2), each split further at the
    // repetition, component and subcomponent separators. An empty data gives
    // one empty field. A field separator at the end of data ends the last
    // field and starts no new one, as the encoder writes it: a segment
    // encoded and parsed again has the same fields. EC_Normal.
    OFCondition parse(std::string_view data);

    // out becomes the segment's text without its name and the separator
    // after it: on an MSH segment first the encoding characters (component,
    // repetition, escape, subcomponent) and the field separator; then every
    // field from the first real position on, each followed by the field
    // separator (an absent field is empty). EC_Normal.
    OFCondition encode(std::string& out) const;

    // Stores field at index (null: absent), destroying the old one; the list
    // grows to index. index 0: EC_IllegalParameter. On an MSH segment index 1
    // or 2 changes nothing and answers EC_Normal (field is destroyed).
    OFCondition setField(unsigned index, std::unique_ptr<HL7Field> field);

    // Sets the field at index from a text split at the repetition, component
    // and subcomponent separators: a present field is cleared, an absent one
    // made with this segment's separators; the field's parse result is
    // answered. index 0: EC_IllegalParameter; MSH index 1 or 2: ignored,
    // EC_Normal.
    OFCondition setFieldValue(unsigned index, const std::string& value);

    HL7Field* getField(unsigned index);
    const HL7Field* getField(unsigned index) const;

    // The encoded text of the field at index (with its repetition, component
    // and subcomponent separators); empty for none, and for MSH-1 and MSH-2.
    std::string getFieldString(unsigned index) const;

    // Number of positions, absent ones and the MSH placeholders included.
    std::size_t getFieldCount() const { return fields_.size(); }

    // Appends the text of encode to out (see HL7Subcomponent::appendEncoded).
    void appendEncoded(std::string& out, bool escapeControls) const;

private:
    bool isHeader() const;
    std::unique_ptr<HL7Field> makeField() const;
    std::unique_ptr<HL7Field> parsedField(std::string_view text) const;

    hl7tk::detail::ChildList<HL7Field> fields_;
    std::string name_;
    char fieldSeparator_;
    char componentSeparator_;
    char subcomponentSeparator_;
    char repetitionSeparator_;
    char escapeCharacter_;
};
