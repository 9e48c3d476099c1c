// The responses of a C-FIND: each row of the worklist query becomes a copy of
// the search mask with the row's values, and the step's protocol codes when
// the mask asks for them.

#include "dicom/WorklistResponseBuilder.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using Database::NoSequence;

// Makes the same test as responseTargets: the step key column is recognised by table and column
// name, not by an attribute lookup.
bool isStepKey(const Database::ResultColumn& column) {
    return column.table == "scheduled_procedure_steps" && column.column == "p_id";
}

}  // namespace

// Resets everything learnt from the previous query. startRequest lets each attribute's ESC warning
// appear once more for this query.
void WorklistResponseBuilder::start(DcmUnicodeDataset& mask) {
    mask_ = &mask;
    targets_.clear();
    codeTags_.clear();
    keyColumn_ = 0;
    values_.startRequest();
}

void WorklistResponseBuilder::setColumns(const Database::ResultRow& row) {
    targets_ = responseTargets(row);
    // find_if yields end when no column is the step key, so keyColumn_ becomes row.size(). With
    // five columns and none of them the key, it is 5.
    keyColumn_ = static_cast<std::size_t>(std::find_if(row.begin(), row.end(), isStepKey) - row.begin());
}

bool WorklistResponseBuilder::asksProtocolCodes() const {
    // The bounds check turns a missing key column into false: in the example above, 5 is not below
    // a target count of 5.
    return keyColumn_ < targets_.size() && targets_[keyColumn_].kind == ResponseTarget::ProtocolCodes;
}

std::vector<WorklistResponseBuilder::ResponseTarget> WorklistResponseBuilder::responseTargets(
    const Database::ResultRow& row) const {
    // Every row of one query has the same columns: they are looked up once.
    const bool asksProtocolCodes = mask_->tagExists(DCM_ScheduledProtocolCodeSequence, true);
    std::vector<ResponseTarget> targets;
    targets.reserve(row.size());
    for (const Database::ResultColumn& column : row) {
        ResponseTarget target;
        // The step key is never written into a response as an attribute. It stays Skip unless the
        // mask asks for protocol codes, and then it only selects the codes of its step.
        if (column.table == "scheduled_procedure_steps" && column.column == "p_id") {
            if (asksProtocolCodes) target.kind = ResponseTarget::ProtocolCodes;
            targets.push_back(target);
            continue;
        }
        DcmTagKey tag;
        DcmTagKey sequence;
        Database::AttributeDictionary::instance().findTag(column.table, column.column, tag, sequence,
                                                          Database::AttributeDictionary::Worklist);
        // A column whose looked-up tag equals NoSequence stays Skip, so its value is dropped from
        // every response.
        if (tag != NoSequence) {
            target.tag = DcmTag(tag);
            target.sequence = sequence;
            target.kind = sequence == NoSequence ? ResponseTarget::TopLevel : ResponseTarget::FirstItem;
            // Found once here and reused for every row. A place that no longer fits does no harm:
            // ResponseValueWriter::put uses it only when the element there has the same tag and
            // VR, and otherwise inserts by tag.
            target.position = positionInMask(tag, sequence);
        }
        targets.push_back(target);
    }
    return targets;
}

unsigned long WorklistResponseBuilder::positionInMask(const DcmTagKey& tag, const DcmTagKey& sequence) const {
    DcmItem* holder = mask_;
    // A mask without that sequence, or without a first item in it, leaves the value no place.
    if (sequence != NoSequence && mask_->findAndGetSequenceItem(sequence, holder, 0).bad()) holder = nullptr;
    if (holder == nullptr) return noPosition;
    for (unsigned long i = 0; i < holder->card(); ++i) {
        if (holder->getElement(i)->getTag() == tag) return i;
    }
    return noPosition;
}

