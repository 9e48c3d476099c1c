/*
 * Holds what the steps of one message share and adds three helpers: the Mapping ID chosen from the
 * message type, a read that borrows the open connection or opens one for itself, and the ORC and
 * following segment at a list position. readMessageHeader has to run first, because mappingId and
 * findMessageMapping work on the message type it stores.
 */
#include "intake/hl7/HL7OrderContext.h"

#include "hl7tk/HL7Message.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <utility>

HL7OrderContext::HL7OrderContext(Database::JobSettings settings, const MappingConfiguration& mapping,
                                 Database::wlDatasource& dataSource)
    : settings_(std::move(settings)), mapping_(mapping), dataSource_(dataSource) {}

void HL7OrderContext::readMessageHeader(const HL7Message& message) {
    controlId_ = message.getControlID();
    messageType_ = message.getMessageType();
}

std::string HL7OrderContext::mappingId() const {
    if (mapping_.findMapping(messageType_.c_str()) != nullptr) return messageType_;
    // The message structure as third component ("ORM^O01^ORM_O01") names no
    // mapping of its own; the type and event do.
    const std::size_t first = messageType_.find('^');
    const std::size_t second = first == std::string::npos ? first : messageType_.find('^', first + 1);
    // With "ORM^O01^ORM_O01", first is 3 and second is 7, so typeAndEvent is "ORM^O01". A type
    // with one '^' or none has no second separator and is returned unchanged.
    if (second == std::string::npos) return messageType_;
    std::string typeAndEvent = messageType_.substr(0, second);
    if (mapping_.findMapping(typeAndEvent.c_str()) == nullptr) return messageType_;
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({}): using the mapping {}", controlId_, messageType_, typeAndEvent));
    return typeAndEvent;
}

const tinyxml2::XMLElement* HL7OrderContext::findMessageMapping() const {
    return mapping_.findMapping(mappingId().c_str());
}

OFCondition HL7OrderContext::readRows(const std::string& sql, std::vector<Database::ResultRow>& rows) const {
    // A connection the caller already opened, and any transaction on it, is left open. Only a
    // connection opened here is closed again, and a failed open returns its condition with rows
    // untouched.
    const bool wasOpen = dataSource_.isOpen();
    if (!wasOpen) {
        const OFCondition opened = dataSource_.open(false);
        if (opened.bad()) return opened;
    }
    const OFCondition result = dataSource_.query(sql, rows);
    if (!wasOpen) dataSource_.close();
    return result;
}

HL7OrderSegments HL7OrderContext::orderSegmentsAt(const HL7Message& message, std::size_t position) {
    const HL7Message::SegmentList& segments = message.getSegments();
    HL7OrderSegments order;
    // A position past the end leaves orc null. An ORC that is the last segment still gives orc,
    // with obr null.
    if (position < segments.size()) order.orc = segments[position].get();
    if (position + 1 < segments.size()) order.obr = segments[position + 1].get();
    return order;
}
