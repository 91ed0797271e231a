// SQLite connections through the SQLite C library.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/database/sql.h"

namespace kelpo::database {

// Opens one connection to `dsn` (a path, ":memory:" or a "file:" URI) with a
// 5-second busy timeout, so concurrent writers wait instead of failing.
core::Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& dsn);
// Opens the database file at `dsn` (a path or a "file:" URI) for reading
// without changing anything beside it: a database some process has open (its
// WAL file exists) keeps that file when this connection closes; a closed one
// is read as immutable, so no WAL or shared-memory file is created.
core::Result<std::unique_ptr<Conn>> OpenSQLiteConnReadOnly(const std::string& dsn);
// `dsn` as a read-only URI ("mode=ro" added; "immutable=1" when asked).
std::string ReadOnlySQLiteURI(const std::string& dsn, bool immutable = false);
// True when the database's WAL file exists: some process has it open (or
// one ended without closing it) and reads must go through the WAL.
bool SQLiteWALPresent(const std::string& dsn);

}  // namespace kelpo::database
