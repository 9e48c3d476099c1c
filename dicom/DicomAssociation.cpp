/*
 * Wraps the DIMSE receive and send steps of one association around the DCMTK calls, using the
 * association's blocking mode and time-out. findCallingEntity reads the peer's AE title from the
 * association parameters and looks it up in the DICOM settings. receiveDataset hands a received
 * data set to the caller in a unique_ptr. sendResponse logs, sends, and then frees the command set
 * that DCMTK builds.
 */
#include "dicom/DicomAssociation.h"

#include "config/Settings.h"
#include "dcmtools/DcmObjectToString.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

DicomAssociation::DicomAssociation(T_ASC_Association* assoc, int id, std::optional<Config::DicomEntity> entity,
                                   T_DIMSE_BlockingMode blockingMode, int dimseTimeout)
    : assoc_(assoc), id_(id), entity_(std::move(entity)), blockingMode_(blockingMode), dimseTimeout_(dimseTimeout) {}

std::optional<Config::DicomEntity> DicomAssociation::findCallingEntity(T_ASC_Association* assoc) {
    if (assoc == nullptr) return std::nullopt;
    // AE titles hold at most 16 characters, so the 17th byte keeps room for the terminating null;
    // the zero fill leaves any title the call does not write empty.
    char callingAETitle[17] = {};
    char calledAETitle[17] = {};
    (void)ASC_getAPTitles(assoc->params, callingAETitle, sizeof callingAETitle, calledAETitle, sizeof calledAETitle,
                          nullptr, 0);
    // The look-up uses the calling (peer's) title, not the called one.
    return Config::Settings::instance()->getDicomSettings()->findEntity(callingAETitle);
}

OFCondition DicomAssociation::receiveDataset(T_ASC_PresentationContextID& presId,
                                             std::unique_ptr<DcmDataset>& dataset) {
    if (assoc_ == nullptr) return DIMSE_ILLEGALASSOCIATION;
    DcmDataset* received = nullptr;
    const OFCondition cond =
        DIMSE_receiveDataSetInMemory(assoc_, blockingMode_, dimseTimeout_, &presId, &received, nullptr, nullptr);
    // The reset happens even when the receive fails, so the caller owns whatever DCMTK produced,
    // and any data set the caller held before is released.
    dataset.reset(received);
    return cond;
}

OFCondition DicomAssociation::sendResponse(T_DIMSE_Message& response, DcmDataset* dataset,
                                           T_ASC_PresentationContextID presId, const char* name) {
    stdext::Log& log = stdext::getLog();
    if (stdext::debugEnabled()) {
        OFString dump;
        // The dump is built only at debug level, since it would be discarded otherwise.
        DIMSE_dumpMessage(dump, response, DIMSE_OUTGOING, nullptr, presId);
        log.debugWithDump(fmt::format("SCP-{}: Response ", id_), dump.c_str());
    }
    log.info(fmt::format("SCP-{}: Sending {} Response ...", id_, name));
    DcmDataset* commandSet = nullptr;
    const OFCondition sent =
        DIMSE_sendMessageUsingMemoryData(assoc_, presId, &response, nullptr, dataset, nullptr, nullptr, &commandSet);
    // DCMTK hands back the command set it built through the last argument and leaves it to the
    // caller, so it is deleted here after the optional debug dump.
    if (commandSet != nullptr) {
        if (stdext::debugEnabled()) log.debugWithDump("Response command: ", dcmObjectToString(*commandSet));
        delete commandSet;
    }
    if (sent.bad()) {
        log.error(fmt::format("SCP-{}: Cannot send {} response: {}", id_, name, sent.text()));
    } else {
        log.info(fmt::format("SCP-{}: {} Response sent", id_, name));
    }
    // The condition is returned unchanged; the caller decides what a failed send means for the
    // association.
    return sent;
}
