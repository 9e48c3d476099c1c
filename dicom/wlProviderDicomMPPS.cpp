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

#include <mutex>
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
    beginRequest(RequestKind::NCreate, status);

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
    const DatabaseSession session(*this, result);
    if (result.good()) {
        result = inWriteTransaction([&]() -> OFCondition {
            stdext::getLog().debug("Verify that MPPS instance does not exist");
            if (datasource()->performedProcedureStepExists(sopInstanceUid_)) {
                return fail(DimseStatus::DuplicateSOPInstance, "Duplicate SOP Instance");
            }
            OFCondition step = copyDataset(dataset);
            if (step.bad()) return step;
            OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstanceUid_.c_str(),
                                sizeof response.AffectedSOPInstanceUID);
            std::vector<std::string> statements;
            step = buildCreateStatements(statements);
            return step.good() ? writeStatements(statements) : step;
        });
        if (result.good()) *statusWord_ = DimseStatus::Success;
    }
    response.DimseStatus = *statusWord_;
    return result;
}

OFCondition wlProviderDicomMPPS::processNSet(const T_DIMSE_N_SetRQ& request, DcmDataset* modifications,
                                             T_DIMSE_N_SetRSP& response, wlDimseStatus& status) {
    if (modifications == nullptr) return EC_IllegalParameter;
    beginRequest(RequestKind::NSet, status);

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
    const DatabaseSession session(*this, result);
    if (result.good()) {
        result = inWriteTransaction([&]() -> OFCondition {
            if (!datasource()->performedProcedureStepExists(sopInstanceUid_)) {
                return fail(DimseStatus::NoSuchSOPInstance, "No such SOP Instance");
            }
            OFString requestedStatus;
            (void)modifications->findAndGetOFString(DCM_PerformedProcedureStepStatus, requestedStatus);
            if (!requestedStatus.empty() && requestedStatus != inProgress && requestedStatus != "COMPLETED" &&
                requestedStatus != "DISCONTINUED") {
                return fail(DimseStatus::InvalidAttributeValue, "Performed Procedure Step Status is invalid");
            }
            OFCondition step = copyDataset(modifications);
            if (step.bad()) return step;
            if (!isStoredStatusInProgress()) return noLongerUpdatable();
            std::vector<std::string> statements;
            step = buildSetStatements(statements);
            return step.good() ? writeStatements(statements) : step;
        });
        if (result.good()) *statusWord_ = DimseStatus::Success;
    }
    response.DimseStatus = *statusWord_;
    return result;
}

void wlProviderDicomMPPS::beginRequest(RequestKind kind, wlDimseStatus& status) {
    requestKind_ = kind;
    statusWord_ = &status.status;
    *statusWord_ = DimseStatus::ProcessingFailure;
    sopInstanceUid_.clear();
    clearDataset(dataset_.get());
    dataset_.reset();
}

OFCondition wlProviderDicomMPPS::noLongerUpdatable() {
    return fail(DimseStatus::ProcessingFailure, "Performed Procedure Step Object may no longer be updated");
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
    const std::string stored = datasource()->querySingleValue(
        "SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid_) + ";");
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

wlProviderDicomMPPS::DatabaseSession::DatabaseSession(wlProviderDicomMPPS& provider, OFCondition& result)
    : provider_(provider), result_(result) {
    if (result.bad()) return;
    active_ = true;
    Database::wlDatasource* source = provider.datasource();
    if (source == nullptr) {
        result = provider.fail(DimseStatus::ProcessingFailure, "No data source");
        return;
    }
    result = source->open(false);
    if (result.bad()) {
        stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", provider.associationId(), result.text()));
    }
}

wlProviderDicomMPPS::DatabaseSession::~DatabaseSession() {
    // A request that failed leaves no connection behind in a state nobody
    // knows (a rollback that failed, a lock still held): the next request
    // opens a fresh one. Failures are rare; the connection of the requests
    // that pass stays open for the association's next one.
    if (!active_ || result_.good()) return;
    if (Database::wlDatasource* source = provider_.datasource()) (void)source->close();
}

OFCondition wlProviderDicomMPPS::inWriteTransaction(const std::function<OFCondition()>& work) {
    // SQLite lets one connection write at a time, and a connection that finds
    // the file locked (by a writer, or by a reader while a writer commits)
    // polls with sleeps that grow to 100 ms: with several modalities reporting
    // at once, an unlucky request waited seconds while others passed. The
    // requests of this process queue here instead, their reads included, and
    // take the database the moment it is free.
    static std::mutex writers;
    const std::lock_guard queue(writers);
    bool workFailed = false;
    const OFCondition result = datasource()->runTransaction([&] {
        const OFCondition done = work();
        workFailed = done.bad();
        return done;
    });
    // The database itself failed (begin, commit): the work's own failures
    // have been logged where they happened.
    if (result.bad() && !workFailed) {
        stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", associationId(), result.text()));
    }
    return result;
}

OFCondition wlProviderDicomMPPS::writeStatements(const std::vector<std::string>& statements) {
    const OFCondition result = datasource()->runStatements(statements);
    if (result.bad()) stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", associationId(), result.text()));
    return result;
}
