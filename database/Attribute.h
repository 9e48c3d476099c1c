#pragma once

#include <string>

namespace Database {

// One column: of a table definition (name, type, constraint; value empty), of
// a row under construction or of a statement record (name and value; type and
// constraint empty). All four fields are UTF-8 text of any length; an empty
// value is an ordinary value. A plain value type without locks: it belongs to
// the thread that builds it.
struct Attribute {
    Attribute() = default;
    // Takes the four texts in the order of the fields.
    Attribute(std::string name, std::string type, std::string constraint, std::string value);

    std::string name;        // column name, e.g. "patient_id"
    std::string type;        // "INTEGER", "TEXT" or "NUMERIC" in a table definition
    std::string constraint;  // e.g. "PRIMARY KEY ASC AUTOINCREMENT"; often empty
    std::string value;       // the column value as text in a row or statement record
};

}  // namespace Database
