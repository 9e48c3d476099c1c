#pragma once

#include "database/wlDatasource.h"

#include <functional>
#include <memory>
#include <string>

// How the server core makes the data source of one client: the provider
// factory for each request and for the schema update, the maintenance for
// each run. Null stands for "no data source could be made"; tests pass makers
// of their own to show what their callers do then.
using wlDatasourceMaker = std::function<std::unique_ptr<Database::wlDatasource>(const std::string& clientName)>;

// The program's maker: a new, closed data source on the worklist database
// (Database::createDatasource). Any thread.
inline std::unique_ptr<Database::wlDatasource> createWorklistDatasource(const std::string& clientName) {
    return Database::createDatasource(clientName);
}
