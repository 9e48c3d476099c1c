#pragma once

#include "database/Relation.h"

#include <string>

namespace Database {

// The text of the INSERT, UPDATE, DELETE and SELECT statements of the SQLite
// data source (wlDatasource's produce operations say what each writes and
// refuses). Only composes text from the record and the table definitions of
// the schema; never touches a database. Any thread.
class SqliteStatementProducer {
public:
    static std::string insertStatement(const Relation& record, const std::string& where);
    static std::string updateStatement(const Relation& record, const std::string& where);
    static std::string deleteStatement(const std::string& table, const std::string& where);
    static std::string selectStatement(const Relation& record, const std::string& where);
};

}  // namespace Database
