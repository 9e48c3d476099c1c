#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cstdint>
#include <memory>

// The DIMSE status of one response with its optional status detail, passed
// between a request handler and its provider: the provider leaves the status
// the response must carry (DimseStatus.h) and may add a detail (Error Comment,
// Offending Element); the handler sends both. Lives for one handler call or one
// C-FIND callback call on one association thread.
class wlDimseStatus {
public:
    // That status and no detail.
    explicit wlDimseStatus(std::uint16_t initialStatus) : status(initialStatus) {}

    // The status the response carries.
    std::uint16_t status;

    // The detail, still owned by this record; null when there is none.
    DcmDataset* detail() const { return detail_.get(); }
    // Replaces the detail (deleting the one held).
    void setDetail(std::unique_ptr<DcmDataset> detail) { detail_ = std::move(detail); }
    // Hands the detail to the caller; the record then holds none.
    std::unique_ptr<DcmDataset> takeDetail() { return std::move(detail_); }

private:
    std::unique_ptr<DcmDataset> detail_;
};
