#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>

// The common base of the HL7 v2 object model.
//
// A message is a tree: an HL7Message owns its HL7Segments, a segment its
// HL7Fields, a field its HL7RepetitionFields, a repetition its HL7Components,
// a component its HL7Subcomponents, and a subcomponent holds one text value.
//
// Rules shared by the six classes:
// - Positions are 1-based. A getter given position 0, a position past the end
//   or an absent entry answers a null pointer or an empty text. A setter given
//   position 0 answers EC_IllegalParameter; a setter given a position past the
//   end first grows the list with absent (null) entries up to it.
// - Absent children are null entries of the child lists; copies keep them and
//   the encoder writes them as empty elements. A parsed element always has at
//   least one child down to the subcomponent.
// - Each object owns its children; copies and assignments are deep, moves
//   leave the source without children. Setters take children by unique_ptr.
//   A pointer from a getter stays valid until its parent is cleared, assigned
//   or destroyed, or the position is set again.
// - Values are raw text: no HL7 escape sequence is decoded; separators inside
//   a value are written as they are. Only HL7Message::encode (the wire form)
//   writes CR, LF, 0x0B and 0x1C inside a value as hex escapes (\X0D\ ...).
// - The model has no locks: one thread uses a message at a time; messages
//   pass between threads as copies.
class HL7Object {
public:
    virtual ~HL7Object() = default;

    // A deep copy of the object, of its own class, owned by the caller.
    virtual std::unique_ptr<HL7Object> clone() const = 0;

    // The class code: HL7Message 99, HL7Segment 98, HL7Field and
    // HL7RepetitionField 97, HL7Component 95, HL7Subcomponent 94.
    virtual int ident() const = 0;

    // Destroys every child (a subcomponent empties its value instead);
    // separators, names and codes stay. Answers EC_Normal.
    virtual OFCondition clear() = 0;

    // Makes this object a deep copy of other (separators, name, value or
    // codes, children). other being this object: nothing happens,
    // EC_Normal. other of another class (an HL7Field is not an
    // HL7RepetitionField although both answer 97): HL7EC_IllegalCall and
    // nothing changes.
    virtual OFCondition copyFrom(const HL7Object& other) = 0;

    // The object's status: EC_Normal, from construction on. No operation
    // stores another (results are answered, not kept), so the status takes
    // no room in the objects, of which a message can have millions.
    const OFCondition& getStatus() const;

protected:
    HL7Object() = default;
    HL7Object(const HL7Object&) = default;
    HL7Object(HL7Object&&) = default;
    HL7Object& operator=(const HL7Object&) = default;
    HL7Object& operator=(HL7Object&&) = default;
};