std::unique_ptr<DcmUnicodeDataset> WorklistResponseBuilder::build(const RowValues& row, const ProtocolCodes& codes) {
    const std::vector<ResponseTarget>& targets = targets_;
    std::unique_ptr<DcmUnicodeDataset> response;
    try {
        // Each response starts as a full copy of the mask, so attributes the row does not fill
        // keep the mask's values. The places found by positionInMask hold in the copy until an
        // insertion shifts later elements.
        response = std::make_unique<DcmUnicodeDataset>(*mask_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The first item of each sequence that takes values, found once per
    // response (null when the response has none).
    std::vector<std::pair<DcmTagKey, DcmItem*>> firstItems;
    // Caches each sequence's first item, null results included, so a response with many columns in
    // one sequence searches it only once.
    const auto firstItemOf = [&](const DcmTagKey& sequence) {
        for (const auto& [tag, item] : firstItems) {
            if (tag == sequence) return item;
        }
        DcmItem* item = nullptr;
        if (response->findAndGetSequenceItem(sequence, item, 0).bad()) item = nullptr;
        firstItems.emplace_back(sequence, item);
        return item;
    };
    // Only columns present both in the row and in the targets are written; surplus values or
    // targets are ignored.
    for (std::size_t i = 0; i < row.size() && i < targets.size(); ++i) {
        const ResponseTarget& target = targets[i];
        const std::string& value = row[i];
        switch (target.kind) {
            case ResponseTarget::Skip:
                break;
            case ResponseTarget::ProtocolCodes: {
                // A step with no codes keeps the sequence exactly as copied from the mask.
                const auto found = codes.find(value);
                if (found != codes.end()) fillProtocolCodes(*response, found->second);
                break;
            }
            case ResponseTarget::TopLevel:
                putResponseValue(*response, target.tag, value, target.position);
                break;
            case ResponseTarget::FirstItem: {
                DcmItem* item = firstItemOf(target.sequence);
                // When the response has no item in that sequence, the value is dropped.
                if (item != nullptr) putResponseValue(*item, target.tag, value, target.position);
                break;
            }
        }
    }
    return response;
}

void WorklistResponseBuilder::putResponseValue(DcmItem& item, const DcmTag& tag, const std::string& value,
                                               unsigned long position) {
    const OFCondition put = values_.put(item, tag, value, position);
    if (put.bad()) {
        stdext::getLog().warning(fmt::format("SCP-{}: Cannot write the value of {} into the response: {}",
                                             associationId_, tag.toString().c_str(), put.text()));
    }
}

OFCondition WorklistResponseBuilder::readProtocolCodes(Database::wlDatasource& source,
                                                       const std::vector<RowValues>& rows, ProtocolCodes& codes) {
    // Every rows[i] must hold a value at keyColumn_, which setColumns learnt; it is not
    // range-checked here.
    const std::size_t keyColumn = keyColumn_;
    stdext::Log& log = stdext::getLog();
    codes.clear();
    codeTags_.clear();
    // The mask is the same for every row: its item says once which code
    // attributes every response asks for.
    DcmSequenceOfItems* sequence = nullptr;
    const OFCondition found = mask_->findAndGetSequence(DCM_ScheduledProtocolCodeSequence, sequence, true);
    DcmItem* keys = found.good() && sequence != nullptr ? sequence->getItem(0) : nullptr;
    // No item, or an empty one, leaves codes empty and still returns success, so the responses are
    // built without codes.
    if (keys == nullptr || keys->card() == 0) {
        log.warning(
            fmt::format("SCP-{}: Failed to handle Scheduled Protocol Code Sequence (invalid sequence or sequence item)",
                        associationId_));
        return EC_Normal;
    }
    std::string columns;
    for (unsigned long i = 0; i < keys->card(); ++i) {
        const DcmTagKey tag = keys->getElement(i)->getTag();
        // The item's character set element is no code attribute and has no column.
        if (tag == DCM_SpecificCharacterSet) continue;
        std::string relation;
        std::string attribute;
        Database::AttributeDictionary::instance().findAttribute(tag, DCM_ScheduledProtocolCodeSequence, relation,
                                                                attribute, Database::AttributeDictionary::Worklist);
        // One attribute without a protocol_codes column gives up the whole sequence, returning
        // success with no codes.
        if (relation != "protocol_codes" || attribute.empty()) {
            log.warning(
                fmt::format("SCP-{}: Failed to get database origin of Scheduled Protocol Code Sequence item "
                            "element {}, cannot handle this sequence.",
                            associationId_, tag.toString().c_str()));
            return EC_Normal;
        }
        // codeTags_ grows in the same order as columns, so the i-th value after the two leading
        // columns of a code row belongs to codeTags_[i].
        columns += ", protocol_codes." + attribute;
        codeTags_.emplace_back(tag);
    }
    // An item that holds only its character set asks for no code attribute.
    if (columns.empty()) return EC_Normal;

    // The codes of many steps per statement (each linked code once, in the
    // order of the code table), rather than a statement per step: a
    // statement is parsed and planned anew each time.
    constexpr std::size_t stepsPerQuery = 500;
    // For example, 1200 rows take three statements: rows 0–499, 500–999 and 1000–1199.
    for (std::size_t first = 0; first < rows.size(); first += stepsPerQuery) {
        std::string stepKeys;
        for (std::size_t i = first; i < std::min(first + stepsPerQuery, rows.size()); ++i) {
            if (!stepKeys.empty()) stepKeys += ", ";
            stepKeys += sqlQuote(rows[i][keyColumn]);
        }
        const std::string sql =
            "SELECT DISTINCT sps_has_protocol_codes.scheduled_procedure_step_fk, protocol_codes.p_id" + columns +
            " FROM protocol_codes, sps_has_protocol_codes WHERE protocol_codes.p_id = "
            "sps_has_protocol_codes.protocol_code_fk AND sps_has_protocol_codes.scheduled_procedure_step_fk IN (" +
            stepKeys + ") ORDER BY protocol_codes.p_id;";
        const OFCondition queried = source.queryEach(sql, [&codes](const Database::ResultRow& code) {
            if (code.size() < 2) return true;
            // Codes are grouped under the step foreign key in the first column; a code linked to
            // several steps is stored under each of them.
            RowValues& values = codes[code.front().value].emplace_back();
            values.reserve(code.size() - 2);
            // The first two columns, the step key and the code's p_id, only group and order the
            // rows, so they are skipped.
            for (auto column = code.begin() + 2; column != code.end(); ++column) values.push_back(column->value);
            return true;
        });
        if (queried.bad()) {
            // The codes read before the failure answer nothing.
            codes.clear();
            log.error(fmt::format("SCP-{}: Failed to query the protocol codes: {}", associationId_, queried.text()));
            return queried;
        }
    }
    return EC_Normal;
}

// With no codes, or with no such sequence at any depth of the response, the sequence copied from
// the mask is left untouched.
void WorklistResponseBuilder::fillProtocolCodes(DcmItem& response, const std::vector<RowValues>& codes) {
    DcmSequenceOfItems* sequence = nullptr;
    if (codes.empty() || response.findAndGetSequence(DCM_ScheduledProtocolCodeSequence, sequence, true).bad() ||
        sequence == nullptr) {
        return;
    }
    while (sequence->card() > 0) delete sequence->remove(0UL);
    for (const RowValues& code : codes) {
        // In the sequence before it is filled, so that the values are encoded
        // in the character set the item inherits.
        auto created = std::make_unique<DcmItem>();
        // When the append fails, created still owns the item and frees it at the end of the
        // iteration.
        if (sequence->append(created.get()).bad()) continue;
        DcmItem* item = created.release();
        for (std::size_t i = 0; i < code.size() && i < codeTags_.size(); ++i) {
            putResponseValue(*item, codeTags_[i], code[i], noPosition);
        }
        // An item none of whose values could be written is taken out again and freed rather than
        // sent empty.
        if (item->card() == 0) delete sequence->remove(item);
    }
}
