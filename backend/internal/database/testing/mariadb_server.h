// A throw-away MariaDB server for tests and benchmarks: initialised in a
// temporary directory, listening on a free loopback port and its own socket,
// stopped and removed when destroyed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/status.h"
#include "backend/internal/database/mysql_dsn.h"

namespace kelpo::database::testing {

class MariaDBServer {
 public:
  // An error of kind kUnavailable when the server binaries are not installed.
  static core::Result<std::unique_ptr<MariaDBServer>> Start();
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  // Creates an empty database and returns a TCP DSN for it.
  core::Result<std::string> CreateDatabase(const std::string& name);
  unsigned port() const { return port_; }
  // Stops the server (its data stays), and starts it again on the same port.
  void Stop();
  core::Status Restart();

 private:
  MariaDBServer() = default;
  MySQLOptions AdminOptions() const;
  // Starts mariadbd with run_ and waits until it takes connections.
  core::Status Launch();

  std::string dir_;
  std::vector<std::string> run_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kelpo::database::testing
