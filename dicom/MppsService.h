#pragma once

#include "dicom/DicomAssociation.h"
#include "dicom/wlProviderDicomMPPS.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <functional>
#include <memory>
#include <string>

// The MPPS N-CREATE and N-SET service of an association: the data set
// received, the association's provider (made at its first request and kept
// until the association ends), its operation (written through the MPPS writer
// of the process), the observers told of a stored instance, and the response
// sent with the provider's status. Lives as long as the association's command
// loop, on its thread.
class MppsService {
public:
    // Makes the association's provider; null when none can be made.
    using ProviderSource = std::function<std::unique_ptr<wlProviderDicomMPPS>()>;
    // Told the UID of a stored instance and whether it was created.
    using StoredInstance = std::function<void(const std::string& sopInstanceUid, bool created)>;

    // association: not owned, outlives the service.
    MppsService(DicomAssociation& association, ProviderSource providers, StoredInstance stored);

    // One N-CREATE or N-SET (message.CommandField tells which). A refused
    // request is answered and the association goes on. Returns the condition
    // of the send; without an announced or received data set, without a
    // provider, or with the data set on another presentation context than the
    // command, a failure and no response (the association is aborted).
    OFCondition handle(T_DIMSE_Message& message, T_ASC_PresentationContextID presId);

private:
    // The request's announced data set, received; a failure (logged) when
    // none is announced or it cannot be received.
    OFCondition receiveDataset(const T_DIMSE_Message& message, T_ASC_PresentationContextID presId,
                               T_ASC_PresentationContextID& datasetPresId, std::unique_ptr<DcmDataset>& dataset);
    // Makes the association's provider at its first request; a failure
    // (logged) when none can be made.
    OFCondition ensureProvider(bool create);
    // Runs the provider's operation into response and tells the observers of
    // a stored instance.
    void process(T_DIMSE_Message& message, DcmDataset& dataset, T_DIMSE_Message& response);

    DicomAssociation& association_;
    ProviderSource providers_;
    StoredInstance stored_;
    // Made at the association's first N-CREATE or N-SET and kept to its end:
    // a modality reports many steps on one association, and while any
    // provider lives, the MPPS writer they share keeps its connection open
    // (SQLite reads the whole schema at each open, which cost more than a
    // request's own work).
    std::unique_ptr<wlProviderDicomMPPS> provider_;
};
