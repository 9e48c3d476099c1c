/*
 * Turns a stored MPPS instance into an outgoing HL7 order status message. notify opens a data
 * source of its own, read-only. loadOrderHeader then joins the performed step, through its
 * scheduled step, requested procedure and imaging service request, to the stored hl7_msh row, and
 * rebuilds that MSH into a header message. notify reads the step's status and closes the source.
 * The injected builder turns header, status, UID and order id into a message, and the injected
 * queue posts it only when it has an MSH segment.
 */
#include "dicom/HL7MppsNotification.h"

#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7MessageType.h"
#include "hl7tk/HL7Segment.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

// The columns of the order statement, in select order.
enum OrderColumn {
    SendingApplication,
    SendingFacility,
    DateTimeOfMessage,
    MessageType,
    MessageControlId,
    MessageVersionId,
    AcceptAcknowledgement,
    ApplicationAcknowledgement,
    ServiceRequestId,
    // The enumerators start at zero, so this equals the nine selected columns; a shorter row is
    // treated as no order.
    OrderColumnCount
};

}  // namespace

HL7MppsNotification::HL7MppsNotification(OutgoingQueue queue, StatusMessageBuilder build)
    : queue_(std::move(queue)), build_(std::move(build)) {}

void HL7MppsNotification::notify(const std::string& sopInstanceUid, bool created) {
    stdext::Log& log = stdext::getLog();
    // A data source of this notification alone: association threads notify
    // at the same time.
    const std::unique_ptr<Database::wlDatasource> datasource = Database::createDatasource("HL7MPPS");
    if (!datasource) {
        log.error("[] OUTGOING MESSAGE: database could not be initialized.");
        return;
    }
    // Only read here (the builder records the order status on its own
    // connection); a failed open shows as the look-up's error.
    (void)datasource->open(true);
    log.debug(fmt::format("[] OUTGOING MESSAGE: the mpps instance {} has been {}", sopInstanceUid,
                          created ? " created." : " updated."));

    HL7Message header(HL7_VERSION_2_3_1);
    std::string orderId;
    // When there is no order or the query fails, the source is closed and nothing is sent.
    if (!loadOrderHeader(*datasource, header, sopInstanceUid, orderId)) {
        datasource->close();
        return;
    }
    // An empty status skips the builder, so the message keeps no MSH and nothing is posted.
    const std::string status = datasource->querySingleValue(
        "SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid) + ";");
    // The source is closed before the builder and the queue run, so the connection is not held
    // while they work.
    datasource->close();

    HL7Message message(HL7_VERSION_2_3_1);
    if (!status.empty()) build_(header, status, sopInstanceUid, orderId, message);
    // The builder leaves the message without segments when none is wanted.
    if (message.findSegment("MSH", 0) != nullptr) (void)queue_(message);
}

bool HL7MppsNotification::loadOrderHeader(Database::wlDatasource& datasource, HL7Message& header,
                                          const std::string& uid, std::string& orderId) {
    stdext::Log& log = stdext::getLog();
    // One statement, so no explicit transaction: a read needs no write lock.
    const std::string sql =
        "SELECT msh.sending_application, msh.sending_facility, msh.date_time_of_message, msh.message_type, "
        "msh.message_controle_id, msh.message_version_id, msh.accept_acknowledgement, "
        "msh.application_acknowledgement, isr.p_id FROM hl7_msh AS msh, scheduled_procedure_steps AS sps, "
        "requested_procedures AS rp, imaging_service_requests AS isr, hl7_orders AS orders WHERE msh.p_id = "
        "orders.hl7_msh_fk AND orders.isr_fk = isr.p_id AND isr.p_id = rp.imaging_service_request_fk AND rp.p_id = "
        "sps.requested_procedure_fk AND sps.p_id = (SELECT scheduled_procedure_step_fk FROM pps_has_sps WHERE "
        "performed_procedure_step_fk = " +
        sqlQuote(uid) + ")";
    std::vector<Database::ResultRow> rows;
    if (datasource.query(sql, rows).bad()) {
        log.error("[] OUTGOING MESSAGE: internal sql query error");
        return false;
    }
    // The size check guards the row[...] indexing below; only the first row is used when the join
    // yields several.
    if (rows.empty() || rows.front().size() < OrderColumnCount) {
        log.debug("[] OUTGOING MESSAGE: no notification sent because there is no HL7 order for instance UID: " + uid);
        return false;
    }
    const Database::ResultRow& row = rows.front();
    // The segment takes header's own separators so it fits the message it is set into; every field
    // comes from the stored row except MSH-11, which is fixed to P.
    auto msh = std::make_unique<HL7Segment>("MSH", header.getFieldSeparator(), header.getComponentSeparator(),
                                            header.getRepetitionSeparator(), header.getEscapeCharacter(),
                                            header.getSubcomponentSeparator());
    (void)msh->setFieldValue(3, row[SendingApplication].value);
    (void)msh->setFieldValue(4, row[SendingFacility].value);
    (void)msh->setFieldValue(7, row[DateTimeOfMessage].value);
    (void)msh->setFieldValue(9, row[MessageType].value);
    (void)msh->setFieldValue(10, row[MessageControlId].value);
    (void)msh->setFieldValue(11, "P");
    (void)msh->setFieldValue(12, row[MessageVersionId].value);
    (void)msh->setFieldValue(15, row[AcceptAcknowledgement].value);
    (void)msh->setFieldValue(16, row[ApplicationAcknowledgement].value);
    // MSH-9 is read back to choose the type code: a stored "OMG^O19" gives HL7_OMG_O19, and any
    // other value, "ORM^O01" or an empty one alike, gives HL7_ORM_O01.
    const std::string messageType = msh->getFieldString(9);
    // orderId is written only on this success path; on a false return the caller gets it
    // untouched.
    orderId = row[ServiceRequestId].value;
    (void)header.setSegment(std::move(msh), 0);
    header.setMessageTypeCode(messageType == "OMG^O19" ? HL7_OMG_O19 : HL7_ORM_O01);
    return true;
}
