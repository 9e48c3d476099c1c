/*
 * Holds one field as a list of repetitions and converts it to and from its wire text. The field
 * stores all four of its message's delimiters but splits its own list only at the repetition
 * separator. makeRepetition passes the other three down, so each repetition splits and escapes
 * with the same characters. That holds whether the repetition is made empty or from a piece of
 * text by parsedRepetition. encode builds its text through appendEncoded, which hands the list
 * three separators at once.
 */
#include "hl7tk/HL7Field.h"

#include "hl7tk/detail/HL7ChildList.h"

using namespace hl7tk::detail;

// The list is split at the repetition separator; the other characters are only stored for the
// repetitions this field makes.
HL7Field::HL7Field(char componentSeparator, char repetitionSeparator, char escapeCharacter, char subcomponentSeparator)
    : repetitions_(repetitionSeparator),
      componentSeparator_(componentSeparator),
      subcomponentSeparator_(subcomponentSeparator),
      repetitionSeparator_(repetitionSeparator),
      escapeCharacter_(escapeCharacter) {}

HL7Field::HL7Field(const HL7Field& other)
    : HL7Object(other),
      repetitions_(other.repetitions_),
      componentSeparator_(other.componentSeparator_),
      subcomponentSeparator_(other.subcomponentSeparator_),
      repetitionSeparator_(other.repetitionSeparator_),
      escapeCharacter_(other.escapeCharacter_) {}

HL7Field& HL7Field::operator=(const HL7Field& other) {
    // A deep copy first, so that a failed copy leaves this object as it was.
    if (this != &other) *this = HL7Field(other);
    return *this;
}

HL7Field::~HL7Field() = default;

std::unique_ptr<HL7Object> HL7Field::clone() const {
    return std::make_unique<HL7Field>(*this);
}

int HL7Field::ident() const {
    return 97;
}

OFCondition HL7Field::clear() {
    repetitions_.clear();
    return EC_Normal;
}

OFCondition HL7Field::copyFrom(const HL7Object& other) {
    return copyFromSameClass(*this, other);
}

// HL7RepetitionField takes the component separator, the escape character and the subcomponent
// separator in that order, unlike this class's constructor; since all are char, swapping two still
// compiles.
std::unique_ptr<HL7RepetitionField> HL7Field::makeRepetition() const {
    return std::make_unique<HL7RepetitionField>(componentSeparator_, escapeCharacter_, subcomponentSeparator_);
}

// The factory getRepetition hands to the list: it turns a piece of the field's text into a
// repetition split at the component and subcomponent separators.
std::unique_ptr<HL7RepetitionField> HL7Field::parsedRepetition(std::string_view text) const {
    auto repetition = makeRepetition();
    repetition->parse(text);
    return repetition;
}

OFCondition HL7Field::parse(std::string_view data) {
    repetitions_.append(data);
    return EC_Normal;
}

OFCondition HL7Field::encode(std::string& out) const {
    out.clear();
    appendEncoded(out, false);
    return EC_Normal;
}

OFCondition HL7Field::setRepetition(unsigned index, std::unique_ptr<HL7RepetitionField> repetition) {
    return setChild(repetitions_, index, std::move(repetition));
}

OFCondition HL7Field::setRepetitionValue(unsigned index, const std::string& value) {
    // The lambda supplies an empty repetition with this field's delimiters when the position holds
    // none.
    return setChildValue(repetitions_, index, value, [this] { return makeRepetition(); });
}

HL7RepetitionField* HL7Field::getRepetition(unsigned index) {
    return repetitions_.at(index, [this](std::string_view text) { return parsedRepetition(text); });
}

const HL7RepetitionField* HL7Field::getRepetition(unsigned index) const {
    return repetitions_.at(index, [this](std::string_view text) { return parsedRepetition(text); });
}

std::string HL7Field::getRepetitionString(unsigned index) const {
    return childText(repetitions_, index);
}

void HL7Field::appendEncoded(std::string& out, bool escapeControls) const {
    // keep lists the repetition, component and subcomponent separators. It is a local array, so
    // the view over it is valid only during this call; sizeof gives its three bytes.
    const char keep[] = {repetitionSeparator_, componentSeparator_, subcomponentSeparator_};
    repetitions_.appendEncoded(out, WireForm{escapeControls, escapeCharacter_, std::string_view(keep, sizeof keep)});
}
