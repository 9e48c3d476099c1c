#pragma once

#include "dicom/MppsGroupWriter.h"
#include "dicom/MppsStatementBuilder.h"
#include "dicom/wlProviderDicom.h"

#include "dcmtools/DcmUnicodeDataset.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The data provider of one Modality Performed Procedure Step N-CREATE or N-SET
// (PS3.4 F.7).
//
// The association's MppsService makes one at its first N-CREATE or N-SET,
// calls processNCreate or processNSet for each of its requests, one after the
// other, and deletes it when the association ends. For each request the
// provider checks it, has a copy of its dataset turned into SQL statements
// (MppsStatementBuilder, through row records, one per table row), and writes
// them through the MPPS writer of the process (MppsGroupWriter),
// shared by every association: in one write transaction with the requests of
// other associations that arrive at the same time, each in a savepoint of
// its own, committed before the call returns. The provider has no connection
// of its own.
//
// N-CREATE accepts only the status "IN PROGRESS", takes the requester's SOP
// instance UID or makes one, refuses a UID that is stored already, and writes
// performed_procedure_steps with its child rows, the links (pps_has_sps) to the
// scheduled steps named in the Scheduled Step Attributes Sequence (by step ID,
// else by requested procedure ID) and the links to the performed protocol
// codes. N-SET is accepted while the stored status is "IN PROGRESS"; it
// updates the columns it carries and replaces the rows of each child table
// whose sequence it carries (the radiation dose: whose attributes it
// carries); the scheduled-step links stay.
//
// Every failure leaves its DIMSE status in the caller's wlDimseStatus and the
// response and returns a condition saying what failed. From the look-up of
// the stored instance to the last statement a request runs in one write
// transaction: a refused or failed request writes nothing (not even a new
// protocol code), and of two requests for one instance the second sees what
// the first stored (a second N-CREATE of a UID gets 0x0111, a second N-SET
// after "COMPLETED" 0x0110). The responses carry no status detail.
//
// Values reach SQL only as quoted literals (sqlQuote, or the statement
// producers of the data source). Every sequence the writers read is checked
// to be one: an element of another VR there is an invalid attribute value
// (0x0106). The SOP instance UID, the key of the stored instance, is checked
// as a UID (digits and dots, at most 64 characters, no empty component)
// before it reaches the database, whatever checkValueRepresentation says.
//
// The requests of one association, on its thread; nothing is shared but the
// writer. The part of a request inside the transaction runs on the thread
// that leads its group while the association's thread waits in the writer.
class wlProviderDicomMPPS : public wlProviderDicom {
public:
    // What the request being served is; the requirement types of the writers
    // depend on it.
    using RequestKind = MppsStatementBuilder::RequestKind;

    // createUid: the source of a new SOP instance UID for an N-CREATE that
    // brings none (the program's is Config::DicomSettings::createUID); a
    // missing source, or one that gives an empty text, fails such a request.
    // writer: the process's MPPS writer; null fails every request with
    // 0x0110 "No data source".
    wlProviderDicomMPPS(int associationId, wlProviderChecks checks, std::function<std::string()> createUid,
                        std::shared_ptr<MppsGroupWriter> writer);
    ~wlProviderDicomMPPS() override;

    // One N-CREATE: dataset is the data set as received. Good only when the
    // instance was written; the status is then 0x0000. The response's
    // DimseStatus is always written (from the status) and its
    // AffectedSOPInstanceUID once the UID is known free and the dataset is
    // copied. A null dataset gives EC_IllegalParameter and touches neither
    // status nor response.
    virtual OFCondition processNCreate(const T_DIMSE_N_CreateRQ& request, DcmDataset* dataset,
                                       T_DIMSE_N_CreateRSP& response, wlDimseStatus& status);

    // One N-SET of the request's Requested SOP Instance UID with the
    // modifications as received; as processNCreate, without the UID in the
    // response (the caller copies the requested one).
    virtual OFCondition processNSet(const T_DIMSE_N_SetRQ& request, DcmDataset* modifications,
                                    T_DIMSE_N_SetRSP& response, wlDimseStatus& status);

    // Whether text can be a stored SOP instance UID: 1 to 64 characters,
    // digits in components separated by single dots, none empty.
    static bool isValidUid(const std::string& text);

private:
    // Forgets the previous request of the association and points the status
    // word at status, set to 0x0110 until the request passes.
    void beginRequest(RequestKind kind, wlDimseStatus& status);
    // The UID of the request: the given one, or for an empty one a new one
    // (info line). Checked as a UID (failing with invalidStatus) and, while
    // checkValueRepresentation is on, with the UI value check (0x0110).
    OFCondition setSopInstanceUid(const std::string& requestUid, std::uint16_t invalidStatus);
    OFCondition copyDataset(DcmDataset* dataset);
    // Whether the stored instance has the status "IN PROGRESS" (on the open
    // connection).
    bool isStoredStatusInProgress();
    // The refusal of an N-SET on an instance that is no longer "IN PROGRESS".
    OFCondition noLongerUpdatable();
    // Runs work through the writer, in the transaction of its group, with
    // connection() the writer's connection: its statements are committed with
    // the group when work succeeds and undone otherwise. Without a writer, a
    // failure (0x0110) and work does not run.
    OFCondition inWriteTransaction(const std::function<OFCondition()>& work);
    // The writer's connection, while work of inWriteTransaction runs.
    Database::wlDatasource& connection() const { return *connection_; }
    // Runs the statements (inside inWriteTransaction).
    OFCondition writeStatements(const std::vector<std::string>& statements);
    // Sets the status word and returns a failure condition with text, logged
    // as "SCP-<id>: <text>" at error level.
    OFCondition fail(std::uint16_t dimseStatus, const std::string& text);
    // The builder of the request's statements, on the open connection.
    MppsStatementBuilder statementBuilder();

    std::function<std::string()> createUid_;
    std::shared_ptr<MppsGroupWriter> writer_;
    // Set while the request's work runs (on the thread leading its group).
    Database::wlDatasource* connection_ = nullptr;
    std::uint16_t* statusWord_ = nullptr;
    std::string sopInstanceUid_;
    RequestKind requestKind_ = RequestKind::NCreate;
    std::unique_ptr<DcmUnicodeDataset> dataset_;
};
