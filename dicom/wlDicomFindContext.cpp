/*
 * Answers each of DCMTK's C-FIND response calls from the request's provider. The first call logs
 * the request and starts the search. A cancel ends a pending search, and while the status stays
 * pending the next result is taken. An exception from the provider is kept in failure and becomes
 * an UnableToProcess response, so the loop itself ends normally. The status, identifiers and
 * detail are handed to the loop as raw pointers, then logged.
 */
#include "dicom/wlDicomFindContext.h"

#include "dicom/wlDimseStatus.h"
#include "dicom/wlProviderDicomFind.h"

#include "dcmtools/DcmObjectToString.h"
#include "stdext/Logging/Log.h"

#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

void wlDicomFindContext::callback(bool cancelled, T_DIMSE_C_FindRQ* /*request*/, DcmDataset* requestIdentifiers,
                                  int responseCount, T_DIMSE_C_FindRSP* response, DcmDataset** responseIdentifiers,
                                  DcmDataset** statusDetail) {
    stdext::Log& log = stdext::getLog();
    // Each call starts from the context's status field; only the provider's calls move it away
    // from pending.
    wlDimseStatus dimseStatus(status);
    std::unique_ptr<DcmDataset> identifiers;
    try {
        // Only the first response starts the search; later calls only continue it.
        if (responseCount == 1) {
            if (stdext::debugEnabled() && requestIdentifiers != nullptr) {
                log.debugWithDump(fmt::format("SCP-{}: Find SCP Request Identifiers:", associationId),
                                  dcmObjectToString(*requestIdentifiers));
            }
            if (provider != nullptr) {
                log.debug(fmt::format("SCP-{}: Start fetching request result", associationId));
                const OFCondition cond = provider->startFind(requestIdentifiers, dimseStatus);
                if (cond.bad()) {
                    log.error(fmt::format("SCP-{}: Failed to get request result: {}", associationId, cond.text()));
                }
            } else {
                dimseStatus.status = DimseStatus::UnableToProcess;
                log.error(fmt::format("SCP-{}: No data provider available", associationId));
            }
        }
        // Cancelling runs before nextResponse, so the status cancelFind leaves decides whether
        // another result is still taken.
        if (provider != nullptr && cancelled && DimseStatus::isPending(dimseStatus.status)) {
            provider->cancelFind(dimseStatus);
        }
        if (provider != nullptr && DimseStatus::isPending(dimseStatus.status)) {
            identifiers = provider->nextResponse(dimseStatus);
        }
    } catch (...) {
        // Only the first exception is kept for the handler to rethrow; a partly built response is
        // dropped.
        if (!failure) failure = std::current_exception();
        dimseStatus = wlDimseStatus(DimseStatus::UnableToProcess);
        identifiers.reset();
    }

    // From here DCMTK's loop owns the identifiers and the detail; either may be null.
    response->DimseStatus = dimseStatus.status;
    *responseIdentifiers = identifiers.release();
    *statusDetail = dimseStatus.takeDetail().release();

    log.info(fmt::format("SCP-{}: Find SCP Response {} [status: {}]", associationId, responseCount,
                         DU_cfindStatusString(response->DimseStatus)));
    // The full dump of the response is built only at debug level.
    if (!stdext::debugEnabled()) return;
    T_DIMSE_Message message{};
    message.CommandField = DIMSE_C_FIND_RSP;
    message.msg.CFindRSP = *response;
    OFString dump;
    DIMSE_dumpMessage(dump, message, DIMSE_OUTGOING);
    stdext::debugWithOwnHeading(log, dump.c_str());
    if (DimseStatus::isPending(response->DimseStatus) && *responseIdentifiers != nullptr) {
        log.debugWithDump(fmt::format("SCP-{}: Find SCP Response Identifiers:", associationId),
                          dcmObjectToString(**responseIdentifiers));
    }
    if (*statusDetail != nullptr) {
        log.debugWithDump(fmt::format("SCP-{}: Response status detail:", associationId),
                          dcmObjectToString(**statusDetail));
    }
}
