#pragma once

#include "config/DicomEntity.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>
#include <optional>
#include <string>

// One accepted association as the DICOM services see it: the association
// itself, its number (the "SCP-<id>: " of every log line), the configured
// entity of the calling AE, looked up once when the association's command
// loop begins, and the DIMSE mode and time-out for data sets. Holds the
// receive and send steps the services share.
//
// Made by wlDicomScp on the association's thread for the length of its
// command loop; used by that thread only.
class DicomAssociation {
public:
    // assoc: not owned, outlives this object. entity: the calling AE's, or
    // none (the services then apply no entity's settings).
    DicomAssociation(T_ASC_Association* assoc, int id, std::optional<Config::DicomEntity> entity,
                     T_DIMSE_BlockingMode blockingMode, int dimseTimeout);

    // The configured entity whose AE title the peer called with, read from the
    // DICOM settings; none when the title is not configured.
    static std::optional<Config::DicomEntity> findCallingEntity(T_ASC_Association* assoc);

    T_ASC_Association* assoc() const { return assoc_; }
    int id() const { return id_; }
    const std::optional<Config::DicomEntity>& entity() const { return entity_; }
    T_DIMSE_BlockingMode blockingMode() const { return blockingMode_; }
    int dimseTimeout() const { return dimseTimeout_; }

    // Receives the data set of the current request in memory, with the DIMSE
    // mode and time-out; presId is the context it came on. Fails with
    // DIMSE_ILLEGALASSOCIATION without an association.
    OFCondition receiveDataset(T_ASC_PresentationContextID& presId, std::unique_ptr<DcmDataset>& dataset);

    // Sends an N-service response (name: "N-CREATE", "N-SET", "N-GET") on
    // presId with its data set (may be null), logging the message at debug
    // level and the send at info (error when it fails). Returns the send's
    // condition.
    OFCondition sendResponse(T_DIMSE_Message& response, DcmDataset* dataset, T_ASC_PresentationContextID presId,
                             const char* name);

private:
    T_ASC_Association* assoc_;
    int id_;
    std::optional<Config::DicomEntity> entity_;
    T_DIMSE_BlockingMode blockingMode_;
    int dimseTimeout_;  // seconds
};
