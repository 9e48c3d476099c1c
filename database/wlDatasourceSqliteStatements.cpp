/*
 * Turns Relation records into SQL text and runs a few fixed look-ups on the connection. The INSERT
 * and UPDATE producers check each value against its column's type in the table definition. Columns
 * of other types get the value through sqlQuote, and INTEGER or NUMERIC columns take a bare
 * number, a sub-select or null. An unknown table or column, a non-number or a zero byte makes the
 * producer log a warning and return an empty string. The look-ups open the connection when it is
 * closed and pass every caller value through sqlQuote. performedProcedureStepExists closes again a
 * connection it opened itself.
 */
#include "database/CloseOnExit.h"
#include "database/DatabaseSchema.h"
#include "database/wlDatasourceSqlite.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace Database {
namespace {

// -?[0-9]+(.[0-9]+)?
bool isNumber(std::string_view text) {
    // One leading minus is dropped, then every part must be a non-empty run of digits. "-12.5"
    // passes; "12.", ".5", "+1", "1e3" and "" fail. "1.2.3" fails because the part after the first
    // point still holds a point.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) return digits(text);
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

// Only these exact spellings take bare values; any other type text, such as "INT" or "integer", is
// quoted.
bool takesBareValues(const std::string& type) { return type == "INTEGER" || type == "NUMERIC"; }

// Why a record cannot become a statement.
enum class Refusal { None, UnknownColumn, NotANumber, ZeroByte };

// The SQL form of every value of the record, in record order, by its column's
// type in the table definition. On a refusal, column names the column at fault.
Refusal renderValues(const Relation& record, std::vector<std::string>& values, std::string& column) {
    // An unknown table is reported like an unknown column. column is set before each check so that
    // a refusal names the column at fault. values may hold part of the record when a refusal is
    // returned.
    const Relation* definition = findTableDefinition(record.name);
    if (definition == nullptr) return Refusal::UnknownColumn;
    for (const Attribute& attribute : record) {
        column = attribute.name;
        const Attribute* columnDefinition = definition->findAttribute(attribute.name);
        if (columnDefinition == nullptr) return Refusal::UnknownColumn;
        const std::string& value = attribute.value;
        // The zero-byte check comes first and applies to every column, whatever its type.
        if (value.find('\0') != std::string::npos) return Refusal::ZeroByte;
        if (!takesBareValues(columnDefinition->type)) {
            values.push_back(sqlQuote(value));
        } else if (value.empty()) {
            values.emplace_back("null");
        } else if (attribute.kind == ValueKind::SubSelect || isNumber(value)) {
            values.push_back(value);
        } else {
            return Refusal::NotANumber;
        }
    }
    return Refusal::None;
}

// The refusal warnings of the INSERT or the UPDATE producer.
struct RefusalTexts {
    const char* statement;      // "INSERT" or "UPDATE"
    const char* noAttributes;
    const char* noName;
    const char* unknownColumn;  // a table or column the schema does not have
};

// INSERT and UPDATE share renderRecord and differ only in these warning texts.
constexpr RefusalTexts insertRefusals = {
    "INSERT", "Cannot produce INSERT statement: no database attributes and values provided",
    "Cannot produce INSERT statement: no database relation provided",
    "Cannot produce INSERT statement: failed to get additional information about the database attribute"};

constexpr RefusalTexts updateRefusals = {
    "UPDATE", "Cannot produce UPDATE statement: no database attributes and values provided",
    "Cannot produce UPDATE statement: name of database relation empty",
    "Cannot produce UPDATE statement: failed to get definition of the database attribute"};

// Renders the record's values for an INSERT or UPDATE, or logs why it cannot
// and returns false.
bool renderRecord(const Relation& record, std::vector<std::string>& values, const RefusalTexts& texts) {
    auto& log = stdext::getLog();
    // Checks run in this order: no attributes, then no table name, then the values. Each refusal
    // is logged as a warning and gives false.
    if (!record.hasAttributes()) {
        log.warning(texts.noAttributes);
        return false;
    }
    if (record.name.empty()) {
        log.warning(texts.noName);
        return false;
    }
    std::string column;
    switch (renderValues(record, values, column)) {
        case Refusal::None: return true;
        // This warning does not name the column, unlike the two below.
        case Refusal::UnknownColumn: log.warning(texts.unknownColumn); break;
        case Refusal::NotANumber:
            log.warning(fmt::format("Cannot produce {} statement: value of column {} is neither a number nor a sub-select",
                                    texts.statement, column));
            break;
        case Refusal::ZeroByte:
            log.warning(fmt::format("Cannot produce {} statement: value of column {} holds a zero byte",
                                    texts.statement, column));
            break;
    }
    return false;
}

// "a, b, c": the record's column names in order.
std::string joinNames(const Relation& record) {
    std::string names;
    for (const Attribute& attribute : record) {
        if (!names.empty()) names += ", ";
        names += attribute.name;
    }
    return names;
}

}  // namespace

// For table visits with INTEGER columns a = "1" and b = "", this gives "INSERT INTO visits (a, b)
// VALUES  (1, null);". A non-empty where is put before the semicolon.
std::string wlDatasourceSqlite::produceInsertStatement(const Relation& record, const std::string& where) {
    std::vector<std::string> values;
    if (!renderRecord(record, values, insertRefusals)) return {};
    std::string sql =
        fmt::format("INSERT INTO {} ({}) VALUES  ({})", record.name, joinNames(record), fmt::join(values, ", "));
    if (!where.empty()) sql += " WHERE " + where;
    return sql + ";";
}

std::string wlDatasourceSqlite::produceUpdateStatement(const Relation& record, const std::string& where) {
    std::vector<std::string> values;
    if (!renderRecord(record, values, updateRefusals)) return {};
    std::string sql = "UPDATE " + record.name + " SET ";
    // Names and values are walked in step; after a successful render there is one value per
    // attribute, in record order.
    auto value = values.begin();
    for (const Attribute& attribute : record) {
        if (value != values.begin()) sql += ", ";
        sql += attribute.name + " = " + *value++;
    }
    // The WHERE part is always written: an empty condition gives a statement
    // SQLite refuses, never one that changes every row.
    return sql + " WHERE " + where + ";";
}

// Only the table name is checked; where is used as given.
std::string wlDatasourceSqlite::produceDeleteStatement(const std::string& table, const std::string& where) {
    if (table.empty()) {
        stdext::getLog().warning("Cannot produce DELETE statement: name of database relation empty");
        return {};
    }
    // As in UPDATE: never a statement that deletes the whole table.
    return "DELETE FROM " + table + " WHERE " + where + ";";
}

// Unlike the other producers, names are not checked against the schema, no value is rendered,
// refusals are logged as errors and the text has no closing semicolon.
std::string wlDatasourceSqlite::produceSelectStatement(const Relation& record, const std::string& where) {
    if (!record.hasAttributes()) {
        stdext::getLog().error("Cannot produce SELECT statement: No database attributes provided");
        return {};
    }
    if (record.name.empty()) {
        stdext::getLog().error("Cannot produce SELECT statement: Name of database relation empty");
        return {};
    }
    std::string sql = "SELECT " + joinNames(record) + " FROM " + record.name;
    if (!where.empty()) sql += " WHERE " + where;
    return sql;
}

std::string wlDatasourceSqlite::getProtocolCodeId(const Relation& code) {
    const Attribute* codeValue = code.findAttribute("code_value");
    const Attribute* designator = code.findAttribute("coding_scheme_designator");
    const char* missing = nullptr;
    // Both attributes must exist and be non-empty. Otherwise a warning is logged and the empty
    // string is returned, without touching the connection.
    if (codeValue == nullptr || designator == nullptr) {
        missing = "Code or Coding Scheme does not exist!";
    } else if (codeValue->value.empty() || designator->value.empty()) {
        missing = "Code or Coding Scheme empty!";
    }
    if (missing != nullptr) {
        stdext::getLog().warning(fmt::format("<{}>: {}", clientName(), missing));
        return {};
    }

    const bool openedHere = !isOpen();
    // Opened read-write because the code may have to be inserted.
    if (openedHere && open(false).bad()) {
        stdext::getLog().error(fmt::format("<{}>: Cannot open database", clientName()));
        return {};
    }
    // openedHere tells the guard whether this call opened the connection.
    CloseOnExit closer(*this, openedHere);
    return findOrInsertProtocolCode(code, codeValue->value, designator->value);
}

std::string wlDatasourceSqlite::findOrInsertProtocolCode(const Relation& code, const std::string& codeValue,
                                                         const std::string& designator) {
    // The lowest key first: the table has no uniqueness constraint, and two
    // writers that both found no row may each have inserted the code. Every
    // later look-up must keep giving the same key.
    const std::string sql = "SELECT p_id FROM protocol_codes WHERE code_value = " + sqlQuote(codeValue) +
                            " AND coding_scheme_designator = " + sqlQuote(designator) + " ORDER BY p_id;";
    std::vector<ResultRow> rows;
    // One look-up, and after an insert one more; a code that is still not found
    // then is a failure, not a reason to insert again.
    for (bool inserted = false;; inserted = true) {
        // A row without columns counts as not found, the same as no row at all.
        const OFCondition found = query(sql, rows);
        if (found.bad()) {
            stdext::getLog().error(fmt::format("<{}>: Query failed ({})", clientName(), found.text()));
            return {};
        }
        if (!rows.empty() && !rows.front().empty()) {
            if (rows.size() > 1) {
                stdext::getLog().warning(fmt::format("<{}>: Query returned more data than expected ({}, {})",
                                                     clientName(), rows.size(), sql));
            }
            return rows.front().front().value;
        }
        // On the second pass the insert has run; a code that is still not found ends the loop
        // here, so at most one insert happens per call.
        if (inserted) {
            stdext::getLog().error(fmt::format("<{}>: Protocol code not found after its insert", clientName()));
            return {};
        }
        // The record is inserted as it is with no condition; the next pass sets inserted and looks
        // it up again.
        const OFCondition insert = query(produceInsertStatement(code, {}), rows);
        if (insert.bad()) {
            stdext::getLog().error(fmt::format("<{}>: Insert query failed ({})", clientName(), insert.text()));
            return {};
        }
    }
}

std::list<std::string> wlDatasourceSqlite::getScheduledProcedureStepIds(const std::string& procedureStepId,
                                                                        const std::string& requestedProcedureId) {
    if (procedureStepId.empty() && requestedProcedureId.empty()) {
        stdext::getLog().warning(fmt::format(
            "<{}>: {}", clientName(),
            "Unable to retrieve Scheduled Procedure Step Ids: Procedure Step ID and Requested Procedure ID empty!"));
        return {};
    }
    std::string condition;
    // A procedure step ID takes precedence; the requested procedure ID is used only when the step
    // ID is empty.
    if (!procedureStepId.empty()) {
        stdext::getLog().debug(fmt::format(
            "<{}>: Taking Scheduled Procedure Step ID to get the related Scheduled Procedure Step", clientName()));
        condition = "scheduled_procedure_steps.procedure_step_id = " + sqlQuote(procedureStepId);
    } else {
        stdext::getLog().debug(
            fmt::format("<{}>: No Scheduled Procedure Step ID provided, taking Requested "
                        "Procedure ID to get the related Scheduled Procedure Steps",
                        clientName()));
        // A scalar sub-select: when several requested procedures share the ID, SQLite compares
        // with the first row it returns.
        condition =
            "scheduled_procedure_steps.requested_procedure_fk = (SELECT p_id FROM requested_procedures "
            "WHERE procedure_id = " +
            sqlQuote(requestedProcedureId) + ")";
    }

    // A connection opened here is read-write and is still open when the method returns.
    if (!isOpen() && open(false).bad()) {
        stdext::getLog().error(fmt::format("<{}>: Cannot open database", clientName()));
        return {};
    }
    std::vector<ResultRow> rows;
    const OFCondition result = query("SELECT p_id FROM scheduled_procedure_steps WHERE " + condition, rows);
    if (result.bad()) {
        stdext::getLog().error(fmt::format("<{}>: Query failed ({})", clientName(), result.text()));
        return {};
    }
    std::list<std::string> ids;
    // Rows without columns are skipped. The order is the one SQLite returns, since the query has
    // no ORDER BY.
    for (const ResultRow& row : rows) {
        if (!row.empty()) ids.push_back(row.front().value);
    }
    return ids;
}

bool wlDatasourceSqlite::performedProcedureStepExists(const std::string& sopInstanceUid) {
    const auto fail = [this](const char* text) {
        stdext::getLog().error(fmt::format("<{}>: {}", clientName(), text));
        return false;
    };
    // An empty UID is logged twice, as a warning and as an error, and gives false.
    if (sopInstanceUid.empty()) {
        const char* text = "No SOPInstanceUID provided";
        stdext::getLog().warning(fmt::format("<{}>: {}", clientName(), text));
        return fail(text);
    }

    const bool openedHere = !isOpen();
    if (openedHere) {
        // Read-only is enough because only a select runs.
        const OFCondition opened = open(true);
        if (opened.bad()) return fail(opened.text());
    }
    std::vector<ResultRow> rows;
    OFCondition result = query(
        "SELECT sop_instance_uid FROM performed_procedure_steps WHERE sop_instance_uid = " + sqlQuote(sopInstanceUid),
        rows);
    // A connection the caller opened is the caller's to close; one opened here
    // is closed here, whatever the query did.
    if (openedHere) {
        const OFCondition closed = close();
        // A failed close replaces a good query result, so a row that was found still gives false.
        if (result.good()) result = closed;
    }
    if (result.bad()) return fail(result.text());
    // false means both not found and failed; only the log tells the two apart.
    return !rows.empty();
}

}  // namespace Database
