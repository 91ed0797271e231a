/*
 * Turns a database configuration into a ready connection pool. The driver name is checked first,
 * then a connector is built that holds its own copy of the MySQL options or the SQLite DSN, and
 * the pool that calls it is pinged and, for SQLite, tuned. Ping and tuning share one ten-second
 * deadline. Once the pool exists, a failure cancels the timed context and closes the pool, so a
 * caller gets either a usable Database or an error status.
 */
#include "backend/internal/database/database.h"

#include <chrono>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/database/mysql_conn.h"
#include "backend/internal/database/sqlite_conn.h"

namespace kelpo::database {
namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr mode_t kDirMode = 0750;

// The idle limit is lowered only when the open limit is positive: 5 open and 10 idle gives 5 idle,
// while 0 open leaves idle at 10. A negative lifetime becomes zero.
PoolLimits LimitsFrom(const config::DatabaseConfig& cfg) {
  PoolLimits limits;
  limits.max_open = static_cast<int>(cfg.max_open_conns);
  limits.max_idle = static_cast<int>(cfg.max_idle_conns);
  if (limits.max_open > 0 && limits.max_idle > limits.max_open) limits.max_idle = limits.max_open;
  limits.max_lifetime = std::chrono::minutes(cfg.conn_max_lifetime_mins > 0 ? cfg.conn_max_lifetime_mins : 0);
  return limits;
}

core::Status EnsureSQLiteDir(const std::string& dsn) {
  std::string path = dsn;
  // Cuts the five characters of "file:" and everything from "?" on, so options never end up in a
  // directory name. In "file:/data/a.db?x=1" the "?" is at 15, and 15 - 5 = 10 characters give
  // "/data/a.db".
  if (core::StartsWith(path, "file:")) path = path.substr(5, path.find('?') == std::string::npos
                                                                 ? std::string::npos
                                                                 : path.find('?') - 5);
  const std::string dir = core::DirName(path);
  if (dir.empty() || dir == ".") return core::Status::OK();
  return core::MakeDirs(dir, kDirMode);
}

// Runs the SQLite tuning statements; the busy timeout is also set on every
// connection when it is opened, since a pragma reaches only one connection.
core::Status TuneSQLite(const core::Context& ctx, Pool& pool) {
  if (core::Result<Rows> r = pool.Query(ctx, "PRAGMA busy_timeout = 5000"); !r.ok()) {
    return core::Status::Wrap("配置 SQLite 忙等待失败：", r.status());
  }
  if (core::Result<Rows> r = pool.Query(ctx, "PRAGMA journal_mode = WAL"); !r.ok()) {
    return core::Status::Wrap("配置 SQLite WAL 失败：", r.status());
  }
  core::Result<Row> mode = pool.QueryRow(ctx, "PRAGMA journal_mode");
  if (!mode.ok()) return core::Status::Wrap("读取 SQLite 日志模式失败：", mode.status());
  if (mode->cols.empty() || !mode->cols[0]) {
    return core::Status::Wrap("读取 SQLite 日志模式失败：", core::Status::Error("日志模式为空"));
  }
  const std::string value = core::ToLower(core::TrimSpace(*mode->cols[0]));
  if (value != "wal" && value != "memory") return core::Status::Error("SQLite 日志模式无效：" + *mode->cols[0]);
  return core::Status::OK();
}

}  // namespace

bool IsMemoryDSN(const std::string& dsn) {
  return dsn == ":memory:" || dsn == "file::memory:?cache=shared" ||
         (core::StartsWith(dsn, "file:") && dsn.find("mode=memory") != std::string::npos);
}

core::Result<Database> Open(const core::Context& ctx, const config::DatabaseConfig& cfg, core::Env* env) {
  const std::string& driver = cfg.driver;
  if (driver != kDriverSQLite && driver != kDriverMySQL) return core::Status::Error("数据库驱动无效：" + driver);

  PoolLimits limits = LimitsFrom(cfg);
  Pool::Connector connector;
  if (driver == kDriverMySQL) {
    core::Result<MySQLOptions> options = ParseMySQLDSN(cfg.dsn);
    if (!options.ok()) return core::Status::Wrap("解析 MySQL 连接信息失败：", options.status());
    connector = [o = *options] { return OpenMySQLConn(o); };
  } else {
    // An empty DSN is handled like an in-memory one: no directory is made and the pool is held to
    // one connection.
    if (!cfg.dsn.empty() && !IsMemoryDSN(cfg.dsn)) KELPO_RETURN_IF_ERROR(EnsureSQLiteDir(cfg.dsn));
    if (cfg.dsn.empty() || IsMemoryDSN(cfg.dsn)) {
      // An in-memory database lives only as long as a connection holds it (and
      // ":memory:" is private to one connection): keep exactly one, forever.
      limits = PoolLimits{1, 1, core::Duration::zero()};
    }
    connector = [dsn = cfg.dsn] { return OpenSQLiteConn(dsn); };
  }
  auto pool = std::make_shared<Pool>(driver, std::move(connector), limits, env);

  auto [timed, cancel] = core::Context::WithTimeout(ctx, kOpenTimeout);
  if (core::Status s = pool->Ping(timed); !s.ok()) {
    cancel();
    pool->Close();
    return core::Status::Wrap("连接数据库失败：", s);
  }
  if (driver == kDriverSQLite) {
    if (core::Status s = TuneSQLite(timed, *pool); !s.ok()) {
      cancel();
      pool->Close();
      return s;
    }
  }
  cancel();
  return Database(std::move(pool));
}

}  // namespace kelpo::database
