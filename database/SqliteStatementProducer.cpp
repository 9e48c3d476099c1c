#include "database/SqliteStatementProducer.h"

#include "database/DatabaseSchema.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace Database {
namespace {

// -?[0-9]+(.[0-9]+)?
bool isNumber(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) return digits(text);
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

bool takesBareValues(const std::string& type) {
    return type == "INTEGER" || type == "NUMERIC";
}

// Why a record cannot become a statement.
enum class Refusal { None, UnknownColumn, NotANumber, ZeroByte };

// The SQL form of every value of the record, in record order, by its column's
// type in the table definition. On a refusal, column names the column at fault.
Refusal renderValues(const Relation& record, std::vector<std::string>& values, std::string& column) {
    const Relation* definition = findTableDefinition(record.name);
    if (definition == nullptr) return Refusal::UnknownColumn;
    for (const Attribute& attribute : record) {
        column = attribute.name;
        const Attribute* columnDefinition = definition->findAttribute(attribute.name);
        if (columnDefinition == nullptr) return Refusal::UnknownColumn;
        const std::string& value = attribute.value;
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
    const char* statement;  // "INSERT" or "UPDATE"
    const char* noAttributes;
    const char* noName;
    const char* unknownColumn;  // a table or column the schema does not have
};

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
        case Refusal::None:
            return true;
        case Refusal::UnknownColumn:
            log.warning(texts.unknownColumn);
            break;
        case Refusal::NotANumber:
            log.warning(
                fmt::format("Cannot produce {} statement: value of column {} is neither a number nor a sub-select",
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

std::string SqliteStatementProducer::insertStatement(const Relation& record, const std::string& where) {
    std::vector<std::string> values;
    if (!renderRecord(record, values, insertRefusals)) return {};
    std::string sql =
        fmt::format("INSERT INTO {} ({}) VALUES  ({})", record.name, joinNames(record), fmt::join(values, ", "));
    if (!where.empty()) sql += " WHERE " + where;
    return sql + ";";
}

std::string SqliteStatementProducer::updateStatement(const Relation& record, const std::string& where) {
    std::vector<std::string> values;
    if (!renderRecord(record, values, updateRefusals)) return {};
    std::string sql = "UPDATE " + record.name + " SET ";
    auto value = values.begin();
    for (const Attribute& attribute : record) {
        if (value != values.begin()) sql += ", ";
        sql += attribute.name + " = " + *value++;
    }
    // The WHERE part is always written: an empty condition gives a statement
    // SQLite refuses, never one that changes every row.
    return sql + " WHERE " + where + ";";
}

std::string SqliteStatementProducer::deleteStatement(const std::string& table, const std::string& where) {
    if (table.empty()) {
        stdext::getLog().warning("Cannot produce DELETE statement: name of database relation empty");
        return {};
    }
    // As in UPDATE: never a statement that deletes the whole table.
    return "DELETE FROM " + table + " WHERE " + where + ";";
}

std::string SqliteStatementProducer::selectStatement(const Relation& record, const std::string& where) {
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

}  // namespace Database
