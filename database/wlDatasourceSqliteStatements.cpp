#include "database/wlDatasourceSqlite.h"
#include "stdext/Logging/Log.h"

namespace Database {

std::string wlDatasourceSqlite::produceDeleteStatement(const std::string& table, const std::string& where) {
    if (table.empty()) {
        stdext::getLog().warning("Cannot produce DELETE statement: name of database relation empty");
        return {};
    }
    // The WHERE part is always written: an empty condition gives a statement
    // SQLite refuses, never one that deletes the whole table.
    return "DELETE FROM " + table + " WHERE " + where + ";";
}

}  // namespace Database
