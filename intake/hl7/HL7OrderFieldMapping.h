#pragma once

#include "database/WorklistJob.h"
#include "intake/hl7/HL7FieldReference.h"
#include "intake/hl7/HL7OrderContext.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class HL7Message;
class HL7Segment;

namespace tinyxml2 {
class XMLElement;
}

// The field mapping of an HL7 message into a Database::WorklistJob: the
// DCMTag rules of the message type's Mapping in mapping.xml,
//
//   <DCMTag group="0008" element="0050" dictionary="">OBR-2.1|ORC-2.1|ORC-3.1</DCMTag>
//   <DCMTag group="0040" element="0100" sequence="true"> ...rules inside the sequence... </DCMTag>
//
// A rule's text holds field references (see HL7FieldReference.h) separated
// by '|'; the first non-empty value wins, a reference that fails ends the
// search. "ORC" and "OBR" name the segments of the order being handled (the
// ORC at the order's position and the segment after it); other segments are
// the first of their name, so all orders of a message share PID, PV1 and MSH.
// Every value is converted by its tag (names, start date and time, accession
// number) or through the rule's dictionary, then falls back to the rule's
// default, and is put into the job, also when empty.
//
// Besides the job it remembers the accession number it gave the last order,
// for that order's bookkeeping (HL7OrderBookkeeping), so that the order's row
// and its job always agree.
//
// Threads: the thread of the message's processor only.
class HL7OrderFieldMapping {
public:
    // context must outlive the mapping.
    explicit HL7OrderFieldMapping(HL7OrderContext& context);

    // Builds the job of the order whose ORC stands at orcPosition in the
    // message's segment list (an ADT^A08 passes 0: "ORC" then names the first
    // segment and "OBR" the second) by the rules of the Mapping's first Data
    // element. nullopt when there is no Mapping, no Data or no segment at the
    // position. The accession number of an earlier order is forgotten first.
    std::optional<Database::WorklistJob> buildJob(const HL7Message& message, std::size_t orcPosition);

    // Evaluates the DCMTag children of parent (the Data element or a sequence
    // rule) into the job under construction, with sequence as their enclosing
    // sequence tag ((FFFF,FFFF) for none). Does nothing while no job is under
    // construction. Stops at a plain rule with text but without group or
    // element, and at a sequence rule without them (warning).
    void mapDcmTags(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence, const HL7Message& message,
                    const HL7OrderSegments& order);

    // The value named by the Trigger of the Mapping's first Actions element,
    // read with the ORC at orcPosition; the whole text is one reference.
    // Empty when any of them is missing or the reference fails.
    std::string getTriggerValue(const HL7Message& message, std::size_t orcPosition) const;

    // The new (true) or prior (false) patient ID of a patient merge, from the
    // DCMTag rules of data: the first reference of each rule with text is read
    // (segments by name); with newPatientId the value of the rule for
    // (0010,0020) (group and element written exactly so) is the answer, else
    // the value of the last rule with text. Empty when a reference gives an
    // empty value.
    std::string getMergePatientId(const tinyxml2::XMLElement* data, const HL7Message& message, bool newPatientId) const;

    // The conversion of a mapped value by its tag:
    //   (0010,0010)                               convertPersonName
    //   (0032,1032) (0008,0090) (0040,1010) (0040,0006)  convertPhysicianName
    //   (0040,0002) (0010,0030)  longer than 8: its first 8 (the date of a
    //                            time stamp)
    //   (0040,0003)  characters 9 to 14 (the hhmmss of a time stamp); empty
    //                when 8 or fewer
    //   (0008,0050)  the value, or a newly drawn accession number when it is
    //                empty; kept in accessionNumber()
    //   any other    translated through the named dictionary, when one is named
    // A start or birth date of 8 characters or fewer is translated like any
    // other.
    // A drawn accession number that worklist.db holds already is drawn again
    // (warning), so a new order never lands on an old one's request.
    std::string convertValue(const DcmTagKey& tag, std::string value, const std::string& dictionary);

    // HL7 XPN (family^given^middle^suffix^prefix) to DICOM PN
    // (family^given^middle^prefix^suffix), always with four '^'. The parts are
    // split at '&' when the value holds one.
    static std::string convertPersonName(const std::string& value);
    // HL7 XCN (id^family^given^...) to DICOM PN: the ID number (up to the
    // first separator) removed, the rest as convertPersonName.
    static std::string convertPhysicianName(const std::string& value);

    // The accession number the mapping gave the last Accession Number
    // (0008,0050) value; empty at construction and when it has been taken.
    const std::string& accessionNumber() const { return accessionNumber_; }
    // The accession number the mapping gave the order of this very ORC, which
    // is then forgotten; empty when it gave that ORC none.
    std::string takeAccessionNumber(const HL7Segment& orc);

private:
    std::string drawAccessionNumber();

    HL7OrderContext& context_;
    std::unique_ptr<Database::WorklistJob> job_;  // under construction, in buildJob only
    const HL7Segment* mappedOrc_ = nullptr;       // the ORC of the job under construction
    std::string accessionNumber_;
    const HL7Segment* accessionNumberOrc_ = nullptr;  // the ORC whose mapping gave accessionNumber_
};
