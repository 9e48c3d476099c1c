#pragma once

#include "dicom/ResponseValueWriter.h"
#include "dicom/wlProviderDicom.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The data provider of one Modality Performed Procedure Step N-GET (PS3.4
// F.7.2.3).
//
// The association's MppsRetrieveService makes one per request, calls processNGet
// once, sends the response and deletes it. The provider reads the stored
// instance back from the tables the N-CREATE and N-SET provider writes
// (performed_procedure_steps and its child tables) and from the worklist rows
// linked to it, and builds the answer through the attribute dictionary:
// every requested sequence with one statement (and, per row, the statements
// of its nested sequences), then all plain attributes with one SELECT.
//
// Each row of a sequence's table becomes its own item, holding that row's
// values and the items of its nested sequences; an item left empty is not
// returned, except a Scheduled Step Attributes Sequence (0040,0270) item,
// which DICOM requires. Without an Attribute Identifier List the answer holds
// the 33 supported attributes and, empty, the five of the complete set that
// are not stored; with a list, exactly the attributes it names (an
// unsupported one empty, with a warning). The items of (0040,0270) and
// (0040,0340) are completed with their sub-attributes, empty where nothing is
// stored.
//
// The stored values are written by a ResponseValueWriter: an ESC in one (a
// plain-text order's patient name, a description a modality sent) is left
// out of the answer, with one warning per attribute.
//
// Every value reaches SQL as a quoted literal. Each statement opens and
// closes the provider's own data source.
//
// One request on one association thread; nothing is shared but the static
// list of supported attributes, which is made once and never changed.
class wlProviderDicomMPPSRetrieve : public wlProviderDicom {
public:
    // datasource: owned, unopened.
    wlProviderDicomMPPSRetrieve(int associationId, wlProviderChecks checks,
                                std::unique_ptr<Database::wlDatasource> datasource);
    ~wlProviderDicomMPPSRetrieve() override;

    // One N-GET of the request's Requested SOP Instance UID with its
    // Attribute Identifier List (pairs of group and element words; an odd
    // last word is ignored). Writes the final status into status and the
    // response's DimseStatus:
    //   0x0000  success: result holds the answer (DataSetType present), or
    //           null when it has no element (DataSetType null);
    //   0x0117  empty UID, or one that fails the UI check while
    //           checkValueRepresentation is on ("Processing Failure");
    //   0x0112  no stored instance ("No such SOP instance");
    //   0x0110  any failure while reading or building (its condition;
    //           "Virtual Memory exhausted" when memory runs out).
    // On 0x0117 and 0x0112 result and DataSetType are left as the caller set
    // them; on 0x0110 result is null and DataSetType null.
    virtual OFCondition processNGet(const T_DIMSE_N_GetRQ& request, T_DIMSE_N_GetRSP& response,
                                    std::unique_ptr<DcmDataset>& result, wlDimseStatus& status);

    // The 33 attributes an answer can hold, in the order of the complete set.
    static const std::vector<DcmTagKey>& supportedAttributes();

private:
    bool checkRequestedInstanceUid(const std::string& uid);
    // The requested attributes into result: sequences first, in request
    // order, then the plain attributes with one statement.
    OFCondition retrieveAttributes(const std::vector<DcmTagKey>& tags, DcmItem& result);
    // The SELECT of the plain attributes; empty when none has a column.
    std::string buildSelectStatement(const std::vector<DcmTagKey>& attributes);
    // The statement of a sequence's rows, for parentValue (the key of the
    // row the nested sequence belongs to); empty for a tag that has none.
    std::string buildSequenceStatement(const DcmTagKey& sequence, const std::string& parentValue);
    // Runs statement and puts each row into target: for sequence (FFFF,FFFF)
    // the values themselves, else one item of sequence per row with the
    // row's values and its nested sequences.
    OFCondition fillFromQuery(const DcmTagKey& sequence, const std::string& statement, DcmItem* target);
    // The nested sequences of a row of sequence, into its item.
    OFCondition fillNested(const DcmTagKey& sequence, const std::string& parentValue, DcmItem& item);
    // Stores value (UTF-8) as tag of target, replacing (ResponseValueWriter);
    // an empty value as an element without value.
    OFCondition putValue(const DcmTagKey& tag, const std::string& value, DcmItem* target);
    // Stores value in the last item of sequence in target, or in a new item
    // when there is none or the last one holds tag already.
    OFCondition putSequenceValue(const DcmTagKey& sequence, const DcmTagKey& tag, const std::string& value,
                                 DcmItem* target);
    // Appends item to sequence of target (creating the sequence); the item
    // is deleted when the insertion fails.
    OFCondition appendItem(const DcmTagKey& sequence, std::unique_ptr<DcmItem> item, DcmItem& target);
    // Adds each of tags that target lacks, without value, and completes the
    // items of (0040,0270) and (0040,0340) with their sub-attributes.
    OFCondition completeRequestedAttributes(const std::vector<DcmTagKey>& tags, DcmItem* target);
    // Logs text as "SCP-<id>: <text>" at error level and returns it as the
    // condition.
    OFCondition failure(const std::string& text);

    std::uint16_t* statusWord_ = nullptr;
    std::string sopInstanceUid_;
    const std::vector<DcmTagKey> supported_;
    ResponseValueWriter values_;
};
