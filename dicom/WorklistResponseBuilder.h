#pragma once

#include "dicom/ResponseValueWriter.h"

#include "database/ResultRow.h"
#include "dcmtools/DcmUnicodeDataset.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Database {
class wlDatasource;
}

// The responses of one C-FIND request: each row of the worklist query becomes
// a copy of the analysed search mask filled with the row's values, each
// encoded in the character set of the item it goes into, and with the step's
// protocol codes when the mask asks for the Scheduled Protocol Code Sequence.
// The values are written by a ResponseValueWriter: a stored ESC (U+001B) is
// left out of the value, with one warning per attribute and query.
//
// Where each column of a row goes is the same for every row of one query: it
// is learnt once, from the first row (setColumns). One request on one thread.
class WorklistResponseBuilder {
public:
    // The values of one row of a query, in select order.
    using RowValues = std::vector<std::string>;
    // The protocol codes of the steps, by step key: each the values of the
    // code columns the mask's Scheduled Protocol Code Sequence item asks for.
    using ProtocolCodes = std::map<std::string, std::vector<RowValues>>;

    // log lines start with "SCP-<associationId>: ".
    explicit WorklistResponseBuilder(int associationId)
        : associationId_(associationId), values_(associationId, ResponseValueWriter::Answer::QueryResponses) {}

    // The mask of a new query (kept by the caller until the next start); the
    // columns are forgotten.
    void start(DcmUnicodeDataset& mask);

    // Where each column of the query's rows goes, learnt from one of them.
    void setColumns(const Database::ResultRow& row);
    bool hasColumns() const { return !targets_.empty(); }
    // The column of the step's key (scheduled_procedure_steps.p_id); the
    // row's size when it has none.
    std::size_t keyColumn() const { return keyColumn_; }
    // Whether the mask asks for the steps' protocol codes.
    bool asksProtocolCodes() const;

    // Reads the codes of the steps of rows (their key in keyColumn()) into
    // codes; fails when a query fails (codes are then empty). Leaves codes
    // empty, with a warning, when the mask's item names no code attribute the
    // database holds.
    OFCondition readProtocolCodes(Database::wlDatasource& source, const std::vector<RowValues>& rows,
                                  ProtocolCodes& codes);

    // The response of one row; null only when memory is exhausted.
    std::unique_ptr<DcmUnicodeDataset> build(const RowValues& row, const ProtocolCodes& codes);

private:
    // Where one column of the query's rows goes in a response.
    struct ResponseTarget {
        enum Kind { Skip, ProtocolCodes, TopLevel, FirstItem } kind = Skip;
        DcmTag tag;          // with its VR, looked up once for all rows
        DcmTagKey sequence;  // FirstItem: the top-level sequence whose first item takes the value
        // Where the mask (and so each response) holds the attribute in its
        // item, or noPosition.
        unsigned long position = noPosition;
    };
    static constexpr unsigned long noPosition = ResponseValueWriter::noPosition;
    // The place of the attribute in the mask's item (the top level, or the
    // first item of sequence), or noPosition.
    unsigned long positionInMask(const DcmTagKey& tag, const DcmTagKey& sequence) const;
    std::vector<ResponseTarget> responseTargets(const Database::ResultRow& row) const;
    // Replaces the items of the response's Scheduled Protocol Code Sequence
    // with the codes, when there are any.
    void fillProtocolCodes(DcmItem& response, const std::vector<RowValues>& codes);
    // Writes a UTF-8 value into item (ResponseValueWriter::put); a value
    // that cannot be written is left out, with a warning.
    void putResponseValue(DcmItem& item, const DcmTag& tag, const std::string& value, unsigned long position);

    const int associationId_;
    DcmUnicodeDataset* mask_ = nullptr;
    std::vector<ResponseTarget> targets_;
    std::size_t keyColumn_ = 0;
    // The attribute of each column of a code row.
    std::vector<DcmTag> codeTags_;
    ResponseValueWriter values_;
};
