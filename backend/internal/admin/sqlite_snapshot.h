// A consistent copy of a live SQLite database, taken through the SQLite
// backup API into memory, so a running service's writers are never blocked
// for long and no file is written beside the database.
#pragma once

#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::admin {

// The database file bytes of `dsn` (a path or a "file:" URI), opened read-only.
core::Result<std::string> SnapshotSQLite(const std::string& dsn);

}  // namespace kelpo::admin
