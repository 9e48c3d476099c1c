#pragma once

#include "dicom/DimseStatus.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstdint>
#include <exception>

class wlProviderDicomFind;

// The callback data of DCMTK's C-FIND provider loop (DIMSE_findProvider) for
// one Modality Worklist request: the glue between that loop and the request's
// wlProviderDicomFind. Built by the C-FIND handler on its stack and used by
// the association's thread only.
//
// DIMSE_findProvider calls callback once for every response it is about to
// send: the first call starts the search (startFind), each call takes the next
// response (nextResponse), a cancelled one ends the search (cancelFind). The
// loop sends responses while their status is pending and stops after the
// first other status.
struct wlDicomFindContext {
    int associationId = 0;
    // The request's provider, owned by the handler; null answers 0xC000.
    wlProviderDicomFind* provider = nullptr;
    // What every callback call starts with: pending.
    std::uint16_t status = DimseStatus::Pending;
    // The first exception that left the provider. The callback turns it into
    // a 0xC000 response (DCMTK's loop must not be unwound, it would leak the
    // request identifier); the handler rethrows it once the loop has ended, so
    // that the association is aborted.
    std::exception_ptr failure;

    // Fills the response record's status, the response identifiers (owned by
    // DCMTK's loop afterwards) and the status detail (likewise) for response
    // number responseCount (1 for the first), and logs the response.
    void callback(bool cancelled, T_DIMSE_C_FindRQ* request, DcmDataset* requestIdentifiers, int responseCount,
                  T_DIMSE_C_FindRSP* response, DcmDataset** responseIdentifiers, DcmDataset** statusDetail);
};
