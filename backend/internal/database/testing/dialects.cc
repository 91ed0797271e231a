/*
 * Builds the database configuration a test runs against and removes its temporary files
 * afterwards. The SQLite dialects only fill in a DSN, while the MySQL one creates a new database
 * on a server shared by the process.
 */
#include "backend/internal/database/testing/dialects.h"

#include <atomic>
#include <unistd.h>

namespace kelpo::database::testing {

MariaDBServer* SharedMariaDB(std::string* why) {
  static std::string failure;
  // The static initialiser runs once, so a failed start is remembered too: later callers get null
  // and the same reason without another attempt.
  static const std::unique_ptr<MariaDBServer> server = [] {
    core::Result<std::unique_ptr<MariaDBServer>> s = MariaDBServer::Start();
    if (!s.ok()) {
      failure = s.status().message();
      return std::unique_ptr<MariaDBServer>();
    }
    return std::move(*s);
  }();
  if (!server && why != nullptr) *why = failure;
  return server.get();
}

TestDatabase::TestDatabase(Dialect d) {
  char tmpl[] = "/tmp/kelpo-dbtest-XXXXXX";
  tmp_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  cfg_.max_open_conns = 8;
  cfg_.max_idle_conns = 4;
  switch (d) {
    case Dialect::kSQLiteFile:
      cfg_.driver = "sqlite";
      cfg_.dsn = tmp_ + "/data/kelpo.db";
      break;
    case Dialect::kSQLiteMemory:
      cfg_.driver = "sqlite";
      cfg_.dsn = ":memory:";
      break;
    case Dialect::kMySQL: {
      cfg_.driver = "mysql";
      std::string why;
      MariaDBServer* server = SharedMariaDB(&why);
      if (server == nullptr) {
        failure_ = "MariaDB unavailable: " + why;
        break;
      }
      static std::atomic<int> counter{0};
      // Process id plus counter keeps names distinct; the second database of process 1234 is
      // "t1234_2".
      const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
      core::Result<std::string> dsn = server->CreateDatabase(name);
      if (!dsn.ok()) {
        failure_ = "cannot create database: " + dsn.status().message();
        break;
      }
      cfg_.dsn = *dsn;
      break;
    }
  }
}

TestDatabase::~TestDatabase() {
  std::error_code ec;
  // The fallback directory is the system's own and must not be deleted.
  if (tmp_ != "/tmp") std::filesystem::remove_all(tmp_, ec);
}

}  // namespace kelpo::database::testing
