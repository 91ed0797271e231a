// A MySQL installation's rows as SQL: every table but the migration record,
// read in one consistent snapshot, and loaded back into an empty database.
//
// The text is one line per statement: a first line "-- kelpo schema <n>"
// naming the schema version the rows belong to, then
//   INSERT INTO `table` (`col`, ...) VALUES (...);
// with every value a quoted, escaped string or NULL.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"

namespace kelpo::admin {

core::Result<std::string> DumpMySQL(const core::Context& ctx, database::Pool* db);

// OK when the database holds no table at all.
core::Status CheckEmptyMySQL(const core::Context& ctx, database::Pool* db);

// Into an empty database: the schema is migrated to the dump's version, the
// rows are inserted in one transaction, then the schema is brought to the
// latest version. Only INSERT statements are accepted.
core::Status LoadMySQL(const core::Context& ctx, database::Pool* db, std::string_view dump);

}  // namespace kelpo::admin
