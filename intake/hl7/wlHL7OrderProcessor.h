#pragma once

#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/wlDatasource.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7FieldReference.h"
#include "intake/mapping/MappingConfiguration.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

class wlHL7MessageQueue;

// Handles one accepted HL7 message (ORM^O01 and OMG^O19 orders, ADT^A08
// patient updates, ADT^A40 patient merges) against the worklist database.
//
// The field mapping. The DCMTag rules of the message type's Mapping in
// mapping.xml turn the message into a Database::WorklistJob:
//
//   <DCMTag group="0008" element="0050" dictionary="">OBR-2.1|ORC-2.1|ORC-3.1</DCMTag>
//   <DCMTag group="0040" element="0100" sequence="true"> ...rules inside the sequence... </DCMTag>
//
// A rule's text holds field references (see HL7FieldReference.h) separated
// by '|'; the first non-empty value wins, a reference that fails ends the
// search. "ORC" and "OBR" name the segments of the order being handled (the
// ORC at the order's position and the segment after it); other segments are
// the first of their name, so all orders of a message share PID, PV1 and MSH.
// Every value is converted by its tag (names, start date and time, accession
// number) or through the rule's dictionary, then falls back to the rule's
// default, and is put into the job, also when empty.
//
// The bookkeeping. Beside the job, one hl7_msh row per processed message
// header and one hl7_orders row per order link the order's imaging service
// request to the message that created or last changed it, with its HL7
// status codes. The order's accession number there is the one the mapping
// produced for this order (so the row and the job always agree), else ORC-2.1,
// else ORC-3.1. Every value reaches SQL as a quoted literal (sqlQuote).
//
// Life and threads. One processor per message, made by the provider factory
// on the connection the HL7 queue's worker lends it (the worker keeps one
// connection for the messages it handles one after another), used by that
// thread only: the constructor, setResponseQueue, one process, the
// destructor. The mapping configuration is shared and only read. process
// opens the data source and leaves it open; the job store operations and the
// bookkeeping steps leave an open data source open, and open a closed one for
// themselves and close it again when done. A new order is stored in one write
// transaction: its job and its bookkeeping rows are committed together or not
// at all.
class wlHL7OrderProcessor {
public:
    using Action = MappingConfiguration::Action;

