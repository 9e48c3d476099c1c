/*
 * Holds one repetition of a field as a lazily split list of components. parse only copies the text
 * into the ChildList, and a component object is made from its piece the first time getComponent
 * asks for that position. Setters go through the shared setChild and setChildValue helpers, which
 * grow the list with absent entries. Encoding joins the components with the component separator.
 */
#include "hl7tk/HL7RepetitionField.h"

#include "hl7tk/detail/HL7ChildList.h"

using namespace hl7tk::detail;

// The component separator splits this list. Components get only the escape character and the
// subcomponent separator, since they split no further.
HL7RepetitionField::HL7RepetitionField(char componentSeparator, char escapeCharacter, char subcomponentSeparator)
    : components_(componentSeparator),
      componentSeparator_(componentSeparator),
      subcomponentSeparator_(subcomponentSeparator),
      escapeCharacter_(escapeCharacter) {}

HL7RepetitionField::HL7RepetitionField(const HL7RepetitionField& other)
    : HL7Object(other),
      components_(other.components_),
      componentSeparator_(other.componentSeparator_),
      subcomponentSeparator_(other.subcomponentSeparator_),
      escapeCharacter_(other.escapeCharacter_) {}

// The temporary is then moved in through the noexcept move assignment.
HL7RepetitionField& HL7RepetitionField::operator=(const HL7RepetitionField& other) {
    // A deep copy first, so that a failed copy leaves this object as it was.
    if (this != &other) *this = HL7RepetitionField(other);
    return *this;
}

HL7RepetitionField::~HL7RepetitionField() = default;

std::unique_ptr<HL7Object> HL7RepetitionField::clone() const {
    return std::make_unique<HL7RepetitionField>(*this);
}

int HL7RepetitionField::ident() const {
    return 97;
}

OFCondition HL7RepetitionField::clear() {
    components_.clear();
    return EC_Normal;
}

OFCondition HL7RepetitionField::copyFrom(const HL7Object& other) {
    return copyFromSameClass(*this, other);
}

std::unique_ptr<HL7Component> HL7RepetitionField::makeComponent() const {
    return std::make_unique<HL7Component>(escapeCharacter_, subcomponentSeparator_);
}

// The component's parse result is dropped, because the getters answer only the pointer.
std::unique_ptr<HL7Component> HL7RepetitionField::parsedComponent(std::string_view text) const {
    auto component = makeComponent();
    component->parse(text);
    return component;
}

// No component is made here; splitting and making happen on first access, so a malformed piece
// shows only when it is asked for.
OFCondition HL7RepetitionField::parse(std::string_view data) {
    components_.append(data);
    return EC_Normal;
}

// out is cleared first, and control bytes stay raw here.
OFCondition HL7RepetitionField::encode(std::string& out) const {
    out.clear();
    appendEncoded(out, false);
    return EC_Normal;
}

OFCondition HL7RepetitionField::setComponent(unsigned index, std::unique_ptr<HL7Component> component) {
    return setChild(components_, index, std::move(component));
}

OFCondition HL7RepetitionField::setComponentValue(unsigned index, const std::string& value) {
    return setChildValue(components_, index, value, [this] { return makeComponent(); });
}

// Even the const overload may make the component, because ChildList::at works on mutable state.
HL7Component* HL7RepetitionField::getComponent(unsigned index) {
    return components_.at(index, [this](std::string_view text) { return parsedComponent(text); });
}

const HL7Component* HL7RepetitionField::getComponent(unsigned index) const {
    return components_.at(index, [this](std::string_view text) { return parsedComponent(text); });
}

// Reads the stored piece or encodes a made component, without making one, so reading texts builds
// no objects.
std::string HL7RepetitionField::getComponentString(unsigned index) const {
    return childText(components_, index);
}

void HL7RepetitionField::appendEncoded(std::string& out, bool escapeControls) const {
    // Keeping the separators matters only if a separator is itself CR, LF, 0x0B or 0x1C: it then
    // stays raw and still splits the text, while the same byte inside a value is escaped.
    const char keep[] = {componentSeparator_, subcomponentSeparator_};
    components_.appendEncoded(out, WireForm{escapeControls, escapeCharacter_, std::string_view(keep, sizeof keep)});
}
