/*
 * Walks a parsed tinyxml2 document in pre-order and touches every string once, so that later
 * readers find them already decoded. Value() gives an element's name and the text of every other
 * node; attribute names and values are read separately.
 */
#include "stdext/XmlDocument.h"

#include <tinyxml2.h>

namespace stdext {

namespace {

void resolveNode(const tinyxml2::XMLNode& node) {
    static_cast<void>(node.Value());
    if (const tinyxml2::XMLElement* element = node.ToElement()) {
        for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            static_cast<void>(attribute->Name());
            static_cast<void>(attribute->Value());
        }
    }
}

}  // namespace

void resolveXmlDocument(const tinyxml2::XMLDocument& document) {
    // Depth first, without recursion: a deeply nested file cannot exhaust the stack.
    const tinyxml2::XMLNode* node = document.FirstChild();
    while (node != nullptr) {
        resolveNode(*node);
        if (const tinyxml2::XMLNode* child = node->FirstChild()) {
            node = child;
            continue;
        }
        // Climbs to the first ancestor that has a next sibling; reaching the document ends the
        // walk.
        while (node != nullptr && node->NextSibling() == nullptr) {
            node = node->Parent();
            if (node != nullptr && node->ToDocument() != nullptr) node = nullptr;
        }
        if (node != nullptr) node = node->NextSibling();
    }
}

}  // namespace stdext
