/*
 * Serves MPPS N-CREATE and N-SET requests. Each request first resets the per-request state
 * (beginRequest), then checks the Performed Procedure Step Status and the SOP Instance UID. Its
 * database work then runs inside inWriteTransaction through the shared group writer: the
 * instance's existence is checked, the request dataset is copied into dataset_, and
 * MppsStatementBuilder turns that copy into statements for writeStatements. statusWord_ points
 * into the caller's status; it starts as ProcessingFailure, failures change it, and only a fully
 * successful transaction sets Success before it is copied into the DIMSE response.
 */
#include "dicom/wlProviderDicomMPPS.h"

#include "dicom/DimseStatus.h"

#include "database/DicomValueCheck.h"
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
// The DICOM maximum length of a UI value.
constexpr std::size_t maxUidLength = 64;

// A value from outside, short enough for a log line.
std::string shown(const std::string& value) {
    // Example: a 70-character value is logged as its first 64 characters followed by "...".
    return value.size() <= maxUidLength ? value : value.substr(0, maxUidLength) + "...";
}

}  // namespace

// Has no data source of its own; every database access goes through writer_.
wlProviderDicomMPPS::wlProviderDicomMPPS(int associationId, wlProviderChecks checks,
                                         std::function<std::string()> createUid,
                                         std::shared_ptr<MppsGroupWriter> writer)
    : wlProviderDicom(associationId, checks, nullptr), createUid_(std::move(createUid)), writer_(std::move(writer)) {
    // The MPPS responses never carry a status detail; the elements exist, empty.
    resetStatusDetailElements();
}

wlProviderDicomMPPS::~wlProviderDicomMPPS() {
    // clearDataset is handed the last request's copy before the unique_ptr destroys it.
    clearDataset(dataset_.get());
}

// Accepts 1 to 64 characters of digits and dots with no empty component. Example: "1.2.840"
// passes; "1..2", ".1" and "1." fail.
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
    return MppsStatementBuilder::failRequest(*statusWord_, dimseStatus, associationId(), text);
}

// Built fresh for each use from the current request's state. It dereferences dataset_, so it may
// be called only after copyDataset has succeeded.
MppsStatementBuilder wlProviderDicomMPPS::statementBuilder() {
    return MppsStatementBuilder(*this, associationId(), requestKind_, sopInstanceUid_, *dataset_, connection(),
                                *statusWord_);
}

OFCondition wlProviderDicomMPPS::processNCreate(const T_DIMSE_N_CreateRQ& request, DcmDataset* dataset,
                                                T_DIMSE_N_CreateRSP& response, wlDimseStatus& status) {
    // A null dataset returns before beginRequest, so the caller's status is left untouched.
    if (dataset == nullptr) return EC_IllegalParameter;
    beginRequest(RequestKind::NCreate, status);

    OFCondition result = EC_Normal;
    OFString requestedStatus;
    // An absent status gives MissingAttribute, and a present status with no value gives
    // MissingAttributeValue. Any other value except "IN PROGRESS" gives InvalidAttributeValue.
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
        // The Affected SOP Instance UID is used only when its option bit is set. Otherwise the
        // empty string makes setSopInstanceUid create a UID.
        const bool uidGiven = (request.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) != 0;
        result = setSopInstanceUid(uidGiven ? request.AffectedSOPInstanceUID : "", DimseStatus::InvalidAttributeValue);
    }
    if (result.good()) {
        // The duplicate check and the insert run in one write transaction, so no other writer can
        // store the same UID between them.
        result = inWriteTransaction([&]() -> OFCondition {
            stdext::getLog().debug("Verify that MPPS instance does not exist");
            if (connection().performedProcedureStepExists(sopInstanceUid_)) {
                return fail(DimseStatus::DuplicateSOPInstance, "Duplicate SOP Instance");
            }
            OFCondition step = copyDataset(dataset);
            if (step.bad()) return step;
            // strlcpy bounds the copy to the buffer; the UID has already been checked to be at
            // most 64 characters.
            OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstanceUid_.c_str(),
                                sizeof response.AffectedSOPInstanceUID);
            std::vector<std::string> statements;
            step = statementBuilder().buildCreateStatements(statements);
            return step.good() ? writeStatements(statements) : step;
        });
        // Without success, the status stays as fail left it, or as ProcessingFailure from
        // beginRequest.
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
    // An empty UID is refused here, because setSopInstanceUid would otherwise create a new one.
    if (requestedUid.empty()) {
        stdext::getLog().warning(fmt::format("SCP-{}: Requested SOP Instance UID is empty", associationId()));
        result = fail(DimseStatus::NoSuchSOPInstance, "No such SOP Instance");
    } else {
        // Checked before it reaches the database: an instance under a key that
        // is no UID cannot be stored.
        result = setSopInstanceUid(requestedUid, DimseStatus::NoSuchSOPInstance);
    }
    if (result.good()) {
        result = inWriteTransaction([&]() -> OFCondition {
            if (!connection().performedProcedureStepExists(sopInstanceUid_)) {
                return fail(DimseStatus::NoSuchSOPInstance, "No such SOP Instance");
            }
            OFString requestedStatus;
            (void)modifications->findAndGetOFString(DCM_PerformedProcedureStepStatus, requestedStatus);
            // An empty status is allowed, since an N-SET need not change it. Any other value must
            // be one of the three states.
            if (!requestedStatus.empty() && requestedStatus != inProgress && requestedStatus != "COMPLETED" &&
                requestedStatus != "DISCONTINUED") {
                return fail(DimseStatus::InvalidAttributeValue, "Performed Procedure Step Status is invalid");
            }
            OFCondition step = copyDataset(modifications);
            if (step.bad()) return step;
            // Once the stored step is COMPLETED or DISCONTINUED, no further N-SET is written.
            if (!isStoredStatusInProgress()) return noLongerUpdatable();
            std::vector<std::string> statements;
            step = statementBuilder().buildSetStatements(statements);
            return step.good() ? writeStatements(statements) : step;
        });
        if (result.good()) *statusWord_ = DimseStatus::Success;
    }
    response.DimseStatus = *statusWord_;
    return result;
}

