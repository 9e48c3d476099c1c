#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/ofstd/ofstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A modality's MPPS requester, written on DCMTK's DcmSCU as a modality
// would write it: N-CREATE, N-SET and N-GET of Modality Performed Procedure
// Step instances over one association, each waiting for its response. DcmSCU
// has no N-CREATE, N-SET or N-GET of its own, so the requests go through its
// DIMSE message interface. One association per object; one thread at a time.
//
//   MppsScu scu("REMOTEAE", "KRVN", port);
//   ASSERT_TRUE(scu.connect().good());
//   MppsScu::Response created = scu.nCreate("1.2.3", dataset);
class MppsScu : public DcmSCU {
public:
    struct Response {
        OFCondition condition = EC_Normal;  // of the exchange, not of the request
        std::uint16_t status = 0xFFFF;
        std::string affectedSopInstanceUid;  // empty when the response carries none
        std::unique_ptr<DcmDataset> dataset;  // N-GET: the answer, when the response carries one
    };

    // timeoutSeconds bounds the connection and every wait for a response.
    MppsScu(const std::string& callingAETitle, const std::string& calledAETitle, int port, int timeoutSeconds = 10) {
        setAETitle(callingAETitle.c_str());
        setPeerAETitle(calledAETitle.c_str());
        setPeerHostName("127.0.0.1");
        setPeerPort(static_cast<Uint16>(port));
        setACSETimeout(static_cast<Uint32>(timeoutSeconds));
        setDIMSETimeout(static_cast<Uint32>(timeoutSeconds));
        setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        setConnectionTimeout(timeoutSeconds);
        OFList<OFString> syntaxes;
        syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
        syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
        addPresentationContext(UID_ModalityPerformedProcedureStepSOPClass, syntaxes);
    }

    ~MppsScu() override {
        if (isConnected()) releaseAssociation();
    }

    OFCondition connect() {
        OFCondition cond = initNetwork();
        return cond.good() ? negotiateAssociation() : cond;
    }

    // N-CREATE of the instance sopInstanceUid (empty: the request names none,
    // the provider makes one) with dataset.
    Response nCreate(const std::string& sopInstanceUid, DcmDataset& dataset) {
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_CREATE_RQ;
        T_DIMSE_N_CreateRQ& create = request.msg.NCreateRQ;
        create.MessageID = ++messageId_;
        OFStandard::strlcpy(create.AffectedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass,
                            sizeof create.AffectedSOPClassUID);
        if (!sopInstanceUid.empty()) {
            OFStandard::strlcpy(create.AffectedSOPInstanceUID, sopInstanceUid.c_str(),
                                sizeof create.AffectedSOPInstanceUID);
            create.opts = O_NCREATE_AFFECTEDSOPINSTANCEUID;
        }
        create.DataSetType = DIMSE_DATASET_PRESENT;
        return exchange(request, dataset, DIMSE_N_CREATE_RSP);
    }

    // N-SET of the instance sopInstanceUid with the modifications.
    Response nSet(const std::string& sopInstanceUid, DcmDataset& modifications) {
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_SET_RQ;
        T_DIMSE_N_SetRQ& set = request.msg.NSetRQ;
        set.MessageID = ++messageId_;
        OFStandard::strlcpy(set.RequestedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass,
                            sizeof set.RequestedSOPClassUID);
        OFStandard::strlcpy(set.RequestedSOPInstanceUID, sopInstanceUid.c_str(), sizeof set.RequestedSOPInstanceUID);
        set.DataSetType = DIMSE_DATASET_PRESENT;
        return exchange(request, modifications, DIMSE_N_SET_RSP);
    }

    // N-GET of the instance sopInstanceUid; attributes empty: the request has
    // no Attribute Identifier List (all attributes).
    Response nGet(const std::string& sopInstanceUid, const std::vector<DcmTagKey>& attributes = {}) {
        std::vector<DIC_US> words;
        for (const DcmTagKey& tag : attributes) {
            words.push_back(tag.getGroup());
            words.push_back(tag.getElement());
        }
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_N_GET_RQ;
        T_DIMSE_N_GetRQ& get = request.msg.NGetRQ;
        get.MessageID = ++messageId_;
        OFStandard::strlcpy(get.RequestedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass,
                            sizeof get.RequestedSOPClassUID);
        OFStandard::strlcpy(get.RequestedSOPInstanceUID, sopInstanceUid.c_str(), sizeof get.RequestedSOPInstanceUID);
        get.DataSetType = DIMSE_DATASET_NULL;
        get.ListCount = static_cast<int>(words.size());
        get.AttributeIdentifierList = words.empty() ? nullptr : words.data();
        return exchange(request, nullptr, DIMSE_N_GET_RSP);
    }

private:
    Response exchange(T_DIMSE_Message& request, DcmDataset& dataset, T_DIMSE_Command expected) {
        return exchange(request, &dataset, expected);
    }

    Response exchange(T_DIMSE_Message& request, DcmDataset* dataset, T_DIMSE_Command expected) {
        Response result;
        const T_ASC_PresentationContextID presId =
            findPresentationContextID(UID_ModalityPerformedProcedureStepSOPClass, "");
        if (presId == 0) {
            result.condition = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
            return result;
        }
        result.condition = sendDIMSEMessage(presId, &request, dataset);
        if (result.condition.bad()) return result;

        T_DIMSE_Message response{};
        T_ASC_PresentationContextID responsePresId = 0;
        DcmDataset* detail = nullptr;
        result.condition = receiveDIMSECommand(&responsePresId, &response, &detail);
        delete detail;
        if (result.condition.bad()) return result;
        if (response.CommandField != expected) {
            result.condition = DIMSE_BADCOMMANDTYPE;
            return result;
        }
        if (expected == DIMSE_N_CREATE_RSP) {
            const T_DIMSE_N_CreateRSP& created = response.msg.NCreateRSP;
            result.status = created.DimseStatus;
            if ((created.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) != 0) {
                result.affectedSopInstanceUid = created.AffectedSOPInstanceUID;
            }
            if (created.DataSetType != DIMSE_DATASET_NULL) result.condition = dropDataset();
        } else if (expected == DIMSE_N_GET_RSP) {
            const T_DIMSE_N_GetRSP& get = response.msg.NGetRSP;
            result.status = get.DimseStatus;
            if ((get.opts & O_NGET_AFFECTEDSOPINSTANCEUID) != 0) {
                result.affectedSopInstanceUid = get.AffectedSOPInstanceUID;
            }
            if (get.DataSetType != DIMSE_DATASET_NULL) result.condition = receiveDataset(result.dataset);
        } else {
            const T_DIMSE_N_SetRSP& set = response.msg.NSetRSP;
            result.status = set.DimseStatus;
            if ((set.opts & O_NSET_AFFECTEDSOPINSTANCEUID) != 0) {
                result.affectedSopInstanceUid = set.AffectedSOPInstanceUID;
            }
            if (set.DataSetType != DIMSE_DATASET_NULL) result.condition = dropDataset();
        }
        return result;
    }

    // DcmSCU keeps its own counter to itself.
    Uint16 messageId_ = 0;

    OFCondition receiveDataset(std::unique_ptr<DcmDataset>& received) {
        T_ASC_PresentationContextID presId = 0;
        DcmDataset* dataset = nullptr;
        const OFCondition cond = receiveDIMSEDataset(&presId, &dataset);
        received.reset(dataset);
        return cond;
    }

    OFCondition dropDataset() {
        std::unique_ptr<DcmDataset> dropped;
        return receiveDataset(dropped);
    }
};

}  // namespace testing_support
