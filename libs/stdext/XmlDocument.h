#pragma once

namespace tinyxml2 {
class XMLDocument;
}

namespace stdext {

// Makes a parsed document safe to read from several threads at once.
//
// tinyxml2 decodes names, attribute values and texts (entities, line ends)
// in place on their first access, so the first reader of each string writes
// into the document. This walks every node once, on the calling thread, and
// reads each element name, attribute name and value, text, CDATA section,
// comment, declaration and unknown node, so that every later read only reads.
// Call it after a successful parse and before the document is shared; the
// document must not be changed afterwards. Iterative: any depth.
void resolveXmlDocument(const tinyxml2::XMLDocument& document);

}  // namespace stdext
