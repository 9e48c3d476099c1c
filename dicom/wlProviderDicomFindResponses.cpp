// The responses of the C-FIND provider: each row of the worklist query becomes
// a copy of the search mask with the row's values, and the step's protocol
// codes when the mask asks for them.

#include "dicom/wlProviderDicomFind.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "dcmtools/DcmUnicodeValues.h"
#include "platform/CodePage.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"
#include "stdext/Utf8.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace {

// DCMTK's default-constructed DcmTagKey is (FFFF,FFFF), so this value also marks a tag the
// dictionary lookup left unset: a column without a tag, or a tag outside any sequence.
const DcmTagKey noSequence(0xFFFF, 0xFFFF);

// A stored value as wide text. The database holds what the order intake
// wrote, which should be UTF-8; a value that is not (a file written by other
// software) is read with U+FFFD for what cannot be decoded, rather than
// failing the modality's query.
std::wstring storedValueToWide(const std::string& value) {
    // The strict conversion runs first. Only when it throws std::range_error is the value decoded
    // again through the platform's UTF-8 code page, and a failure there gives empty text, so the
    // response gets an empty value rather than an error.
    try {
        return stdext::utf8ToWide(value);
    } catch (const std::range_error&) {
        return platform::multiByteToWide(platform::CodePageUtf8, value).value_or(std::wstring());
    }
}

}  // namespace

// Builds one target per column, by position, so addResponse can pair row[i] with targets[i]. The
// step key column gets ProtocolCodes only when the mask holds a Scheduled Protocol Code Sequence
// at any depth; other columns get TopLevel or FirstItem, depending on whether the dictionary names
// an enclosing sequence.
std::vector<wlProviderDicomFind::ResponseTarget> wlProviderDicomFind::responseTargets(
    const Database::ResultRow& row) const {
    // Every row of one query has the same columns: they are looked up once.
    const bool asksProtocolCodes = searchMask_->tagExists(DCM_ScheduledProtocolCodeSequence, true);
    std::vector<ResponseTarget> targets;
    targets.reserve(row.size());
    for (const Database::ResultColumn& column : row) {
        ResponseTarget target;
        if (column.table == "scheduled_procedure_steps" && column.column == "p_id") {
            if (asksProtocolCodes) target.kind = ResponseTarget::ProtocolCodes;
            targets.push_back(target);
            continue;
        }
        DcmTagKey tag;
        DcmTagKey sequence;
        Database::AttributeDictionary::instance().findTag(column.table, column.column, tag, sequence,
                                                          Database::AttributeDictionary::Worklist);
        // A column the dictionary has no tag for keeps the target as constructed and writes
        // nothing into the response.
        if (tag != noSequence) {
            target.tag = tag;
            target.sequence = sequence;
            target.kind = sequence == noSequence ? ResponseTarget::TopLevel : ResponseTarget::FirstItem;
        }
        targets.push_back(target);
    }
    return targets;
}

