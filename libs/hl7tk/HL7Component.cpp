/*
 * Holds one component as a list of subcomponents and converts it to and from its wire text. parse
 * hands raw text to the child list. getSubcomponent gives the list parsedSubcomponent as the way
 * to make a subcomponent from a piece of text. encode and length both build their text through
 * appendEncoded with the escape character and the single subcomponent separator, both fixed at
 * construction and carried over by every copy.
 */
#include "hl7tk/HL7Component.h"

#include "hl7tk/detail/HL7ChildList.h"

using namespace hl7tk::detail;

HL7Component::HL7Component(char escapeCharacter, char subcomponentSeparator)
    : subcomponents_(subcomponentSeparator),
      subcomponentSeparator_(subcomponentSeparator),
      escapeCharacter_(escapeCharacter) {}

HL7Component::HL7Component(const HL7Component& other)
    : HL7Object(other),
      subcomponents_(other.subcomponents_),
      subcomponentSeparator_(other.subcomponentSeparator_),
      escapeCharacter_(other.escapeCharacter_) {}

HL7Component& HL7Component::operator=(const HL7Component& other) {
    // A deep copy first, so that a failed copy leaves this object as it was.
    if (this != &other) *this = HL7Component(other);
    return *this;
}

HL7Component::~HL7Component() = default;

std::unique_ptr<HL7Object> HL7Component::clone() const {
    return std::make_unique<HL7Component>(*this);
}

int HL7Component::ident() const {
    return 95;
}

OFCondition HL7Component::clear() {
    subcomponents_.clear();
    return EC_Normal;
}

OFCondition HL7Component::copyFrom(const HL7Object& other) {
    return copyFromSameClass(*this, other);
}

// Encodes the whole component into a scratch string, with control characters left unescaped, only
// to count its bytes: each call costs a full encode, and the size is cast to int.
int HL7Component::length() const {
    std::string text;
    appendEncoded(text, false);
    return static_cast<int>(text.size());
}

// The piece of text becomes one subcomponent's value as it stands, with this component's escape
// character; it is not split again.
std::unique_ptr<HL7Subcomponent> HL7Component::parsedSubcomponent(std::string_view text) const {
    return std::make_unique<HL7Subcomponent>(std::string(text), escapeCharacter_);
}

OFCondition HL7Component::parse(std::string_view data) {
    subcomponents_.append(data);
    return EC_Normal;
}

OFCondition HL7Component::encode(std::string& out) const {
    out.clear();
    appendEncoded(out, false);
    return EC_Normal;
}

OFCondition HL7Component::setSubcomponent(unsigned index, std::unique_ptr<HL7Subcomponent> subcomponent) {
    return setChild(subcomponents_, index, std::move(subcomponent));
}

OFCondition HL7Component::setSubcomponentValue(unsigned index, const std::string& value) {
    // Positions count from 1; 0 answers EC_IllegalParameter before the list is touched.
    if (index == 0) return EC_IllegalParameter;
    std::unique_ptr<HL7Subcomponent>& slot = subcomponents_.slotForWrite(index);
    // A present subcomponent keeps its object and answers setValue's condition; an empty slot gets
    // a new subcomponent built with the escape character.
    if (slot) return slot->setValue(value);
    slot = std::make_unique<HL7Subcomponent>(value, escapeCharacter_);
    return EC_Normal;
}

HL7Subcomponent* HL7Component::getSubcomponent(unsigned index) {
    return subcomponents_.at(index, [this](std::string_view text) { return parsedSubcomponent(text); });
}

const HL7Subcomponent* HL7Component::getSubcomponent(unsigned index) const {
    return subcomponents_.at(index, [this](std::string_view text) { return parsedSubcomponent(text); });
}

std::string HL7Component::getSubcomponentString(unsigned index) const {
    return childText(subcomponents_, index);
}

void HL7Component::appendEncoded(std::string& out, bool escapeControls) const {
    // The separator view points at the member subcomponentSeparator_, one byte long, and is only
    // used during this call.
    subcomponents_.appendEncoded(
        out, WireForm{escapeControls, escapeCharacter_, std::string_view(&subcomponentSeparator_, 1)});
}