// statusWord_ points into the caller's status, which must outlive the request. Starting it as
// ProcessingFailure makes every early exit report failure.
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
        // An empty createUid_, or one that returns "", fails the request.
        sopInstanceUid_ = createUid_ ? createUid_() : std::string();
        if (sopInstanceUid_.empty())
            return fail(DimseStatus::ProcessingFailure, "No SOP Instance UID could be created");
        stdext::getLog().info(fmt::format("SCP-{}: Affected SOP Instance UID not provided. Created new UID: {}",
                                          associationId(), sopInstanceUid_));
    } else {
        sopInstanceUid_ = requestUid;
    }

    // Both given and created UIDs pass this check.
    if (!isValidUid(sopInstanceUid_)) {
        return fail(invalidStatus, fmt::format("SOP Instance UID '{}' is not a valid UID", shown(sopInstanceUid_)));
    }
    // The check sets the status word directly and returns its own condition rather than going
    // through fail.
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
        // Reports with the status word as it stands, ProcessingFailure unless something changed
        // it.
        return fail(*statusWord_, e.what());
    }
    return EC_Normal;
}

bool wlProviderDicomMPPS::isStoredStatusInProgress() {
    const std::string stored = connection().querySingleValue(
        "SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid_) + ";");
    // An empty result, whether the row is missing or the status is empty, is reported as a missing
    // instance; both cases return false.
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

OFCondition wlProviderDicomMPPS::inWriteTransaction(const std::function<OFCondition()>& work) {
    if (!writer_) return fail(DimseStatus::ProcessingFailure, "No data source");
    // Set and read by the thread that leads the group, which may be another
    // association's; the writer hands the outcome back to this thread.
    bool workFailed = false;
    // The lambda may run on another association's thread. connection_ is valid only during work
    // and is cleared even when work throws.
    const OFCondition result = writer_->run([&](Database::wlDatasource& connection) {
        connection_ = &connection;
        OFCondition done = EC_IllegalCall;
        try {
            done = work();
        } catch (...) {
            connection_ = nullptr;
            throw;
        }
        connection_ = nullptr;
        workFailed = done.bad();
        return done;
    });
    // The database itself failed (open, begin, commit): the work's own
    // failures have been logged where they happened.
    if (result.bad() && !workFailed) {
        stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", associationId(), result.text()));
    }
    return result;
}

OFCondition wlProviderDicomMPPS::writeStatements(const std::vector<std::string>& statements) {
    const OFCondition result = connection().runStatements(statements);
    if (result.bad()) stdext::getLog().error(fmt::format("SCP-{}: Query failed ({})", associationId(), result.text()));
    return result;
}
