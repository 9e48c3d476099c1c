#pragma once

#include <string>

namespace Database {

// What an attribute's value is, for the statement producers. It matters only
// for columns of type "INTEGER" or "NUMERIC", which take their values bare
// (unquoted) in the SQL text; a TEXT column always gets a quoted literal.
enum class ValueKind {
    // A value as it came in (from an order, a DICOM dataset, a look-up): an
    // INTEGER or NUMERIC column takes it only when it is empty (written as null)
    // or a number (-?[0-9]+(.[0-9]+)?); any other text makes the producer refuse
    // the whole statement, so outside text can never change what the SQL does.
    Plain,
    // SQL the program composed itself, with every outside value inside it
    // written as a quoted literal: the sub-select on a parent's natural key of
    // a ForeignKeyReference, or the job store's own reference to a scheduled
    // procedure step. Written bare into an INTEGER or NUMERIC column, where the
    // database evaluates it. Never mark a value that came from outside.
    SubSelect,
};

// One column: of a table definition (name, type, constraint; value empty), of
// a row under construction or of a statement record (name and value; type and
// constraint empty). All four texts are UTF-8 of any length; an empty value is
// an ordinary value. A plain value type without locks: it belongs to the thread
// that builds it.
struct Attribute {
    Attribute() = default;
    // Takes the four texts in the order of the fields; the value is Plain.
    Attribute(std::string name, std::string type, std::string constraint, std::string value);

    // A statement-record attribute (type and constraint empty) whose value is
    // SQL the program made itself (see ValueKind::SubSelect), e.g.
    // Attribute::subSelect("patient_fk", "(SELECT p_id FROM patients WHERE patient_id = 'P1')").
    static Attribute subSelect(std::string name, std::string sql);

    std::string name;        // column name, e.g. "patient_id"
    std::string type;        // "INTEGER", "TEXT" or "NUMERIC" in a table definition
    std::string constraint;  // e.g. "PRIMARY KEY ASC AUTOINCREMENT"; often empty
    std::string value;       // the column value as text in a row or statement record
    ValueKind kind = ValueKind::Plain;
};

}  // namespace Database
