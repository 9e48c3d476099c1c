#pragma once

#include <string>

namespace tinyxml2 {
class XMLElement;
}

// Readers of one attribute of a configuration element into a settings field.
//
// The field holds its default before the call; a missing attribute, or one
// whose text cannot be read as the field's type, leaves it untouched and says
// nothing. Attribute names match exactly (case-sensitive). A null element
// reads nothing. The readers only read the element: any thread, as long as
// nobody changes the document meanwhile.
//
// Numbers are read as the C library's "%d" and "%u" read them: leading white
// space and one sign are allowed, reading stops at the first character that
// is not a decimal digit ("12abc" is 12, "0x10" is 0), and at least one digit
// is needed. Unlike tinyxml2's own queries, there is no hexadecimal form.
// "%u" takes a negative number modulo 2^32 ("-1" is 4294967295). A number
// whose digits do not fit the field's type is unreadable.

// value becomes the attribute's text; an empty attribute empties it.
void readXmlAttribute(const tinyxml2::XMLElement* element, const char* name, std::string& value);

// For settings kept as C texts that point at a constant default. When the
// attribute's text differs from value's text, value is pointed at a copy of
// it that lives until the process ends (the copies are never freed, so a
// pointer handed out stays valid); otherwise value keeps pointing where it did.
void readXmlAttribute(const tinyxml2::XMLElement* element, const char* name, const char*& value);

// A character given by its decimal code ("124" is '|'). Only codes 21 to 126
// are taken; any other number, or a text without one, keeps value.
void readXmlCharAttribute(const tinyxml2::XMLElement* element, const char* name, char& value);

// A signed number as "%d" reads it. Returns true when value was set.
bool readXmlIntAttribute(const tinyxml2::XMLElement* element, const char* name, int& value);

// An unsigned number as "%u" reads it. Returns true when value was set.
bool readXmlUnsignedAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned& value);

// A boolean: a decimal number as "%d" reads it (0 is false, anything else
// true) or exactly "true" or "false" in lower case; "TRUE" and "True" are
// unreadable. Returns true when value was set.
bool readXmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool& value);