    // Takes the data source (not opened here). settings supply the value-check
    // switch and the sources of accession numbers and UIDs of the jobs (the
    // program passes those of the configuration); mapping must outlive the
    // processor. The response is an empty message of version 2.3.1.
    wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                        std::unique_ptr<Database::wlDatasource> dataSource);
    // The same on a data source lent by the caller, which outlives the
    // processor and closes it: the processor leaves it open.
    wlHL7OrderProcessor(Database::JobSettings settings, const MappingConfiguration& mapping,
                        Database::wlDatasource& lentDataSource);
    // Closes and deletes a data source of its own (its result ignored); a
    // lent one stays as it is.
    ~wlHL7OrderProcessor();

    wlHL7OrderProcessor(const wlHL7OrderProcessor&) = delete;
    wlHL7OrderProcessor& operator=(const wlHL7OrderProcessor&) = delete;

    // Where the response is posted; not owned.
    void setResponseQueue(wlHL7MessageQueue* queue) { responseQueue_ = queue; }

    // What became of a message.
    enum class Outcome {
        // Stored, or refused for its content (mapping, checks, wrong patient,
        // unknown order): the response says which and has been posted.
        Handled,
        // The database could not be written or read (a busy time-out, a full
        // disk, an I/O error, a failed begin or commit): no fault of the
        // message. Its response is not posted; what it wrote is to be rolled
        // back by the caller's transaction, and the message handled again
        // later. storageFailure() says why.
        NotStored,
    };

    // Handles the message (the caller's copy, which it changes): reads the
    // header, adds an empty OBR after each ORC without one when there are
    // more ORC than OBR segments, converts the text to UTF-8 (readText),
    // parses it again, and by the type:
    //   ORM^O01, OMG^O19  each ORC on its own by its order control (the
    //                     Mapping's Trigger and ExpectedValues): new, cancel
    //                     or change of its worklist job; unknown: "data error"
    //   ADT^A08           the patient's rows updated
    //   ADT^A40           two patients merged (prior ID into new ID)
    //   any other         a warning, nothing else
    // Each outcome adds to the one application response (HL7ResponseBuilder),
    // which is posted to the response queue at the end when it holds an MSH.
    // A cancel finds the order's open hl7_orders row, deletes the job, then
    // removes the row (a failed delete leaves the row, so the cancel can be
    // sent again). The data source is opened first (a failure is left to the
    // steps, which try again and log it) and left open, so that the whole
    // message runs on one connection. A message whose bytes are not valid in
    // the set its MSH-18 names is only logged (the receiver and the file
    // handler refuse such messages before they are stored): Handled.
    // NotStored when the data source met a storage failure anywhere on the
    // way (then nothing is posted), Handled otherwise.
    Outcome process(HL7Message message);

    // The storage failure behind a NotStored outcome: the database's text
    // ("database is locked", "database or disk is full").
    std::string storageFailure() const;

    // The text of the message in UTF-8: read in the character set MSH-18
    // names (HL7CharacterSet), nullopt when it holds bytes that are not valid
    // in that set; else in the code page of the message type's Mapping
    // (resolveCodePage), with a warning naming MSH-18 when it names a set
    // not known here.
    std::optional<std::string> readText(const HL7Message& message) const;

    // The segments of message with an empty OBR (the message's separators)
    // after every ORC that is not directly followed by an OBR.
    static HL7Message addMissingObrSegments(const HL7Message& message);

    // The application response built so far; empty until process.
    const HL7Message& response() const { return *response_; }

    // The control ID (MSH-10) and the message type (MSH-9 as written, e.g.
    // "ORM^O01") of the first MSH segment, both as encoded text: the first
    // two placeholders of the log texts, and the job ID of every job.
    void readMessageHeader(const HL7Message& message);
    const std::string& controlId() const { return controlId_; }
    const std::string& messageType() const { return messageType_; }

    // The ID of the Mapping for the message type: the message type itself,
    // or, when no Mapping has that ID and it has three components or more
    // ("ORM^O01^ORM_O01", usual from HL7 v2.4 on), its first two ("ORM^O01")
    // when a Mapping has those. The message type when neither is found.
    std::string mappingId() const;
    // The Mapping of mappingId(); null when there is none.
    const tinyxml2::XMLElement* findMessageMapping() const;

    // The accession number the mapping gave the last Accession Number
    // (0008,0050) value; empty at construction and when the bookkeeping has
    // used it.
    const std::string& accessionNumber() const { return accessionNumber_; }

    // ---- Field mapping. Steps of the processing, public so that tests and
    // diagnostics can drive them one by one.

    // Builds the job of the order whose ORC stands at orcPosition in the
    // message's segment list (an ADT^A08 passes 0: "ORC" then names the first
    // segment and "OBR" the second) by the rules of the Mapping's first Data
    // element. nullopt when there is no Mapping, no Data or no segment at the
    // position. The accession number of an earlier order is forgotten first.
    std::optional<Database::WorklistJob> buildJob(const HL7Message& message, std::size_t orcPosition);

    // Builds the job and runs the job store operation of action. false when
    // buildJob gives nothing; otherwise:
    //   New: insertJob (newOrder runs it in one transaction with the order's
    //     bookkeeping).
    //   Delete: deleteJob on each matching stored step: the job's step, or,
    //     when the job carries no step ID, every step of the imaging service
    //     request with the job's accession number. No match: false, with a
    //     warning (a cancel that cancels nothing is no success).
    //   Modify: updateJob, for the job's step or the steps of the request as
    //     for Delete (no match: false); a job with neither step ID nor
    //     accession number (a patient update) is updated as it is.
    bool storeJob(const HL7Message& message, std::size_t orcPosition, Action action);

    // Evaluates the DCMTag children of parent (the Data element or a sequence
    // rule) into the job under construction, with sequence as their enclosing
    // sequence tag ((FFFF,FFFF) for none). Does nothing while no job is under
    // construction. Stops at a plain rule with text but without group or
    // element, and at a sequence rule without them (warning).
    void mapDcmTags(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence, const HL7Message& message,
                    const HL7OrderSegments& order);

    // The value named by the Trigger of the Mapping's first Actions element,
    // read with the ORC at orcPosition; the whole text is one reference.
    // Empty when any of them is missing or the reference fails.
    std::string getTriggerValue(const HL7Message& message, std::size_t orcPosition) const;

    // The new (true) or prior (false) patient ID of a patient merge, from the
    // DCMTag rules of data: the first reference of each rule with text is read
    // (segments by name); with newPatientId the value of the rule for
    // (0010,0020) (group and element written exactly so) is the answer, else
    // the value of the last rule with text. Empty when a reference gives an
    // empty value.
    std::string getMergePatientId(const tinyxml2::XMLElement* data, const HL7Message& message, bool newPatientId) const;

    // The conversion of a mapped value by its tag:
    //   (0010,0010)                               convertPersonName
    //   (0032,1032) (0008,0090) (0040,1010) (0040,0006)  convertPhysicianName
    //   (0040,0002) (0010,0030)  longer than 8: its first 8 (the date of a
    //                            time stamp)
    //   (0040,0003)  characters 9 to 14 (the hhmmss of a time stamp); empty
    //                when 8 or fewer
    //   (0008,0050)  the value, or a newly drawn accession number when it is
    //                empty; kept in accessionNumber()
    //   any other    translated through the named dictionary, when one is named
    // A start or birth date of 8 characters or fewer is translated like any
    // other.
    // A drawn accession number that worklist.db holds already is drawn again
    // (warning), so a new order never lands on an old one's request.
    std::string convertValue(const DcmTagKey& tag, std::string value, const std::string& dictionary);

    // HL7 XPN (family^given^middle^suffix^prefix) to DICOM PN
    // (family^given^middle^prefix^suffix), always with four '^'. The parts are
    // split at '&' when the value holds one.
    static std::string convertPersonName(const std::string& value);
    // HL7 XCN (id^family^given^...) to DICOM PN: the ID number (up to the
    // first separator) removed, the rest as convertPersonName.
    static std::string convertPhysicianName(const std::string& value);

    // A new order, as process handles it: storeJob (New) and recordNewOrder in
    // one write transaction, so that the job and its rows are stored together
    // or not at all: a failing bookkeeping step rolls the job back (logged),
    // and a re-sent order whose bookkeeping fails leaves the stored order as it
    // was. A data source that cannot be opened stores nothing. True when the
    // transaction was committed.
    bool newOrder(const HL7Message& message, std::size_t orcPosition);

    // ---- Order bookkeeping (hl7_msh and hl7_orders rows). Each step opens a
    // closed data source for itself (and closes it again when done), runs its
    // look-ups, then its statements in one transaction; inside a transaction
    // the caller holds open (newOrder) they nest in it and are committed with
    // it. A failure is logged as "<control id> INCOMING MESSAGE
    // (<type>)(new|cancel|update): query failed (<condition>)", or without
    // the "(new)" part for the message header; the step then returns false.
    // The ORC at orcPosition and a segment after it must exist, else the order
    // steps return false.

    // A new order: the message's hl7_msh row unless the message (MSH-10 and
    // MSH-7) is recorded already, and the order's hl7_orders row unless its
    // accession number has one already.
    bool recordNewOrder(const HL7Message& message, std::size_t orcPosition);
    // A cancel: deletes the hl7_orders row of the open order with the order's
    // accession number. false when there is no open order row.
    bool removeOrderRecord(const HL7Message& message, std::size_t orcPosition);
    // A change: the open order's hl7_msh row takes the header of this message
    // and its hl7_orders row the status of the change. false when there is no
    // open order row.
    bool recordOrderChange(const HL7Message& message, std::size_t orcPosition);
    // A patient update or merge: a new hl7_msh row, also for a repeated message.
    bool recordMessageHeader(const HL7Message& message);

    // The order's accession number: the one the mapping gave this very ORC
    // (then used up), else ORC-2.1, else ORC-3.1 (first part of the first
    // repetition; an absent field counts as empty).
    std::string orderAccessionNumber(const HL7Segment& orc);

    // Look-ups, each one query (inside the caller's transaction when one is
    // open; on a closed data source opened and closed again for it); a
    // failure counts as no row.
    // Whether an hl7_msh row has the message's MSH-10 and MSH-7.
    bool messageRecordExists(const HL7Message& message);
    // Whether any hl7_orders row belongs to the request with that accession
    // number, whatever its statuses.
    bool orderRecordExists(const std::string& accessionNumber);
    // The hl7_msh key of the open order of that accession number: exactly one
    // hl7_orders row, its message_status not "CA" and its order_status empty;
    // "0" otherwise.
    std::string findOpenOrderRecord(const std::string& accessionNumber);

    // The statements; every value a quoted literal.
    static std::string makeMessageInsert(const HL7Message& message);
    // Empty when MSH-10, the accession number or ORC-1 is empty.
    static std::string makeOrderInsert(const HL7Message& message, const HL7Segment& orc,
                                       const std::string& accessionNumber);
    static std::string makeMessageUpdate(const std::string& messageKey, const HL7Segment& msh);
    static std::string makeOrderUpdate(const std::string& accessionNumber, const HL7Segment& orc);
    static std::string makeOrderDelete(const std::string& accessionNumber);

