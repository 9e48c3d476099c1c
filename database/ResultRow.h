#pragma once

#include <string>
#include <vector>

namespace Database {

// One value of a query result with the table and column it comes from: the
// real names, also when the query gave the table or the column an alias.
// `value` is the database's text form (a number in decimal); SQL NULL gives an
// empty text, so NULL and '' cannot be told apart. The data source delivers
// only columns whose table and column are both known.
struct ResultColumn {
    ResultColumn() = default;
    ResultColumn(std::string value, std::string table, std::string column);

    std::string value;
    std::string table;
    std::string column;
};

// One row of a query result: a column per item of the select list, in
// select-list order. Readers find a value by its (table, column) pair.
using ResultRow = std::vector<ResultColumn>;

}  // namespace Database
