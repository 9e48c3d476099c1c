#include "dicom/NServiceResponse.h"

#include "dicom/DimseStatus.h"

#include <dcmtk/ofstd/ofstd.h>

namespace {

// The fields every N-service response record has alike.
template <typename Response>
void fill(Response& response, DIC_US messageId, const char* sopClass, const char* sopInstance, unsigned int opts) {
    response.MessageIDBeingRespondedTo = messageId;
    OFStandard::strlcpy(response.AffectedSOPClassUID, sopClass, sizeof response.AffectedSOPClassUID);
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstance, sizeof response.AffectedSOPInstanceUID);
    response.DimseStatus = DimseStatus::ProcessingFailure;
    response.DataSetType = DIMSE_DATASET_NULL;
    response.opts = opts;
}

}  // namespace

T_DIMSE_Message makeNServiceResponse(const T_DIMSE_Message& request) {
    T_DIMSE_Message response{};
    switch (request.CommandField) {
        case DIMSE_N_CREATE_RQ: {
            const T_DIMSE_N_CreateRQ& rq = request.msg.NCreateRQ;
            response.CommandField = DIMSE_N_CREATE_RSP;
            fill(response.msg.NCreateRSP, rq.MessageID, rq.AffectedSOPClassUID, "",
                 O_NCREATE_AFFECTEDSOPCLASSUID | O_NCREATE_AFFECTEDSOPINSTANCEUID);
            break;
        }
        case DIMSE_N_SET_RQ: {
            const T_DIMSE_N_SetRQ& rq = request.msg.NSetRQ;
            response.CommandField = DIMSE_N_SET_RSP;
            fill(response.msg.NSetRSP, rq.MessageID, rq.RequestedSOPClassUID, rq.RequestedSOPInstanceUID,
                 O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID);
            break;
        }
        case DIMSE_N_GET_RQ: {
            const T_DIMSE_N_GetRQ& rq = request.msg.NGetRQ;
            response.CommandField = DIMSE_N_GET_RSP;
            fill(response.msg.NGetRSP, rq.MessageID, rq.RequestedSOPClassUID, rq.RequestedSOPInstanceUID,
                 O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID);
            break;
        }
        default:
            break;
    }
    return response;
}
