/*
 * Runs one Modality Worklist C-FIND for an association. handle makes a fresh provider and gives it
 * the calling entity when the association has one. It then passes DIMSE_findProvider the static
 * findCallback together with a wlDicomFindContext that lives on handle's stack. DCMTK calls
 * findCallback for each response, and findCallback forwards the call to that context. After the
 * loop ends and is logged, a failure the context stored is rethrown to the caller.
 */
#include "dicom/WorklistFindService.h"

#include "dicom/DimseStatus.h"
#include "dicom/wlDicomFindContext.h"

#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

WorklistFindService::WorklistFindService(DicomAssociation& association, ProviderSource providers)
    : association_(association), providers_(std::move(providers)) {}

OFCondition WorklistFindService::handle(T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID presId) {
    stdext::Log& log = stdext::getLog();
    const int id = association_.id();
    log.info(fmt::format("SCP-{}: Received C-FIND Request", id));
    log.info(fmt::format("SCP-{}: Sending C-FIND Response", id));

    // An empty ProviderSource counts the same as one that returns null.
    std::unique_ptr<wlProviderDicomFind> provider = providers_ ? providers_() : nullptr;
    if (!provider) {
        log.error(fmt::format("SCP-{}: No data provider, aborting", id));
        return stdext::makeCondition("no data provider");
    }
    if (association_.entity()) provider->setEntity(*association_.entity());

    // The context is a local that outlives the whole DIMSE_findProvider loop; findCallback reaches
    // it only through the pointer passed as callbackData.
    wlDicomFindContext context;
    context.associationId = id;
    context.provider = provider.get();
    const OFCondition cond = DIMSE_findProvider(association_.assoc(), presId, &request, findCallback, &context,
                                                association_.blockingMode(), association_.dimseTimeout());
    if (cond.bad()) log.error(fmt::format("SCP-{}: Find SCP Failed: {}", id, cond.text()));
    log.info(fmt::format("SCP-{}: C-FIND Response sent", id));
    // The provider is destroyed here, at the end of the request, before any stored failure is
    // rethrown.
    provider.reset();
    if (context.failure) std::rethrow_exception(context.failure);
    return cond;
}

void WorklistFindService::findCallback(void* callbackData, OFBool cancelled, T_DIMSE_C_FindRQ* request,
                                       DcmDataset* requestIdentifiers, int responseCount, T_DIMSE_C_FindRSP* response,
                                       DcmDataset** responseIdentifiers, DcmDataset** statusDetail) {
    // Without the context there is nothing to answer from, so only the response status reports the
    // failure.
    if (callbackData == nullptr) {
        response->DimseStatus = DimseStatus::UnableToProcess;
        stdext::getLog().error("SCP: Failed to recover C-FIND context (internal error)");
        return;
    }
    static_cast<wlDicomFindContext*>(callbackData)
        ->callback(cancelled, request, requestIdentifiers, responseCount, response, responseIdentifiers, statusDetail);
}
