/*
 * Serves one MPPS N-CREATE or N-SET per call of handle, on the association's thread. The request's
 * announced data set is received first, then the association's provider is made if there is none
 * yet, then the data set's presentation context is checked against the command's. processNCreate
 * or processNSet of the provider fills a response built from the request, the stored-instance
 * callback is told of a success, and the response goes out on the command's presentation context.
 * provider_ is shared across calls, so later requests on the association reuse the provider made
 * by the first.
 */
#include "dicom/MppsService.h"

#include "dicom/DimseStatus.h"
#include "dicom/NServiceResponse.h"
#include "dicom/wlDimseStatus.h"

#include "dcmtools/DcmObjectToString.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <utility>

namespace {

// Gives the DIMSE name used in every log line and in the send; handle treats any command field
// other than N-CREATE as N-SET.
const char* nameOf(bool create) {
    return create ? "N-CREATE" : "N-SET";
}

}  // namespace

MppsService::MppsService(DicomAssociation& association, ProviderSource providers, StoredInstance stored)
    : association_(association), providers_(std::move(providers)), stored_(std::move(stored)) {}

OFCondition MppsService::handle(T_DIMSE_Message& message, T_ASC_PresentationContextID presId) {
    const bool create = message.CommandField == DIMSE_N_CREATE_RQ;
    const char* name = nameOf(create);
    const int id = association_.id();
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received {} Request", id, name));
    // Checked before any read because receiving the data set needs the association; this failure
    // returns with no response.
    if (association_.assoc() == nullptr) return DIMSE_ILLEGALASSOCIATION;

    T_ASC_PresentationContextID datasetPresId = 0;
    std::unique_ptr<DcmDataset> dataset;
    OFCondition cond = receiveDataset(message, presId, datasetPresId, dataset);
    // The provider is asked for only once a data set has arrived, so a request whose data set
    // fails never makes one. Either failure returns without a response.
    if (cond.good()) cond = ensureProvider(create);
    if (cond.bad()) return cond;
    // Checked after the provider exists, so a mismatch still leaves it made. Example: command on
    // context 1 and data set on context 3 gives the error condition and no response.
    if (datasetPresId != presId) {
        log.error(fmt::format("SCP-{}: Presentation Context ID of command ({}) and data set ({}) differs", id,
                              static_cast<int>(presId), static_cast<int>(datasetPresId)));
        return makeOFCondition(OFM_dcmnet, DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error,
                               "DIMSE: Presentation Contexts of Command and Data Differ");
    }
    // The dump string of the whole data set is built only when debug logging is on.
    if (stdext::debugEnabled()) {
        log.debugWithDump(fmt::format("SCP-{}: {} Request Identifiers:", id, name), dcmObjectToString(*dataset));
    }

    T_DIMSE_Message response = makeNServiceResponse(message);
    // A refused request still comes back here with the provider's status in response, and it is
    // answered below.
    process(message, *dataset, response);
    // A request refused before its UID was known gets no empty UID back.
    if (create && response.msg.NCreateRSP.AffectedSOPInstanceUID[0] == '\0') {
        response.msg.NCreateRSP.opts &= ~O_NCREATE_AFFECTEDSOPINSTANCEUID;
    }
    // The response carries no data set; the send's condition is what handle returns.
    return association_.sendResponse(response, nullptr, presId, name);
}

OFCondition MppsService::receiveDataset(const T_DIMSE_Message& message, T_ASC_PresentationContextID presId,
                                        T_ASC_PresentationContextID& datasetPresId,
                                        std::unique_ptr<DcmDataset>& dataset) {
    const bool create = message.CommandField == DIMSE_N_CREATE_RQ;
    const char* name = nameOf(create);
    const int id = association_.id();
    stdext::Log& log = stdext::getLog();
    // The announced type is read from the request structure that matches the command, since
    // N-CREATE and N-SET keep it in different members.
    const T_DIMSE_DataSetType announced = create ? message.msg.NCreateRQ.DataSetType : message.msg.NSetRQ.DataSetType;
    if (announced == DIMSE_DATASET_NULL) {
        log.error(fmt::format("SCP-{}: Received {} request but no dataset announced, aborting", id, name));
        return DIMSE_BADMESSAGE;
    }
    log.debug(fmt::format("SCP-{}: {} Dataset announced", id, name));
    // A failed receive and a good receive that yields no data set are both reported as
    // DIMSE_BADDATA; the log names the command's context.
    if (association_.receiveDataset(datasetPresId, dataset).bad() || !dataset) {
        log.error(fmt::format("SCP-{}: Unable to receive {} dataset on presentation context {}, aborting", id, name,
                              static_cast<int>(presId)));
        return DIMSE_BADDATA;
    }
    log.debug(fmt::format("SCP-{}: {} Dataset received", id, name));
    return EC_Normal;
}

OFCondition MppsService::ensureProvider(bool create) {
    const int id = association_.id();
    // The source is called only while no provider is held. If it returns null, provider_ stays
    // null and the next request calls the source again.
    if (!provider_ && providers_) provider_ = providers_();
    if (!provider_) {
        stdext::getLog().error(
            fmt::format("SCP-{}: {}, aborting", id, create ? "No data provider" : "No database handle"));
        return stdext::makeCondition(create ? "no data provider" : "no database handle");
    }
    stdext::getLog().debug(fmt::format("SCP-{}: Data provider loaded", id));
    return EC_Normal;
}

void MppsService::process(T_DIMSE_Message& message, DcmDataset& dataset, T_DIMSE_Message& response) {
    const bool create = message.CommandField == DIMSE_N_CREATE_RQ;
    const char* name = nameOf(create);
    const int id = association_.id();
    stdext::Log& log = stdext::getLog();
    log.debug(fmt::format("SCP-{}: Processing {} message ...", id, name));
    // The status starts as Success and only the provider changes it; its final value goes into the
    // failure log.
    wlDimseStatus status(DimseStatus::Success);
    const OFCondition processed =
        create ? provider_->processNCreate(message.msg.NCreateRQ, &dataset, response.msg.NCreateRSP, status)
               : provider_->processNSet(message.msg.NSetRQ, &dataset, response.msg.NSetRSP, status);
    // On failure the observers are not told, and response keeps whatever the provider wrote into
    // it.
    if (processed.bad()) {
        log.error(fmt::format("SCP-{}: Cannot process {} message ({}): {}", id, name,
                              create ? DU_ncreateStatusString(status.status) : DU_nsetStatusString(status.status),
                              processed.text()));
        return;
    }
    log.debug(fmt::format("SCP-{}: {} message processed", id, name));
    if (stored_) {
        // A created instance is named by the UID the provider put in the response; a set instance
        // is named by the UID the request asked for.
        stored_(create ? response.msg.NCreateRSP.AffectedSOPInstanceUID : message.msg.NSetRQ.RequestedSOPInstanceUID,
                create);
    }
}
