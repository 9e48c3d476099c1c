/*
 * Builds the response to an MPPS N-CREATE, N-SET or N-GET before its provider runs.
 * makeNServiceResponse chooses the response command from the request's command field, and the
 * templates copy the fields that every response record shares. The status starts as processing
 * failure, so a provider that never writes its own status answers with a failure.
 */
#include "dicom/NServiceResponse.h"

#include "dicom/DimseStatus.h"

#include <dcmtk/ofstd/ofstd.h>

namespace {

// The fields every N-service response record has alike.
template <typename Response>
void fill(Response& response, DIC_US messageId, const char* sopClass, const char* sopInstance, unsigned int opts) {
    response.MessageIDBeingRespondedTo = messageId;
    // strlcpy copies at most the field's size minus one and always terminates, so a long UID from
    // the request is cut short rather than overrunning the fixed array.
    OFStandard::strlcpy(response.AffectedSOPClassUID, sopClass, sizeof response.AffectedSOPClassUID);
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstance, sizeof response.AffectedSOPInstanceUID);
    response.DimseStatus = DimseStatus::ProcessingFailure;
    response.DataSetType = DIMSE_DATASET_NULL;
    response.opts = opts;
}

// For a request that names its instance (N-SET, N-GET).
template <typename Response, typename Request>
void fillForRequested(Response& response, const Request& request, unsigned int opts) {
    fill(response, request.MessageID, request.RequestedSOPClassUID, request.RequestedSOPInstanceUID, opts);
}

}  // namespace

T_DIMSE_Message makeNServiceResponse(const T_DIMSE_Message& request) {
    // Value-initialised, so a command not handled below comes back as a zeroed message.
    T_DIMSE_Message response{};
    switch (request.CommandField) {
        case DIMSE_N_CREATE_RQ: {
            const T_DIMSE_N_CreateRQ& rq = request.msg.NCreateRQ;
            response.CommandField = DIMSE_N_CREATE_RSP;
            // An N-CREATE starts with an empty instance UID; the provider fills it in.
            fill(response.msg.NCreateRSP, rq.MessageID, rq.AffectedSOPClassUID, "",
                 O_NCREATE_AFFECTEDSOPCLASSUID | O_NCREATE_AFFECTEDSOPINSTANCEUID);
            break;
        }
        case DIMSE_N_SET_RQ:
            response.CommandField = DIMSE_N_SET_RSP;
            fillForRequested(response.msg.NSetRSP, request.msg.NSetRQ,
                             O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID);
            break;
        case DIMSE_N_GET_RQ:
            response.CommandField = DIMSE_N_GET_RSP;
            fillForRequested(response.msg.NGetRSP, request.msg.NGetRQ,
                             O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID);
            break;
        default:
            break;
    }
    return response;
}
