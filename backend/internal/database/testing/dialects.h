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

// A fresh, empty database of the dialect for one test. When MariaDB cannot
// start the test must fail (the test run installs it), not skip: Failed()
// and FailureReason() say so. Temporary files live in `tmp` (created here).
class TestDatabase {
 public:
  explicit TestDatabase(Dialect d);
  ~TestDatabase();
  // Empty when the database could not be made.
  const config::DatabaseConfig& Config() const { return cfg_; }
  bool Failed() const { return !failure_.empty(); }
  const std::string& FailureReason() const { return failure_; }
  const std::string& TempDir() const { return tmp_; }

 private:
  config::DatabaseConfig cfg_;
  std::string tmp_;
  std::string failure_;
};

}  // namespace kelpo::database::testing
