#pragma once

#include "database/Attribute.h"

#include <list>
#include <string>

namespace Database {

// One table: its name and its attributes in the order they were added. Serves
// as a table definition of the schema, as a row under construction and as a
// statement record for the statement producers. A value type: copying copies
// the name and every attribute. No locks: a relation belongs to the thread that
// builds it; the schema's definitions are shared but only read.
//
// Attributes stay at their address while they are in the relation: a pointer
// from findAttribute stays valid until that attribute is removed, the relation
// is cleared or destroyed. Names are compared exactly (byte for byte, case
// sensitive); several attributes may carry the same name.
class Relation {
public:
    using iterator = std::list<Attribute>::iterator;
    using const_iterator = std::list<Attribute>::const_iterator;

    Relation() = default;
    explicit Relation(std::string name);

    // The table name, assigned directly.
    std::string name;

    // Appends a copy at the end; an attribute of the same name may exist.
    void addAttribute(const Attribute& attribute);

    // The first attribute in list order whose name equals the given one; null
    // when none does or when the given name is empty.
    Attribute* findAttribute(const std::string& attributeName);
    const Attribute* findAttribute(const std::string& attributeName) const;

    // Removes every attribute of that name (also of an empty name) and keeps the
    // order of the rest; nothing happens when none matches.
    void removeAttribute(const std::string& attributeName);

    // Removes all attributes and keeps the name, so the record can be refilled.
    void clearAttributes();

    bool hasAttributes() const;

    // The attributes in list order.
    iterator begin() { return attributes_.begin(); }
    iterator end() { return attributes_.end(); }
    const_iterator begin() const { return attributes_.begin(); }
    const_iterator end() const { return attributes_.end(); }

private:
    // A node-based list keeps every attribute at its address while others come
    // and go.
    std::list<Attribute> attributes_;
};

}  // namespace Database
