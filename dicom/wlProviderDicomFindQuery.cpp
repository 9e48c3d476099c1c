// The worklist query of the C-FIND provider: the expanded search mask becomes
// one SELECT over the worklist tables, and every row a response.

#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"
#include "dicom/WorklistStatement.h"

#include "database/AttributeDictionary.h"
#include "database/wlDatasource.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

bool isStepKey(const Database::ResultColumn& column) {
    return column.table == "scheduled_procedure_steps" && column.column == "p_id";
}

bool parseStepKey(const std::string& text, std::int64_t& key) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, key);
    return error == std::errc() && at == end && !text.empty();
}

// How many steps one read by key takes: few enough that their rows and codes
// are a small, fixed amount of memory, enough that a statement's compilation
// is spread over many responses.
constexpr std::size_t stepsPerRead = 256;

}  // namespace

OFCondition wlProviderDicomFind::worklistStatement(std::string& sql) const {
    sql.clear();
    WorklistStatement statement;
    const OFCondition built = statement.build(*searchMask_);
    if (built.bad()) return built;
    sql = statement.text() + ";";
    return EC_Normal;
}

OFCondition wlProviderDicomFind::queryDatabase(wlDimseStatus& status) {
    stdext::Log& log = stdext::getLog();
    WorklistStatement statement;
    const OFCondition built = statement.build(*searchMask_);
    if (built.bad()) {
        log.error(fmt::format("SCP-{}: Failed to build the worklist query: {}", associationId(), built.text()));
        return failQuery(status, built);
    }
    Database::wlDatasource* source = datasource();
    if (source == nullptr) return failQuery(status, stdext::makeCondition(Database::DatasourceError::NotOpen));
    const OFCondition opened = source->open(true);
    if (opened.bad()) {
        log.error(fmt::format("SCP-{}: Failed to open database: {}", associationId(), opened.text()));
        return failQuery(status, opened);
    }

    // The steps' keys are kept, and the rows themselves only while there are
    // no more of them than one read by key takes: a larger match is read
    // again, by key, when its responses are due. The statement is finished
    // before the first response goes out, so no read lock waits on the
    // network.
    OFCondition keyRead = EC_Normal;
    const OFCondition queried = source->queryEach(statement.text() + ";", [&](const Database::ResultRow& row) {
        if (targets_.empty()) {
            targets_ = responseTargets(row);
            keyColumn_ = static_cast<std::size_t>(std::find_if(row.begin(), row.end(), isStepKey) - row.begin());
        }
        std::int64_t key = 0;
        if (keyColumn_ >= row.size() || !parseStepKey(row[keyColumn_].value, key)) {
            keyRead = stdext::makeCondition("The worklist query gave a step without its key");
            return false;
        }
        pendingSteps_.push_back(key);
        if (pendingSteps_.size() <= stepsPerRead) {
            RowValues& values = rows_.emplace_back();
            values.reserve(row.size());
            for (const Database::ResultColumn& column : row) values.push_back(column.value);
        } else if (!rows_.empty()) {
            rows_ = {};
        }
        return true;
    });
    const OFCondition result = queried.bad() ? queried : keyRead;
    if (result.bad()) {
        log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), result.text()));
        return failQuery(status, result);
    }
    log.info(fmt::format("SCP-{}: {} matching records found", associationId(), pendingSteps_.size()));
    if (pendingSteps_.empty()) {
        status.status = DimseStatus::Success;
        (void)source->close();
        return EC_Normal;
    }

    if (!rows_.empty()) {
        // All the rows are here already; only their protocol codes are read.
        pendingSteps_.clear();
        OFCondition codesRead = EC_Normal;
        if (targets_[keyColumn_].kind == ResponseTarget::ProtocolCodes) {
            codesRead = readProtocolCodes(rows_, keyColumn_, codes_);
        }
        if (codesRead.bad()) {
            log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), codesRead.text()));
            return failQuery(status, codesRead);
        }
        (void)source->close();
        return EC_Normal;
    }

    // The same rows, by key.
    readByKey_ = statement.readByKeyText();

    // The first steps are read now, so that a database that fails at once
    // answers 0xC000 before any response.
    const OFCondition read = readNextSteps();
    if (read.bad()) {
        log.error(fmt::format("SCP-{}: Failed to query database: {}", associationId(), read.text()));
        return failQuery(status, read);
    }
    return EC_Normal;
}

OFCondition wlProviderDicomFind::readNextSteps() {
    const std::size_t count = std::min(stepsPerRead, pendingSteps_.size());
    const auto first = pendingSteps_.end() - static_cast<std::ptrdiff_t>(count);
    std::string sql = readByKey_;
    for (auto key = first; key != pendingSteps_.end(); ++key) {
        if (key != first) sql += ", ";
        sql += std::to_string(*key);
    }
    sql += ");";

    std::vector<RowValues> found;
    found.reserve(count);
    OFCondition result = datasource()->queryEach(sql, [&found](const Database::ResultRow& row) {
        RowValues& values = found.emplace_back();
        values.reserve(row.size());
        for (const Database::ResultColumn& column : row) values.push_back(column.value);
        return true;
    });
    codes_.clear();
    if (result.good() && targets_[keyColumn_].kind == ResponseTarget::ProtocolCodes) {
        result = readProtocolCodes(found, keyColumn_, codes_);
    }
    if (result.bad()) return result;

    // In the order of the keys. Each key is there once (a step joins one
    // procedure, request, patient and at most one visit); a step deleted
    // since the query is missing and left out.
    std::unordered_map<std::int64_t, std::size_t> byKey;
    byKey.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::int64_t key = 0;
        if (keyColumn_ < found[i].size() && parseStepKey(found[i][keyColumn_], key)) byKey.emplace(key, i);
    }
    rows_.clear();
    rows_.reserve(count);
    for (auto key = first; key != pendingSteps_.end(); ++key) {
        const auto row = byKey.find(*key);
        if (row == byKey.end()) continue;
        rows_.push_back(std::move(found[row->second]));
        byKey.erase(row);
    }
    pendingSteps_.erase(first, pendingSteps_.end());
    if (pendingSteps_.empty()) (void)datasource()->close();
    return EC_Normal;
}

OFCondition wlProviderDicomFind::failQuery(wlDimseStatus& status, const OFCondition& cause) {
    // A worklist with steps missing must not look complete to the modality.
    clearResults();
    status.status = DimseStatus::UnableToProcess;
    setErrorComment(cause.text());
    return cause;
}

void wlProviderDicomFind::clearResults() {
    results_.clear();
    rows_.clear();
    codes_.clear();
    pendingSteps_.clear();
    if (datasource() != nullptr) (void)datasource()->close();
}
