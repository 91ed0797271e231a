// Opening the configured database: driver check, MySQL DSN, SQLite directory
// creation, pool limits, connection check and SQLite tuning.
#pragma once

#include <memory>

#include "backend/internal/config/config.h"
#include "backend/internal/database/pool.h"

namespace kelpo::database {

class Database {
 public:
  explicit Database(std::shared_ptr<Pool> db) : db_(std::move(db)) {}
  // The shared connection pool used by the repositories.
  const std::shared_ptr<Pool>& DB() const { return db_; }
  core::Status Ping(const core::Context& ctx) const { return db_->Ping(ctx); }
  void Close() const { db_->Close(); }

 private:
  std::shared_ptr<Pool> db_;
};

core::Result<Database> Open(const core::Context& ctx, const config::DatabaseConfig& cfg,
                            core::Env* env = core::Env::Default());

// True for the DSN forms that open a database living only in memory.
bool IsMemoryDSN(const std::string& dsn);

}  // namespace kelpo::database
