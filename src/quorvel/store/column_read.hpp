#pragma once
// One column of the fetched row as a value, by a table of the SQL types the driver reports.
#include <sql.h>

#include <functional>

#include "quorvel/store/value.hpp"

namespace quorvel::store {

// Reads column `col` (of SQL type `sql_type`) of the row `stmt` is on. `fail` raises the
// statement's diagnostics and does not return.
Value read_column(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT sql_type, const std::function<void()>& fail);

}  // namespace quorvel::store
