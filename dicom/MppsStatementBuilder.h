#pragma once

#include "dicom/wlProviderDicom.h"

#include "database/Relation.h"
#include "database/wlDatasource.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

// The table writers of one MPPS N-CREATE or N-SET: the request's data set,
// attribute by attribute, into row records of the performed-procedure-step
// tables (one per table row), and those into the request's SQL statements.
//
// N-CREATE gives the INSERTs of performed_procedure_steps and its child rows,
// the links (pps_has_sps) to the scheduled steps named in the Scheduled Step
// Attributes Sequence (by step ID, else by requested procedure ID) and the
// links to the performed protocol codes (a new code is stored on the way).
// N-SET gives the UPDATE of the columns it carries and, for each child table
// whose sequence it carries (the radiation dose: whose attributes it
// carries), the DELETE of its rows and the INSERTs of the new ones.
//
// Every attribute is checked against its requirement type (which depends on
// the request kind and, for the end of the step, on the status requested)
// through the provider's CheckAttribute. Every sequence read is checked to be
// one: an element of another VR there is an invalid attribute value (0x0106).
// A failure leaves its DIMSE status in the status word and returns a
// condition saying what failed, logged as "SCP-<id>: <text>".
//
// Made by wlProviderDicomMPPS for one request inside its write transaction,
// on the thread that runs it; connection is the writer's, open.
class MppsStatementBuilder {
public:
    // What the request being served is; the requirement types depend on it.
    enum class RequestKind { NCreate, NSet };

    // All arguments are the caller's and outlive the builder: checker makes
    // the attribute checks, dataset is the request's copy, statusWord the
    // request's status.
    MppsStatementBuilder(wlProviderDicom& checker, int associationId, RequestKind kind,
                         const std::string& sopInstanceUid, DcmItem& dataset, Database::wlDatasource& connection,
                         std::uint16_t& statusWord);

    // The statements of an N-CREATE or an N-SET, appended to statements.
    OFCondition buildCreateStatements(std::vector<std::string>& statements);
    OFCondition buildSetStatements(std::vector<std::string>& statements);

    // Sets statusWord to dimseStatus and returns a failure condition with
    // text, logged as "SCP-<associationId>: <text>" at error level.
    static OFCondition failRequest(std::uint16_t& statusWord, std::uint16_t dimseStatus, int associationId,
                                   const std::string& text);

private:
    using RowList = std::list<Database::Relation>;
    // An attribute of a row and its requirement type.
    struct Column {
        DcmTagKey tag;
        std::uint16_t requirement;
    };

    OFCondition fail(std::uint16_t dimseStatus, const std::string& text);
    Database::wlDatasource& connection() const { return connection_; }

    // The column step: checks tag in item against its requirement type and,
    // when it holds a value, appends its column (found in the dictionary
    // under sequence) with the value as UTF-8 to row.
    OFCondition addAttributeValue(Database::Relation& row, DcmItem* item, std::uint16_t requirementType,
                                  const DcmTagKey& tag, const DcmTagKey& sequence);
    // The column step for each of columns, in order, until one fails.
    OFCondition addAttributeValues(Database::Relation& row, DcmItem* item, std::initializer_list<Column> columns,
                                   const DcmTagKey& sequence);
    // The status the request carries; empty when absent.
    std::string getRequestedStatus();
    bool isFinal();
    // The sequence tag of item: null when absent, a failure (0x0106) when the
    // element there is not a sequence.
    OFCondition findSequence(DcmItem& item, const DcmTagKey& tag, DcmSequenceOfItems*& sequence);
    // Item index of sequence, or a failure with itemText (logged).
    OFCondition getItem(DcmSequenceOfItems& sequence, unsigned long index, const char* itemText, DcmItem*& item);
    // Appends pps_fk = UID and names the row after table.
    void finishChildRow(Database::Relation& row, const char* table);

    OFCondition addPerformedProcedureStep(RowList& rows);
    OFCondition addScheduledStepLinks(RowList& rows);
    OFCondition addPerformedSeries(RowList& rows);
    OFCondition addReferencedInstances(RowList& rows, DcmItem& seriesItem, const DcmTagKey& sequenceTag,
                                       const char* table);
    OFCondition addProtocolCodes(RowList& rows);
    OFCondition addRadiationDose(RowList& rows);
    OFCondition addExposureDoses(RowList& rows);
    OFCondition addPerformedReasons(RowList& rows);
    OFCondition addDiscontinuationReason(RowList& rows);
    OFCondition addBillingProcedureSteps(RowList& rows);
    OFCondition addFilmConsumption(RowList& rows);
    OFCondition addBillingSupplies(RowList& rows);
    // The rows of a sequence of the performed step in table, one per item,
    // each with the columns (in the items, under that sequence); with
    // onlyWhenFilled an item without any of them gives no row.
    OFCondition addItemRows(RowList& rows, const DcmTagKey& sequenceTag, const char* table,
                            std::initializer_list<Column> columns, bool onlyWhenFilled);
    // The INSERT statement of every row, appended to statements.
    OFCondition produceInserts(const RowList& rows, std::vector<std::string>& statements);

    wlProviderDicom& checker_;
    const int associationId_;
    const RequestKind requestKind_;
    const std::string& sopInstanceUid_;
    DcmItem& dataset_;
    Database::wlDatasource& connection_;
    std::uint16_t& statusWord_;
};
