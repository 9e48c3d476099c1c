#pragma once

#include "dicom/DicomAssociation.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

// The Verification service of an association: every C-ECHO is answered with
// success. Lives as long as the association's command loop, on its thread.
class EchoService {
public:
    // association: not owned, outlives the service.
    explicit EchoService(DicomAssociation& association);

    // Answers one C-ECHO; returns the condition of the send.
    OFCondition handle(T_DIMSE_C_EchoRQ& request, T_ASC_PresentationContextID presId);

private:
    DicomAssociation& association_;
};
