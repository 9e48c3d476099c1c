#pragma once

#include "dicom/DicomAssociation.h"
#include "dicom/wlProviderDicomMPPSRetrieve.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <functional>
#include <memory>

// The MPPS N-GET service of an association: a provider for each request reads
// the stored instance; the response carries its status and answer. Tells no
// observer. Lives as long as the association's command loop, on its thread.
class MppsRetrieveService {
public:
    // Makes the provider of one request; null when none can be made.
    using ProviderSource = std::function<std::unique_ptr<wlProviderDicomMPPSRetrieve>()>;

    // association: not owned, outlives the service.
    MppsRetrieveService(DicomAssociation& association, ProviderSource providers);

    // One N-GET (message.msg.NGetRQ; its Attribute Identifier List, which
    // DCMTK allocates for the receiver, is freed here). A data set the
    // request announces is received and dropped. A refused request is
    // answered and the association goes on. Returns the condition of the
    // send; without a provider, or when an announced data set cannot be
    // received, a failure and no response (the association is aborted).
    OFCondition handle(T_DIMSE_Message& message, T_ASC_PresentationContextID presId);

private:
    // Reads an announced data set off the association and drops it.
    OFCondition dropDataset(T_ASC_PresentationContextID presId);
    // Runs the provider into response and answer; the provider is deleted as
    // soon as it is done.
    void process(std::unique_ptr<wlProviderDicomMPPSRetrieve> provider, const T_DIMSE_N_GetRQ& request,
                 T_DIMSE_Message& response, std::unique_ptr<DcmDataset>& answer);

    DicomAssociation& association_;
    ProviderSource providers_;
};
