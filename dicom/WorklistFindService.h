#pragma once

#include "dicom/DicomAssociation.h"
#include "dicom/wlProviderDicomFind.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <functional>
#include <memory>

// The Modality Worklist C-FIND service of an association: for each request a
// provider of its own, the calling entity handed to it, and DCMTK's C-FIND
// loop (DIMSE_findProvider) driven through a wlDicomFindContext. Lives as
// long as the association's command loop, on its thread.
class WorklistFindService {
public:
    // Makes the provider of one request; null when none can be made.
    using ProviderSource = std::function<std::unique_ptr<wlProviderDicomFind>()>;

    // association: not owned, outlives the service.
    WorklistFindService(DicomAssociation& association, ProviderSource providers);

    // One C-FIND. Returns the loop's condition, or "no data provider" when no
    // provider can be made (no response is sent then). An exception of the
    // provider ends the loop with a 0xC000 response and is passed on, so the
    // association is aborted.
    OFCondition handle(T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID presId);

    // The callback handed to DIMSE_findProvider: callbackData is the request's
    // wlDicomFindContext. Without it the response says 0xC000.
    static void findCallback(void* callbackData, OFBool cancelled, T_DIMSE_C_FindRQ* request,
                             DcmDataset* requestIdentifiers, int responseCount, T_DIMSE_C_FindRSP* response,
                             DcmDataset** responseIdentifiers, DcmDataset** statusDetail);

private:
    DicomAssociation& association_;
    ProviderSource providers_;
};
