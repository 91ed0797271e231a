// Schema migrations: numbered scripts per dialect, applied in order and
// recorded in schema_migrations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/database/pool.h"

namespace kelpo::database {

inline constexpr int kLatestSchemaVersion = 12;

// Brings the schema to the latest version.
core::Status Migrate(const core::Context& ctx, Pool* db, std::string_view driver);
// Brings the schema to `target` (at most the latest); for upgrade tests.
core::Status MigrateTo(const core::Context& ctx, Pool* db, std::string_view driver, int target);
// The recorded versions in ascending order.
core::Result<std::vector<int>> AppliedVersions(const core::Context& ctx, Executor* db);

// A script cut at every ";", pieces trimmed, empty pieces dropped.
std::vector<std::string> MigrationStatements(std::string_view script);
// True when a MySQL column addition or index creation is already in place.
core::Result<bool> ShouldSkipMySQLStatement(const core::Context& ctx, Executor* db, std::string_view statement);

}  // namespace kelpo::database
