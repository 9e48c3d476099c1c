#include "dicom/wlProviderDicomMPPS.h"

#include "dicom/DimseStatus.h"

#include "database/DicomValueCheck.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/ofstd/ofstd.h>

#include <fmt/format.h>

#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr const char* inProgress = "IN PROGRESS";
constexpr std::size_t maxUidLength = 64;

// A value from outside, short enough for a log line.
std::string shown(const std::string& value) {
    return value.size() <= maxUidLength ? value : value.substr(0, maxUidLength) + "...";
}

}  // namespace

wlProviderDicomMPPS::wlProviderDicomMPPS(int associationId, wlProviderChecks checks,
                                         std::function<std::string()> createUid,
                                         std::unique_ptr<Database::wlDatasource> datasource)
    : wlProviderDicom(associationId, checks, std::move(datasource)), createUid_(std::move(createUid)) {
    // The MPPS responses never carry a status detail; the elements exist, empty.
    resetStatusDetailElements();
}

wlProviderDicomMPPS::~wlProviderDicomMPPS() {
    clearDataset(dataset_.get());
}

bool wlProviderDicomMPPS::isValidUid(const std::string& text) {
    if (text.empty() || text.size() > maxUidLength) return false;
    bool componentEmpty = true;
    for (const char c : text) {
        if (c == '.') {
            if (componentEmpty) return false;
            componentEmpty = true;
        } else if (c >= '0' && c <= '9') {
            componentEmpty = false;
        } else {
            return false;
        }
    }
    return !componentEmpty;
}

OFCondition wlProviderDicomMPPS::fail(std::uint16_t dimseStatus, const std::string& text) {
    *statusWord_ = dimseStatus;
    stdext::getLog().error(fmt::format("SCP-{}: {}", associationId(), text));
    return stdext::makeCondition(text);
}

OFCondition wlProviderDicomMPPS::processNCreate(const T_DIMSE_N_CreateRQ& request, DcmDataset* dataset,
                                                T_DIMSE_N_CreateRSP& response, wlDimseStatus& status) {
    if (dataset == nullptr) return EC_IllegalParameter;
    statusWord_ = &status.status;
    *statusWord_ = DimseStatus::ProcessingFailure;
    requestKind_ = RequestKind::NCreate;

    OFCondition result = EC_Normal;
    OFString requestedStatus;
    if (!dataset->tagExists(DCM_PerformedProcedureStepStatus)) {
        result = fail(DimseStatus::MissingAttribute, "Procedure Step Status absent");
    } else if (dataset->findAndGetOFString(DCM_PerformedProcedureStepStatus, requestedStatus).bad() ||
               requestedStatus != inProgress) {
        // An element that cannot be read as text (a sequence) is a value, and
        // not the one wanted.
        result = fail(requestedStatus.empty() && !dataset->tagExistsWithValue(DCM_PerformedProcedureStepStatus)
                          ? DimseStatus::MissingAttributeValue
                          : DimseStatus::InvalidAttributeValue,
                      "MPPS dataset is not IN PROGRESS");
    }

    if (result.good()) {
        const bool uidGiven = (request.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) != 0;
        result = setSopInstanceUid(uidGiven ? request.AffectedSOPInstanceUID : "", DimseStatus::InvalidAttributeValue);
    }
    if (result.good()) {
        stdext::getLog().debug("Verify that MPPS instance does not exist");
        if (datasource() == nullptr) {
            result = fail(DimseStatus::ProcessingFailure, "No data source");
        } else if (datasource()->performedProcedureStepExists(sopInstanceUid_)) {
            result = fail(DimseStatus::DuplicateSOPInstance, "Duplicate SOP Instance");
        }
    }
    if (result.good()) result = copyDataset(dataset);
    if (result.good()) {
        OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstanceUid_.c_str(),
                            sizeof response.AffectedSOPInstanceUID);
        std::list<std::string> statements;
        result = buildCreateStatements(statements);
        if (result.good()) {
            result = writeStatements(statements);
            if (result.bad()) {
                stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", associationId(), result.text()));
            } else {
                *statusWord_ = DimseStatus::Success;
            }
        }
    }
    response.DimseStatus = *statusWord_;
    return result;
}

