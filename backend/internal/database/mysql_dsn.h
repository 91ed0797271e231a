// MySQL connection settings in the familiar DSN form
// "user:password@tcp(host:port)/dbname?param=value&...".
#pragma once

#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::database {

struct MySQLOptions {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;       // for "unix"
  std::string dbname;
  std::string charset;      // first entry of "charset", if any
  unsigned connect_timeout_secs = 10;
  unsigned read_timeout_secs = 0;
  unsigned write_timeout_secs = 0;
  std::string tls;          // "", "true", "skip-verify", "preferred" or "false"
  // Always on: DATETIME columns are read as times, the session time zone is UTC.
  bool parse_time = true;
  std::string loc = "UTC";
};

// Parses the DSN; the two time options are forced regardless of the DSN.
core::Result<MySQLOptions> ParseMySQLDSN(const std::string& dsn);
// The DSN text of parsed options (the password included, so never log it).
std::string FormatMySQLDSN(const MySQLOptions& o);

}  // namespace kelpo::database
