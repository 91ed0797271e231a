// SQLite connections through the SQLite C library.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/database/sql.h"

namespace kelpo::database {

// Opens one connection to `dsn` (a path, ":memory:" or a "file:" URI) with a
// 5-second busy timeout, so concurrent writers wait instead of failing.
core::Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& dsn);

}  // namespace kelpo::database
