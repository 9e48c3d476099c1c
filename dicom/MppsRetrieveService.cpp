/*
 * Handles the MPPS N-GET requests of one association. handle takes ownership of the request's
 * attribute list and reads off any data set that came along. It then gets a provider from the
 * injected source and lets process fill the response and answer data set through it. Both go back
 * through DicomAssociation::sendResponse. A missing association, an unreadable data set or a
 * missing provider ends handle with a failure condition and no response.
 */
#include "dicom/MppsRetrieveService.h"

#include "dicom/DimseStatus.h"
#include "dicom/NServiceResponse.h"
#include "dicom/wlDimseStatus.h"

#include "dcmtools/DcmObjectToString.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

MppsRetrieveService::MppsRetrieveService(DicomAssociation& association, ProviderSource providers)
    : association_(association), providers_(std::move(providers)) {}

OFCondition MppsRetrieveService::handle(T_DIMSE_Message& message, T_ASC_PresentationContextID presId) {
    // The attribute list is taken into the unique_ptr below, so it is freed on every return path,
    // the early ones included.
    T_DIMSE_N_GetRQ& request = message.msg.NGetRQ;
    // DCMTK allocates a received Attribute Identifier List with malloc and
    // leaves it to the receiver.
    const std::unique_ptr<DIC_US, void (*)(void*)> attributeList(request.AttributeIdentifierList, std::free);
    const int id = association_.id();
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received N-GET Request", id));
    if (association_.assoc() == nullptr) return DIMSE_ILLEGALASSOCIATION;
    // A data set that came along is read first; when it cannot be read, the request ends with that
    // failure and no response is sent.
    if (request.DataSetType != DIMSE_DATASET_NULL) {
        const OFCondition dropped = dropDataset(presId);
        if (dropped.bad()) return dropped;
    }

    // An empty ProviderSource is treated like one that returns null.
    std::unique_ptr<wlProviderDicomMPPSRetrieve> provider = providers_ ? providers_() : nullptr;
    if (!provider) {
        log.error(fmt::format("SCP-{}: No database handle, aborting", id));
        return stdext::makeCondition("no database handle");
    }
    log.debug(fmt::format("SCP-{}: Data provider loaded", id));

    // The response starts from the request through makeNServiceResponse; the provider then writes
    // its status and fields into response.msg.NGetRSP.
    T_DIMSE_Message response = makeNServiceResponse(message);
    std::unique_ptr<DcmDataset> answer;
    process(std::move(provider), request, response, answer);
    // The response is sent even when processing failed, with whatever status and answer the
    // provider left.
    return association_.sendResponse(response, answer.get(), presId, "N-GET");
}

OFCondition MppsRetrieveService::dropDataset(T_ASC_PresentationContextID presId) {
    // An N-GET carries no data set; one that comes all the same is read off
    // the association and dropped.
    T_ASC_PresentationContextID datasetPresId = 0;
    std::unique_ptr<DcmDataset> dataset;
    if (association_.receiveDataset(datasetPresId, dataset).bad()) {
        stdext::getLog().error(
            fmt::format("SCP-{}: Unable to receive N-GET dataset on presentation context {}, aborting",
                        association_.id(), static_cast<int>(presId)));
        return DIMSE_BADDATA;
    }
    stdext::getLog().debug(fmt::format("SCP-{}: N-GET Dataset received", association_.id()));
    return EC_Normal;
}

void MppsRetrieveService::process(std::unique_ptr<wlProviderDicomMPPSRetrieve> provider, const T_DIMSE_N_GetRQ& request,
                                  T_DIMSE_Message& response, std::unique_ptr<DcmDataset>& answer) {
    const int id = association_.id();
    stdext::Log& log = stdext::getLog();
    log.debug(fmt::format("SCP-{}: Processing N-GET message ...", id));
    wlDimseStatus status(DimseStatus::Success);
    const OFCondition processed = provider->processNGet(request, response.msg.NGetRSP, answer, status);
    // The provider is destroyed here, before the logging and the send, so it is not held while the
    // response goes out.
    provider.reset();
    if (processed.good()) {
        log.debug(fmt::format("SCP-{}: N-GET message processed", id));
    } else {
        // The status the provider wrote is shown as DCMTK's N-GET status text next to the
        // condition.
        log.error(fmt::format("SCP-{}: Cannot process N-GET messsage ({}): {}", id, DU_ngetStatusString(status.status),
                              processed.text()));
    }
    // The dump runs only when the provider left an answer and debug logging is on.
    if (answer && stdext::debugEnabled()) log.debugWithDump("Result Dataset: ", dcmObjectToString(*answer));
}
