// MySQL connections through MariaDB Connector/C, using server-side prepared
// statements so every value travels as a bound parameter.
#pragma once

#include <memory>

#include "backend/internal/database/mysql_dsn.h"
#include "backend/internal/database/sql.h"

namespace kelpo::database {

// Connects with the session time zone set to UTC.
core::Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLOptions& options);

}  // namespace kelpo::database
