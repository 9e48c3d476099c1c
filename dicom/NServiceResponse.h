#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

// The response to an MPPS N-CREATE, N-SET or N-GET request, before its
// provider has run: the message ID answered, the affected SOP class (and for
// N-SET and N-GET the instance) taken from the request, status 0x0110 until
// the provider writes its own, no data set. The options announce both UIDs;
// an N-CREATE's instance UID is the provider's to fill. Any other command
// gives an empty message.
T_DIMSE_Message makeNServiceResponse(const T_DIMSE_Message& request);
