#pragma once

// Internal to the toolkit: the child-list operations that the model classes
// share. Not part of the toolkit's interface.

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Object.h"
#include "hl7tk/HL7Tokenizer.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl7tk::detail {

// A child list is a vector of owned children in which null is an absent entry.
template <class List>
using ChildOf = typename List::value_type::element_type;

// A deep copy: each child copied by its class's copy constructor, absent
// entries kept absent.
template <class List>
List copyChildren(const List& from) {
    List copy;
    copy.reserve(from.size());
    for (const auto& child : from) copy.push_back(child ? std::make_unique<ChildOf<List>>(*child) : nullptr);
    return copy;
}

// The child at a 1-based position; null for 0, past the end or absent.
template <class List>
ChildOf<List>* childAt(const List& list, unsigned index) {
    if (index == 0 || index > list.size()) return nullptr;
    return list[index - 1].get();
}

// The slot of a 1-based position (index > 0), the list grown with absent
// entries when it is shorter.
template <class List>
typename List::value_type& slotAt(List& list, unsigned index) {
    if (list.size() < index) list.resize(index);
    return list[index - 1];
}

// Stores child (null makes the position absent), destroying the old one.
template <class List>
OFCondition setChild(List& list, unsigned index, typename List::value_type child) {
    if (index == 0) return EC_IllegalParameter;
    slotAt(list, index) = std::move(child);
    return EC_Normal;
}

// Sets a position from a text: a present child is cleared, an absent one made
// with makeChild(); the child then parses the value.
template <class List, class MakeChild>
OFCondition setChildValue(List& list, unsigned index, const std::string& value, MakeChild makeChild) {
    if (index == 0) return EC_IllegalParameter;
    auto& slot = slotAt(list, index);
    if (slot) slot->clear();
    else slot = makeChild();
    return slot->parse(value);
}

// The children's texts joined by separator (between entries only); an absent
// child adds an empty text.
template <class List>
void appendJoined(const List& list, char separator, std::string& out, bool escapeControls) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += separator;
        if (list[i]) list[i]->appendEncoded(out, escapeControls);
    }
}

// The encoded text of the child at a position; empty when there is none.
template <class List>
std::string childText(const List& list, unsigned index) {
    std::string text;
    if (const auto* child = childAt(list, index)) child->appendEncoded(text, false);
    return text;
}

// Appends one child per token of data split at separator; makeChild(token)
// makes the child from its token. An empty data is one empty token.
template <class List, class MakeChild>
void appendParsed(List& list, std::string_view data, char separator, MakeChild makeChild) {
    const std::string_view delimiter(&separator, 1);
    list.reserve(list.size() + HL7Tokenizer::countTokens(data, delimiter));
    HL7Tokenizer tokenizer;
    list.push_back(makeChild(tokenizer.first(data, delimiter)));
    while (std::optional<std::string_view> token = tokenizer.next(delimiter)) {
        list.push_back(makeChild(*token));
    }
}

// appendParsed for children that split their token themselves: each is made
// empty by makeChild() and parses its token.
template <class List, class MakeChild>
void appendParsedChildren(List& list, std::string_view data, char separator, MakeChild makeChild) {
    appendParsed(list, data, separator, [&](std::string_view token) {
        auto child = makeChild();
        child->parse(token);
        return child;
    });
}

// copyFrom of every model class: the class test, then assignment.
template <class T>
OFCondition copyFromSameClass(T& self, const HL7Object& other) {
    if (&other == &self) return EC_Normal;
    const T* same = dynamic_cast<const T*>(&other);
    if (same == nullptr) return HL7EC_IllegalCall;
    self = *same;
    return EC_Normal;
}

}  // namespace hl7tk::detail
