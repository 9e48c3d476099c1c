/*
 * Defines ResultColumn's constructor, which moves its three texts into place.
 */
#include "database/ResultRow.h"

#include <utility>

namespace Database {

ResultColumn::ResultColumn(std::string value, std::string table, std::string column)
    : value(std::move(value)), table(std::move(table)), column(std::move(column)) {}

}  // namespace Database
