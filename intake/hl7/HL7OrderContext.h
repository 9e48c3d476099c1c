#pragma once

#include "database/JobSettings.h"
#include "database/ResultRow.h"
#include "database/wlDatasource.h"
#include "intake/hl7/HL7FieldReference.h"
#include "intake/mapping/MappingConfiguration.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <string>
#include <vector>

class HL7Message;

namespace tinyxml2 {
class XMLElement;
}

// What every part of the handling of one HL7 message shares: the message's
// control ID and type (the first two placeholders of every log text and the
// job ID of every job), the mapping configuration with the message type's
// Mapping, the job settings and the connection to worklist.db.
//
// Threads: one per message, as its processor (see wlHL7OrderProcessor.h).
// The mapping configuration is shared and only read; the data source is
// the processor's (its own or lent to it).
class HL7OrderContext {
public:
    // settings supply the value-check switch and the sources of accession
    // numbers and UIDs of the jobs; mapping and dataSource must outlive the
    // context.
    HL7OrderContext(Database::JobSettings settings, const MappingConfiguration& mapping,
                    Database::wlDatasource& dataSource);

    // The control ID (MSH-10) and the message type (MSH-9 as written, e.g.
    // "ORM^O01") of the first MSH segment, both as encoded text.
    void readMessageHeader(const HL7Message& message);
    const std::string& controlId() const { return controlId_; }
    const std::string& messageType() const { return messageType_; }

    // The ID of the Mapping for the message type: the message type itself,
    // or, when no Mapping has that ID and it has three components or more
    // ("ORM^O01^ORM_O01", usual from HL7 v2.4 on), its first two ("ORM^O01")
    // when a Mapping has those. The message type when neither is found.
    std::string mappingId() const;
    // The Mapping of mappingId(); null when there is none.
    const tinyxml2::XMLElement* findMessageMapping() const;

    const MappingConfiguration& mapping() const { return mapping_; }
    const Database::JobSettings& settings() const { return settings_; }
    Database::wlDatasource& dataSource() const { return dataSource_; }

    // Runs a read on the data source, opening it for the read (and closing
    // it again) when it is closed.
    OFCondition readRows(const std::string& sql, std::vector<Database::ResultRow>& rows) const;

    // The ORC at position in the message's segment list and the segment
    // after it; null orc when either is missing.
    static HL7OrderSegments orderSegmentsAt(const HL7Message& message, std::size_t position);

private:
    std::string controlId_;
    std::string messageType_;
    const Database::JobSettings settings_;
    const MappingConfiguration& mapping_;
    Database::wlDatasource& dataSource_;
};