private:
    // ---- Processing (see process).
    int processOrder(const HL7Message& message);
    int processOrderControls(const HL7Message& message);
    int handleNewOrder(const HL7Message& message, std::size_t orcPosition);
    int handleCancelOrder(const HL7Message& message, std::size_t orcPosition);
    int handleModifyOrder(const HL7Message& message, std::size_t orcPosition);
    bool cancelOrder(const HL7Message& message, std::size_t orcPosition);
    bool modifyOrder(const HL7Message& message, std::size_t orcPosition);
    int handlePatientUpdate(const HL7Message& message);
    int handlePatientMerge(const HL7Message& message);
    enum class PatientUpdate { Updated, NotStored, Failed };
    // A patient update of a patient that worklist.db does not hold changes
    // nothing (a RIS sends one for every patient, not only those with
    // orders): NotStored, with one info line.
    PatientUpdate updatePatient(const HL7Message& message);
    // Whether a patient with that ID is stored; nullopt when the look-up
    // failed (logged).
    std::optional<bool> isPatientStored(const std::string& patientId);
    bool mergePatient(const HL7Message& message);
    // One outcome of the message into the response.
    void respond(const HL7Message& message, const char* ackStatus, const char* eventText);
    // Deletes the hl7_orders row of the request with that accession number
    // in a step of its own; a row that is gone already counts as deleted.
    bool deleteOrderRecord(const std::string& accessionNumber);

    bool insertOrderJob(Database::WorklistJob job);
    // A cancel (Delete) or change (Modify) of the stored steps the job names.
    bool changeOrderJob(const Database::WorklistJob& job, Action action);
    // The procedure step IDs of the stored steps the job names: its own step,
    // or when it carries no step ID, the steps of the request with its
    // accession number. nullopt when the look-up failed (logged).
    std::optional<std::vector<std::string>> findOrderSteps(const Database::WorklistJob& job);

    std::string drawAccessionNumber();
    // The start of a bookkeeping step: opens the data source when closed.
    // True when the step opened it (then endStep closes it again).
    OFCondition beginStep(bool& openedHere);
    // The end of a bookkeeping step: closes the data source when the step
    // opened it; a bad result is logged as the step's "query failed" warning
    // (kind "(new)", "(cancel)", "(update)" or "" for the message header).
    // True when result is good.
    bool endStep(const OFCondition& result, const char* kind, bool openedHere);
    // Runs a read on the data source, opening it for the read when closed.
    OFCondition readRows(const std::string& sql, std::vector<Database::ResultRow>& rows);
    // A bookkeeping look-up: the query; false when it fails. Opens a closed
    // data source for itself and closes it again.
    bool lookUp(const std::string& sql, std::vector<Database::ResultRow>& rows);
    // Runs the statements in one transaction (runTransaction), each only
    // while all before succeeded; the first failing condition, rolled back;
    // Normal otherwise.
    OFCondition runInTransaction(const std::vector<std::string>& statements);
    // The ORC at position and the segment after it; null orc when either is
    // missing.
    static HL7OrderSegments orderSegmentsAt(const HL7Message& message, std::size_t position);

    std::string controlId_;
    std::string messageType_;
    std::unique_ptr<Database::wlDatasource> ownDataSource_;  // null for a lent one
    Database::wlDatasource* dataSource_;                     // the own or the lent one
    std::unique_ptr<Database::WorklistJob> job_;             // under construction, in buildJob only
    wlHL7MessageQueue* responseQueue_ = nullptr;
    std::unique_ptr<HL7Message> response_;
    std::string accessionNumber_;
    const HL7Segment* accessionNumberOrc_ = nullptr;  // the ORC whose mapping gave accessionNumber_

    const Database::JobSettings settings_;
    const MappingConfiguration& mapping_;
    const HL7Segment* mappedOrc_ = nullptr;  // the ORC of the job under construction
};
