// Runs one test body against both dialects: SQLite (file or in-memory) and
// a MariaDB server started for the test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/database/testing/mariadb_server.h"

namespace kelpo::database::testing {

enum class Dialect { kSQLiteFile, kSQLiteMemory, kMySQL };

inline std::string DialectName(const ::testing::TestParamInfo<Dialect>& info) {
  switch (info.param) {
    case Dialect::kSQLiteFile: return "SQLiteFile";
    case Dialect::kSQLiteMemory: return "SQLiteMemory";
    case Dialect::kMySQL: return "MySQL";
  }
  return "unknown";
}

// The process-wide server, started on first use and stopped at exit; null
// (with the reason in `why`) when it cannot run here.
MariaDBServer* SharedMariaDB(std::string* why);

// A fresh, empty database of the dialect for one test; skips the test when
// MariaDB is unavailable. Temporary files live in `tmp` (created here).
class TestDatabase {
 public:
  explicit TestDatabase(Dialect d);
  ~TestDatabase();
  // Empty when the test should be skipped; `skip_reason` tells why.
  const config::DatabaseConfig& Config() const { return cfg_; }
  bool Skipped() const { return !skip_reason_.empty(); }
  const std::string& SkipReason() const { return skip_reason_; }
  const std::string& TempDir() const { return tmp_; }

 private:
  config::DatabaseConfig cfg_;
  std::string tmp_;
  std::string skip_reason_;
};

}  // namespace kelpo::database::testing
