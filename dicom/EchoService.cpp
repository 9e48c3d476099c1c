/*
 * Answers every C-ECHO on the association it holds by reference with DimseStatus::Success through
 * DCMTK's echo response, logging the request and the send, and returning the send's condition.
 */
#include "dicom/EchoService.h"

#include "dicom/DimseStatus.h"

#include "stdext/Logging/Log.h"

#include <fmt/format.h>

EchoService::EchoService(DicomAssociation& association) : association_(association) {}

OFCondition EchoService::handle(T_DIMSE_C_EchoRQ& request, T_ASC_PresentationContextID presId) {
    stdext::Log& log = stdext::getLog();
    const int id = association_.id();
    log.info(fmt::format("SCP-{}: Received C-ECHO Request", id));
    log.info(fmt::format("SCP-{}: Sending C-ECHO Response", id));
    const OFCondition cond =
        DIMSE_sendEchoResponse(association_.assoc(), presId, &request, DimseStatus::Success, nullptr);
    if (cond.bad()) {
        log.error(fmt::format("SCP-{}: Failed to send C-ECHO Response: {}", id, cond.text()));
        return cond;
    }
    log.info(fmt::format("SCP-{}: C-ECHO Response sent", id));
    return EC_Normal;
}
