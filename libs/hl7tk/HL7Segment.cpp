/*
 * Holds one segment's name, separators and fields as a lazily split list; a field object is made
 * from its piece on the first getField for that position. A segment named "MSH" starts with two
 * empty placeholder slots, so that positions match MSH-n. The setters refuse to touch those slots,
 * and encoding writes the encoding characters and field separator in their place and then skips
 * them. Encoding ends every field with the field separator, and parse strips one trailing
 * separator, so a segment survives a round trip.
 */
#include "hl7tk/HL7Segment.h"

#include "hl7tk/detail/HL7ChildList.h"

using namespace hl7tk::detail;

namespace {

// MSH-1 and MSH-2: positions held by placeholders on a header segment.
constexpr unsigned headerPlaceholders = 2;

}  // namespace

HL7Segment::HL7Segment(const std::string& name, char fieldSeparator, char componentSeparator, char repetitionSeparator,
                       char escapeCharacter, char subcomponentSeparator)
    : fields_(fieldSeparator),
      name_(name),
      fieldSeparator_(fieldSeparator),
      componentSeparator_(componentSeparator),
      subcomponentSeparator_(subcomponentSeparator),
      repetitionSeparator_(repetitionSeparator),
      escapeCharacter_(escapeCharacter) {
    // The placeholders are pushed before any parse, so parsing MSH data appends from position 3
    // on.
    if (isHeader()) {
        for (unsigned i = 0; i < headerPlaceholders; ++i) fields_.push_back(makeField());
    }
}

HL7Segment::HL7Segment(const HL7Segment& other)
    : HL7Object(other),
      fields_(other.fields_),
      name_(other.name_),
      fieldSeparator_(other.fieldSeparator_),
      componentSeparator_(other.componentSeparator_),
      subcomponentSeparator_(other.subcomponentSeparator_),
      repetitionSeparator_(other.repetitionSeparator_),
      escapeCharacter_(other.escapeCharacter_) {}

HL7Segment& HL7Segment::operator=(const HL7Segment& other) {
    // A deep copy first, so that a failed copy leaves this object as it was.
    if (this != &other) *this = HL7Segment(other);
    return *this;
}

HL7Segment::~HL7Segment() = default;

std::unique_ptr<HL7Object> HL7Segment::clone() const {
    return std::make_unique<HL7Segment>(*this);
}

int HL7Segment::ident() const {
    return 98;
}

OFCondition HL7Segment::clear() {
    fields_.clear();
    return EC_Normal;
}

OFCondition HL7Segment::copyFrom(const HL7Object& other) {
    return copyFromSameClass(*this, other);
}

// The match is exact and case-sensitive: a segment named "msh" gets no placeholders.
bool HL7Segment::isHeader() const {
    return name_ == "MSH";
}

std::unique_ptr<HL7Field> HL7Segment::makeField() const {
    return std::make_unique<HL7Field>(componentSeparator_, repetitionSeparator_, escapeCharacter_,
                                      subcomponentSeparator_);
}

std::unique_ptr<HL7Field> HL7Segment::parsedField(std::string_view text) const {
    auto field = makeField();
    field->parse(text);
    return field;
}

OFCondition HL7Segment::parse(std::string_view data) {
    // Only one separator is stripped. For example, "A|B|" becomes "A|B", which is two fields and
    // encodes back to "A|B|". "A||" keeps an empty second field.
    if (!data.empty() && data.back() == fieldSeparator_) data.remove_suffix(1);
    fields_.append(data);
    return EC_Normal;
}

OFCondition HL7Segment::encode(std::string& out) const {
    out.clear();
    appendEncoded(out, false);
    return EC_Normal;
}

OFCondition HL7Segment::setField(unsigned index, std::unique_ptr<HL7Field> field) {
    if (index == 0) return EC_IllegalParameter;
    // The check comes before setChild, so positions 1 and 2 stay placeholders; the refused field
    // is destroyed with the argument.
    if (isHeader() && index <= headerPlaceholders) return EC_Normal;
    return setChild(fields_, index, std::move(field));
}

OFCondition HL7Segment::setFieldValue(unsigned index, const std::string& value) {
    if (index == 0) return EC_IllegalParameter;
    if (isHeader() && index <= headerPlaceholders) return EC_Normal;
    return setChildValue(fields_, index, value, [this] { return makeField(); });
}

HL7Field* HL7Segment::getField(unsigned index) {
    return fields_.at(index, [this](std::string_view text) { return parsedField(text); });
}

const HL7Field* HL7Segment::getField(unsigned index) const {
    return fields_.at(index, [this](std::string_view text) { return parsedField(text); });
}

std::string HL7Segment::getFieldString(unsigned index) const {
    return childText(fields_, index);
}

// On MSH the four encoding characters go first, in MSH-2 order, followed by the field separator.
// With the usual separators the text starts "^~\&|".
void HL7Segment::appendEncoded(std::string& out, bool escapeControls) const {
    std::size_t first = 0;
    if (isHeader()) {
        out += componentSeparator_;
        out += repetitionSeparator_;
        out += escapeCharacter_;
        out += subcomponentSeparator_;
        out += fieldSeparator_;
        // Skipping slots 0 and 1 avoids two extra separators from the empty placeholders. A
        // nonzero first also makes the list split into slots.
        first = headerPlaceholders;
    }
    // All four separators stay raw; only control bytes that are none of them are hex-escaped.
    const char keep[] = {fieldSeparator_, repetitionSeparator_, componentSeparator_, subcomponentSeparator_};
    fields_.appendEncoded(out, WireForm{escapeControls, escapeCharacter_, std::string_view(keep, sizeof keep)}, first,
                          true);
}
