#pragma once

#include "dicom/wlProviderDicom.h"

#include "dicom/WorklistFindKeys.h"
#include "dicom/WorklistResponseBuilder.h"

#include "config/DicomEntity.h"
#include "database/ResultRow.h"
#include "dcmtools/DcmUnicodeDataset.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The data provider of one Modality Worklist C-FIND request (PS3.4 K.6).
//
// The C-FIND service of an association (WorklistFindService) makes one per
// request, hands it the calling entity (setEntity) and drives it from the
// C-FIND callback (wlDicomFindContext): startFind once, then nextResponse for
// every pending response, or cancelFind on a C-CANCEL.
//
// startFind works in two stages:
// 1. The search mask: a copy of the request identifier in which every
//    attribute is classified as a matching key (matchingKeys), a return key
//    (returnKeys, by the sequence that holds it) or unsupported, and
//    normalised: blanks around a Scheduled Procedure Step Start Date removed,
//    a lone "-" as date or time range taken as no condition, return-key
//    values cleared, empty sequences filled with their return keys
//    (sequenceExpansion), surplus sequence items and unsupported attributes
//    removed. A matching key whose value violates its VR (when
//    checkValueRepresentation is on) or cannot be read in the request's
//    character set refuses the request with 0xA900 and the error comment
//    "Syntax error in 1 or more matching keys"; nothing is queried. Then the
//    entity's character set and its forced values (station name and AE title,
//    modality, institution, today's date) are written into the mask, encoded
//    in the mask's character set.
// 2. The query (queryDatabase): the mask's matching keys become one SELECT
//    over the worklist (WorklistStatement), whose rows are read one by one,
//    keeping each step's key, and the rows themselves while there are no
//    more than one read by key takes. A larger match is read again by key, a
//    few hundred steps at a time, last steps first (the first few hundred
//    before startFind returns). Each row becomes a response, a copy of the
//    mask filled with the row's values (WorklistResponseBuilder), only when
//    nextResponse asks for it. When the mask asks for the Scheduled Protocol
//    Code Sequence, one more query per read reads those steps' protocol
//    codes, which fill it.
//    So a request holds its steps' keys (8 bytes each), one read's rows and
//    one response, however many steps match; and no read lock is held while
//    responses are on their way.
//
// The responses go out last row first; their status is 0xFF01 when an
// unsupported attribute was removed and the entity accepts warnings, else
// 0xFF00; then 0x0000. A read that fails after responses went out ends the
// request with 0xC000 and the database's error text, never with success.
// A step deleted between the query and its read by key is left out.
//
// One request on one association thread; nothing is shared. The key tables
// (WorklistFindKeys) are process-wide constants.
class wlProviderDicomFind : public wlProviderDicom {
public:
    // The key tables (WorklistFindKeys), under the provider's name.
    using MatchingKey = WorklistFindKeys::MatchingKey;
    using ReturnKey = WorklistFindKeys::ReturnKey;
    using ExpansionKey = WorklistFindKeys::ExpansionKey;
    static const std::vector<MatchingKey>& matchingKeys() { return WorklistFindKeys::matchingKeys(); }
    static const std::vector<ReturnKey>& returnKeys() { return WorklistFindKeys::returnKeys(); }
    static const std::vector<ExpansionKey>& sequenceExpansion(const DcmTagKey& sequence) {
        return WorklistFindKeys::sequenceExpansion(sequence);
    }
    static bool isMatchingKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence) {
        return WorklistFindKeys::isMatchingKey(tag, enclosingSequence);
    }
    static bool isReturnKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence) {
        return WorklistFindKeys::isReturnKey(tag, enclosingSequence);
    }

    // The empty search mask and no results; the entity a default one (no
    // forced values, warnings accepted) until setEntity. Warns when DCMTK's
    // data dictionary is not loaded.
    wlProviderDicomFind(int associationId, wlProviderChecks checks, std::unique_ptr<Database::wlDatasource> datasource);
    ~wlProviderDicomFind() override;

    // The calling entity (a copy is kept); before startFind.
    void setEntity(const Config::DicomEntity& entity);

    // Runs the whole search for the request identifier: fills the mask, finds
    // the matching steps and reads the first of them, and leaves in status
    // what the first response carries (0xFF00 or 0xFF01 with matches, 0x0000
    // without, 0xA900 with the Error Comment as status detail for an invalid
    // matching key, 0xC000 when the entity's values cannot be applied or the
    // query fails). Returns Normal, or a failure whose text is "invalid query
    // search mask", "entity values not applicable" or "database query
    // failed". A second call starts over.
    virtual OFCondition startFind(const DcmDataset* requestIdentifiers, wlDimseStatus& status);

    // The next response identifier (the caller owns it) with its pending
    // status; null with 0x0000 when none is left. When the steps cannot be
    // read: null with 0xC000 and the database's error text as status detail,
    // and no further response.
    virtual std::unique_ptr<DcmDataset> nextResponse(wlDimseStatus& status);

    // Drops the remaining responses and matches; status 0xFE00.
    virtual void cancelFind(wlDimseStatus& status);

    // The analysed and expanded search mask (valid until the next startFind or
    // the provider's end).
    const DcmUnicodeDataset& searchMask() const { return *searchMask_; }
    // An unsupported attribute was removed from the mask.
    bool unsupportedKeyFound() const { return unsupportedKeyFound_; }

    // The SELECT over the worklist tables for the current search mask
    // (WorklistStatement), with its ";". Fails only when a matching key of
    // the mask cannot be read (sql is then empty).
    OFCondition worklistStatement(std::string& sql) const;