// Each response starts as a full copy of the search mask, so every key the mask asked for is
// present even when no column fills it. Only the first protocol-code failure is kept, and the
// response is still queued.
OFCondition wlProviderDicomFind::addResponse(const Database::ResultRow& row,
                                             const std::vector<ResponseTarget>& targets) {
    std::unique_ptr<DcmUnicodeDataset> response;
    try {
        response = std::make_unique<DcmUnicodeDataset>(*searchMask_);
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
    OFCondition result = EC_Normal;
    for (std::size_t i = 0; i < row.size() && i < targets.size(); ++i) {
        const ResponseTarget& target = targets[i];
        const std::string& value = row[i].value;
        switch (target.kind) {
            case ResponseTarget::Skip:
                break;
            case ResponseTarget::ProtocolCodes: {
                const OFCondition filled = fillProtocolCodes(*response, value);
                if (filled.bad() && result.good()) result = filled;
                break;
            }
            case ResponseTarget::TopLevel:
                putResponseValue(*response, target.tag, value);
                break;
            case ResponseTarget::FirstItem: {
                DcmItem* item = nullptr;
                // Sequence attributes go into the first item only; when the response has no such
                // sequence or item, the value is dropped.
                if (response->findAndGetSequenceItem(target.sequence, item, 0).good() && item != nullptr) {
                    putResponseValue(*item, target.tag, value);
                }
                break;
            }
        }
    }
    // Appended at the back, where nextResponse takes from, so the row added last is sent first.
    results().push_back(std::move(response));
    return result;
}

void wlProviderDicomFind::putResponseValue(DcmItem& item, const DcmTagKey& tag, const std::string& value) {
    const std::wstring wide = storedValueToWide(value);
    // A failed write is only logged, so one unwritable value never drops a response.
    const OFCondition put = dcmtools::putAndInsertWString(item, DcmTag(tag), wide.c_str(), true);
    if (put.bad()) {
        stdext::getLog().warning(fmt::format("SCP-{}: Cannot write the value of {} into the response: {}",
                                             associationId(), tag.toString().c_str(), put.text()));
    }
}

OFCondition wlProviderDicomFind::fillProtocolCodes(DcmItem& response, const std::string& stepKey) {
    stdext::Log& log = stdext::getLog();
    DcmSequenceOfItems* codes = nullptr;
    const OFCondition found = response.findAndGetSequence(DCM_ScheduledProtocolCodeSequence, codes, true);
    DcmItem* keys = found.good() && codes != nullptr ? codes->getItem(0) : nullptr;
    // Needs a first item holding at least one return key; without one, the response keeps the
    // mask's sequence unchanged and the request goes on.
    if (keys == nullptr || keys->card() == 0) {
        log.warning(
            fmt::format("SCP-{}: Failed to handle Scheduled Protocol Code Sequence (invalid sequence or sequence item)",
                        associationId()));
        return EC_Normal;
    }

    std::string columns;
    std::string relation;
    // Each key in the mask's item becomes one column of the SELECT, in the item's order. One key
    // the dictionary cannot place abandons the whole sequence and leaves the mask's item.
    for (unsigned long i = 0; i < keys->card(); ++i) {
        const DcmTagKey tag = keys->getElement(i)->getTag();
        if (tag == DCM_SpecificCharacterSet) continue;
        std::string attribute;
        Database::AttributeDictionary::instance().findAttribute(tag, DCM_ScheduledProtocolCodeSequence, relation,
                                                                attribute, Database::AttributeDictionary::Worklist);
        if (relation.empty() || attribute.empty()) {
            log.warning(
                fmt::format("SCP-{}: Failed to get database origin of Scheduled Protocol Code Sequence item "
                            "element {}, cannot handle this sequence.",
                            associationId(), tag.toString().c_str()));
            return EC_Normal;
        }
        if (!columns.empty()) columns += ",";
        columns += attribute;
    }
    // An item that holds only its character set asks for no code attribute.
    if (columns.empty()) return EC_Normal;

    // Selects the codes linked to the step through sps_has_protocol_codes, with the step key
    // quoted. Example: Code Value and Coding Scheme Designator give two columns; two linked codes
    // give two rows, hence two items.
    const std::string sql = "SELECT " + columns + " FROM " + relation +
                            " WHERE p_id IN  (SELECT DISTINCT sps_has_protocol_codes.protocol_code_fk FROM "
                            "sps_has_protocol_codes WHERE sps_has_protocol_codes.scheduled_procedure_step_fk=" +
                            sqlQuote(stepKey) + ");";
    std::vector<Database::ResultRow> rows;
    const OFCondition queried = datasource()->query(sql, rows);
    if (queried.bad()) {
        log.error(fmt::format("SCP-{}: Failed to query the protocol codes of step {}: {}", associationId(), stepKey,
                              queried.text()));
        return queried;
    }
    // When no codes are linked, the mask's item stays, so the response still carries the keys it
    // asked for.
    if (rows.empty()) return EC_Normal;

    while (codes->card() > 0) delete codes->remove(0UL);
    for (const Database::ResultRow& row : rows) {
        // In the sequence before it is filled, so that the values are encoded
        // in the character set the item inherits.
        auto created = std::make_unique<DcmItem>();
        // If append fails, the unique_ptr still owns the new item and deletes it.
        if (codes->append(created.get()).bad()) continue;
        DcmItem* item = created.release();
        for (const Database::ResultColumn& column : row) {
            DcmTagKey tag;
            DcmTagKey sequence;
            Database::AttributeDictionary::instance().findTag(column.table, column.column, tag, sequence,
                                                              Database::AttributeDictionary::Worklist);
            if (tag != noSequence) putResponseValue(*item, tag, column.value);
        }
        // An item in which no column mapped to a tag is taken out and deleted, so no empty item is
        // sent.
        if (item->card() == 0) delete codes->remove(item);
    }
    return EC_Normal;
}
