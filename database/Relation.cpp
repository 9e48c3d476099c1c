/*
 * Implements Attribute's constructors and Relation's list operations; the const findAttribute does
 * the search and the non-const one reuses it.
 */
#include "database/Relation.h"

#include <utility>

namespace Database {

Attribute::Attribute(std::string name, std::string type, std::string constraint, std::string value)
    : name(std::move(name)), type(std::move(type)), constraint(std::move(constraint)), value(std::move(value)) {}

Attribute Attribute::subSelect(std::string name, std::string sql) {
    Attribute attribute(std::move(name), {}, {}, std::move(sql));
    // With kind SubSelect, the statement producers write sql bare into an INTEGER or NUMERIC
    // column instead of refusing it as no number.
    attribute.kind = ValueKind::SubSelect;
    return attribute;
}

Relation::Relation(std::string name) : name(std::move(name)) {}

void Relation::addAttribute(const Attribute& attribute) { attributes_.push_back(attribute); }

Attribute* Relation::findAttribute(const std::string& attributeName) {
    // Here *this is not const, so casting away the const that as_const added is sound.
    return const_cast<Attribute*>(std::as_const(*this).findAttribute(attributeName));
}

const Attribute* Relation::findAttribute(const std::string& attributeName) const {
    if (attributeName.empty()) return nullptr;
    for (const Attribute& attribute : attributes_) {
        if (attribute.name == attributeName) return &attribute;
    }
    return nullptr;
}

void Relation::removeAttribute(const std::string& attributeName) {
    attributes_.remove_if([&](const Attribute& attribute) { return attribute.name == attributeName; });
}

void Relation::clearAttributes() { attributes_.clear(); }

bool Relation::hasAttributes() const { return !attributes_.empty(); }

}  // namespace Database