protected:
    // The query of stage 2 over the expanded mask, on the provider's own data
    // source: finds the matching steps and reads the first of them. On failure
    // it leaves 0xC000 in status and the reason in the Error Comment; with no
    // row it may leave 0x0000. Called once by startFind.
    OFCondition queryDatabase(wlDimseStatus& status);

    // The responses built and not yet sent, in row order (nextResponse takes
    // the last, and builds the next from the database only when none is
    // left).
    std::list<std::unique_ptr<DcmUnicodeDataset>>& results() { return results_; }
    // Drops the built responses and the matches still to be read, and closes
    // the data source.
    void clearResults();
    const Config::DicomEntity& entity() const { return entity_; }
    // 0xFF01 when an unsupported key was removed and the entity accepts
    // warnings, else 0xFF00.
    std::uint16_t pendingStatus() const;

private:
    using RowValues = WorklistResponseBuilder::RowValues;
    // Reads the rows of the last steps of pendingSteps_ (and their protocol
    // codes) into rows_, in the order of their keys, and takes the steps off
    // the list. Fails when a query fails.
    OFCondition readNextSteps();
    // Fails the request where it stands: 0xC000 with the failure's text as
    // Error Comment, nothing more to send. Returns cause.
    OFCondition failQuery(wlDimseStatus& status, const OFCondition& cause);

    // The walk over the elements of one item (the mask, or the first item of a
    // sequence); enclosingSequence is null for the top level. Keeps the
    // supported elements in their order, normalised, and counts the invalid
    // matching keys.
    void analyzeItem(DcmItem& item, const DcmTagKey* enclosingSequence, int& invalidKeys);
    void analyzeMatchingKey(DcmItem& item, DcmElement& element, int& invalidKeys);
    // Whether the value of a matching key can be read, reading the request as
    // ISO_IR 100 when it declares no character set and the value is not in the
    // default repertoire.
    bool matchingKeyReadable(DcmItem& item, DcmElement& element);
    // A return-key sequence: expanded when empty, else cut to its first item,
    // which is analysed.
    void analyzeSequence(DcmSequenceOfItems& sequence, int& invalidKeys);
    // Deletes an element already taken out of its item, with the warning.
    void removeUnsupported(DcmElement& element, const char* kind);
    void expandEmptySequence(DcmSequenceOfItems& sequence);

    OFCondition applyEntityValues();
    void applyEntityCharacterSet();
    OFCondition putEntityValue(const DcmTagKey& tag, const std::string& value);
    void logEntityValue(const DcmTagKey& tag, const std::string& value);

    std::unique_ptr<DcmUnicodeDataset> searchMask_;
    bool unsupportedKeyFound_ = false;
    std::list<std::unique_ptr<DcmUnicodeDataset>> results_;
    Config::DicomEntity entity_;

    // The matching steps not read yet, by key, in the database's order.
    std::vector<std::int64_t> pendingSteps_;
    // The rows of the steps read last, in the order of their keys (the
    // responses are built from the back), with their protocol codes.
    std::vector<RowValues> rows_;
    WorklistResponseBuilder::ProtocolCodes codes_;
    WorklistResponseBuilder responses_;
    // The statement that reads steps by key, up to its list of keys.
    std::string readByKey_;
};
