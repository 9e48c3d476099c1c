#include "database/wlDatasource.h"

#include "config/WellKnownPaths.h"
#include "database/wlDatasourceSqlite.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <utility>

namespace Database {

std::string DatasourceError::lockedText(const std::filesystem::path& file) {
    return fmt::format("The database {} is locked by another program", file.string());
}

wlDatasource::wlDatasource(std::string clientName) : clientName_(std::move(clientName)) {}

void wlDatasource::noteFailure(std::string text) {
    lastStorageFailure_.reset();
    lastErrorText_ = std::move(text);
}

void wlDatasource::noteStorageFailure(int code, std::string text) {
    if (!storageFailure_) storageFailure_ = StorageFailure{code, text};
    lastStorageFailure_ = StorageFailure{code, text};
    lastErrorText_ = std::move(text);
}

const wlDatasource::StorageFailure* wlDatasource::reportedByOwner() const {
    if (report_ != StorageFailureReport::ByOwner || !lastStorageFailure_) return nullptr;
    return &*lastStorageFailure_;
}

void wlDatasource::logFailure(const std::string& line) const {
    // The owner tries the work again and says so once; an error line here
    // would report as failed what is only delayed.
    if (reportedByOwner() != nullptr) {
        stdext::getLog().debug(line);
    } else {
        stdext::getLog().error(line);
    }
}

void wlDatasource::endOnStorageFailure() const {
    if (const StorageFailure* failure = reportedByOwner()) throw StorageFailureError(*failure);
}

OFCondition wlDatasource::queryEach(const std::string& sql, const std::function<bool(const ResultRow&)>& visit) {
    std::vector<ResultRow> rows;
    const OFCondition result = query(sql, rows);
    for (const ResultRow& row : rows) {
        if (!visit(row)) break;
    }
    return result;
}

std::string wlDatasource::querySingleValue(const std::string& sql) {
    std::string value;
    // A failed query has logged its cause; an empty value stands for it.
    querySingleValue(sql, value);
    return value;
}

OFCondition wlDatasource::querySingleValue(const std::string& sql, std::string& value) {
    value.clear();
    if (!isOpen()) {
        stdext::getLog().error(fmt::format("<{}>: Database connection not open", clientName_));
        return stdext::makeCondition(DatasourceError::NotOpen);
    }
    std::vector<ResultRow> rows;
    const OFCondition result = query(sql, rows);
    // A query that broke off may have read rows before; they answer nothing.
    if (result.good() && !rows.empty() && !rows.front().empty()) {
        if (rows.size() > 1) {
            stdext::getLog().warning(
                "Multiple datasets received. Ignoring everything but the first value of the result.");
        }
        value = rows.front().front().value;
    }
    return result;
}

OFCondition wlDatasource::executeTransaction(const std::vector<std::string>& statements) {
    if (!isOpen() || statements.empty()) return EC_IllegalParameter;
    return runTransaction([&] { return runStatements(statements); });
}

namespace {

// Counts a running runTransaction for as long as it runs, on every way out.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

}  // namespace

OFCondition wlDatasource::runInSavepoint(const std::function<OFCondition()>& work) {
    const std::string name = "nested_" + std::to_string(transactionDepth_);
    std::vector<ResultRow> rows;
    if (!inTransaction()) {
        // SQLite ended the outer transaction after an error: a savepoint now
        // would start a transaction of its own and commit this work alone,
        // while the caller's commit fails and reports it failed.
        noteFailure("the enclosing transaction was ended by the database");
        stdext::getLog().error(fmt::format("<{}>: Cannot start transaction or insert statements: the enclosing "
                                           "transaction was ended by the database",
                                           clientName_));
        return stdext::makeCondition(DatasourceError::QueryFailed);
    }
    OFCondition condition = query("SAVEPOINT " + name, rows);
    if (condition.bad()) {
        stdext::getLog().error(
            fmt::format("<{}>: Cannot start transaction or insert statements: {}", clientName_, condition.text()));
        return condition;
    }
    const DepthGuard counted(transactionDepth_);
    const auto undo = [&] {
        // After a full disk or an I/O error SQLite may have ended the whole
        // transaction, savepoints and all: nothing is left to undo, and the
        // caller's rollback or failing commit tells the rest.
        if (!inTransaction()) return;
        query("ROLLBACK TO " + name, rows);
        query("RELEASE " + name, rows);
    };
    try {
        condition = work();
    } catch (...) {
        undo();
        throw;
    }
    if (condition.bad()) {
        undo();
        return condition;
    }
    condition = query("RELEASE " + name, rows);
    if (condition.bad()) undo();
    return condition;
}

OFCondition wlDatasource::runTransaction(const std::function<OFCondition()>& work) {
    if (!isOpen()) return EC_IllegalParameter;
    if (transactionDepth_ > 0) return runInSavepoint(work);

    OFCondition condition = beginTransaction();
    if (condition.bad()) {
        logFailure(
            fmt::format("<{}>: Cannot start transaction or insert statements: {}", clientName_, condition.text()));
        return condition;
    }
    const DepthGuard counted(transactionDepth_);
    try {
        condition = work();
    } catch (...) {
        rollbackTransaction();
        throw;
    }
    if (condition.bad()) {
        // What did run must not stay pending on this connection with the
        // write lock held.
        rollbackTransaction();
        return condition;
    }
    condition = commitTransaction();
    if (condition.bad()) {
        logFailure(fmt::format("<{}>: Cannot commit transaction : {}", clientName_, condition.text()));
        rollbackTransaction();
    }
    return condition;
}

OFCondition wlDatasource::runStatements(const std::vector<std::string>& statements) {
    std::vector<ResultRow> rows;
    for (const std::string& statement : statements) {
        const OFCondition condition = query(statement, rows);
        if (condition.bad()) {
            stdext::getLog().error(fmt::format("<{}>: Cannot start transaction or insert statements: {}",
                                               clientName_, condition.text()));
            return condition;
        }
    }
    return EC_Normal;
}

bool wlDatasource::deleteOrphans() {
    // A visit is an orphan when no requested procedure points to it; the
    // procedures without a visit (visit_fk NULL) must stay out of the NOT IN
    // list, or its NULL would make the comparison match no visit at all.
    static const std::pair<const char*, const char*> steps[] = {
        {"requested_procedures", "p_id NOT IN (SELECT requested_procedure_fk FROM scheduled_procedure_steps)"},
        {"imaging_service_requests", "p_id NOT IN (SELECT imaging_service_request_fk FROM requested_procedures)"},
        {"visits", "p_id NOT IN (SELECT visit_fk FROM requested_procedures WHERE visit_fk IS NOT NULL)"},
        {"patients", "p_id NOT IN (SELECT patient_fk FROM imaging_service_requests)"},
    };
    std::vector<ResultRow> rows;
    for (const auto& [table, where] : steps) {
        if (query(produceDeleteStatement(table, where), rows).bad()) return false;
    }
    return true;
}

std::string wildcardToLikePattern(std::string value) {
    std::string pattern;
    pattern.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
            case '%':
            case '_':
                pattern.push_back('\\');
                pattern.push_back(c);
                break;
            case '*': pattern.push_back('%'); break;
            case '?': pattern.push_back('_'); break;
            default: pattern.push_back(c);
        }
    }
    return sqlQuote(pattern);
}

std::unique_ptr<wlDatasource> createDatasource(const std::string& clientName) {
    stdext::getLog().debug(fmt::format("Create SQLITE data source for ID #{}", clientName));
    return std::make_unique<wlDatasourceSqlite>(clientName, getDatabaseFile());
}

std::unique_ptr<wlDatasource> createDatasource(std::uint32_t clientNumber) {
    return createDatasource(std::to_string(clientNumber));
}

}  // namespace Database