OFCondition wlProviderDicomMPPS::processNSet(const T_DIMSE_N_SetRQ& request, DcmDataset* modifications,
                                             T_DIMSE_N_SetRSP& response, wlDimseStatus& status) {
    if (modifications == nullptr) return EC_IllegalParameter;
    requestKind_ = RequestKind::NSet;
    statusWord_ = &status.status;
    *statusWord_ = DimseStatus::ProcessingFailure;

    OFCondition result = EC_Normal;
    const std::string requestedUid = request.RequestedSOPInstanceUID;
    if (requestedUid.empty()) {
        stdext::getLog().warning(fmt::format("SCP-{}: Requested SOP Instance UID is empty", associationId()));
        result = fail(DimseStatus::NoSuchSOPInstance, "No such SOP Instance");
    } else {
        // Checked before it reaches the database: an instance under a key that
        // is no UID cannot be stored.
        result = setSopInstanceUid(requestedUid, DimseStatus::NoSuchSOPInstance);
    }
    if (result.good()) {
        if (datasource() == nullptr) {
            result = fail(DimseStatus::ProcessingFailure, "No data source");
        } else if (!datasource()->performedProcedureStepExists(sopInstanceUid_)) {
            result = fail(DimseStatus::NoSuchSOPInstance, "No such SOP Instance");
        }
    }
    if (result.good()) {
        OFString requestedStatus;
        (void)modifications->findAndGetOFString(DCM_PerformedProcedureStepStatus, requestedStatus);
        if (!requestedStatus.empty() && requestedStatus != inProgress && requestedStatus != "COMPLETED" &&
            requestedStatus != "DISCONTINUED") {
            result = fail(DimseStatus::InvalidAttributeValue, "Performed Procedure Step Status is invalid");
        }
    }
    if (result.good()) result = copyDataset(modifications);
    if (result.good() && !isStoredStatusInProgress()) {
        result = fail(DimseStatus::ProcessingFailure, "Performed Procedure Step Object may no longer be updated");
    }
    if (result.good()) {
        std::list<std::string> statements;
        result = buildSetStatements(statements);
        if (result.good()) result = writeStatements(statements);
        if (result.good()) *statusWord_ = DimseStatus::Success;
    }
    response.DimseStatus = *statusWord_;
    return result;
}

OFCondition wlProviderDicomMPPS::setSopInstanceUid(const std::string& requestUid, std::uint16_t invalidStatus) {
    if (requestUid.empty()) {
        sopInstanceUid_ = createUid_ ? createUid_() : std::string();
        if (sopInstanceUid_.empty())
            return fail(DimseStatus::ProcessingFailure, "No SOP Instance UID could be created");
        stdext::getLog().info(fmt::format("SCP-{}: Affected SOP Instance UID not provided. Created new UID: {}",
                                          associationId(), sopInstanceUid_));
    } else {
        sopInstanceUid_ = requestUid;
    }

    if (!isValidUid(sopInstanceUid_)) {
        return fail(invalidStatus, fmt::format("SOP Instance UID '{}' is not a valid UID", shown(sopInstanceUid_)));
    }
    if (checks().checkValueRepresentation) {
        DcmUniqueIdentifier element(DCM_AffectedSOPInstanceUID);
        (void)element.putString(sopInstanceUid_.c_str());
        const OFCondition check = Database::checkDicomElementValue(&element);
        if (check.bad()) {
            *statusWord_ = invalidStatus;
            return check;
        }
    }
    return EC_Normal;
}

OFCondition wlProviderDicomMPPS::copyDataset(DcmDataset* dataset) {
    clearDataset(dataset_.get());
    dataset_.reset();
    try {
        dataset_ = std::make_unique<DcmUnicodeDataset>(*dataset);
    } catch (const std::bad_alloc& e) {
        return fail(*statusWord_, e.what());
    }
    return EC_Normal;
}

bool wlProviderDicomMPPS::isStoredStatusInProgress() {
    Database::wlDatasource& source = *datasource();
    std::string stored;
    if (source.open(false).good()) {
        stored = source.querySingleValue(
            "SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid_) + ";");
    }
    (void)source.close();
    if (stored == inProgress) return true;
    if (!stored.empty()) {
        stdext::getLog().info(fmt::format("SCP-{}: Performed Procedure Step is not IN PROGRESS", associationId()));
    } else {
        stdext::getLog().warning(
            fmt::format("SCP-{}: Unexpected result. The mpps instance '{}' does not exist in database", associationId(),
                        sopInstanceUid_));
    }
    return false;
}

OFCondition wlProviderDicomMPPS::writeStatements(const std::list<std::string>& statements) {
    Database::wlDatasource& source = *datasource();
    OFCondition result = source.open(false);
    const bool begun = result.good() && (result = source.beginTransaction()).good();
    std::vector<Database::ResultRow> rows;
    for (auto statement = statements.begin(); result.good() && statement != statements.end(); ++statement) {
        result = source.query(*statement, rows);
    }
    if (result.good()) result = source.commitTransaction();
    // Nothing of a failed request stays: what ran is discarded before the
    // connection goes (closing alone would discard it too).
    if (result.bad() && begun) (void)source.rollbackTransaction();
    (void)source.close();
    return result;
}
