#pragma once

#include "database/ResultRow.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstddef>
#include <string>
#include <vector>

class HL7Message;
class MappingConfiguration;

namespace tinyxml2 {
class XMLElement;
}

// The order data of an order status message: the order rows of one performed
// procedure step read from worklist.db (one row per scheduled step it
// performed, with its request, visit and patient), and the values the Data
// rules of the response type's Mapping take from them. The response's n-th
// ORC/OBR group takes its values from the n-th row.
//
// Threads: any; the rows are the object's own, the mapping is only read.
class HL7OrderStatusRows {
public:
    // Reads the rows of the performed procedure step with that SOP Instance
    // UID in one statement, on a data source of its own named
    // serviceRequestId. false (and no rows) when it cannot be read.
    bool load(const std::string& ppsInstanceUid, const std::string& serviceRequestId);

    std::size_t size() const { return rows_.size(); }

    // The value of the rule for tag (inside sequence, (FFFF,FFFF) for none):
    // the stored value of the row of response's last ORC group, converted by
    // its tag or through the rule's dictionary; the rule's default when that
    // is empty.
    std::string ruleValue(const HL7Message& response, const tinyxml2::XMLElement* rule, const DcmTagKey& tag,
                          const DcmTagKey& sequence, const MappingConfiguration& mapping) const;

    // A DICOM person name (family^given^middle^prefix^suffix; '&' instead of
    // '^' is accepted) in HL7 order family^given^middle^suffix^prefix, always
    // with four '^'. Five delimiters mean a leading identifier, which is
    // dropped: "12^Doe^John^Paul^Jr^Dr" gives "Doe^John^Paul^Dr^Jr". Pure.
    static std::string personNameToHL7(std::string value);

private:
    std::string findRowValue(const HL7Message& response, const DcmTagKey& tag, const DcmTagKey& sequence) const;
    // Person and physician names as HL7 names (physicians with an empty
    // identifier in front), any other value through the named dictionary.
    static std::string convertValue(const DcmTagKey& tag, const std::string& value, const std::string& dictionary,
                                    const MappingConfiguration& mapping);

    std::vector<Database::ResultRow> rows_;
};
