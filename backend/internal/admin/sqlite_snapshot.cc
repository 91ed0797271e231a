#include "backend/internal/admin/sqlite_snapshot.h"

#include <sqlite3.h>

#include <memory>

#include "backend/internal/database/sqlite_conn.h"

namespace kelpo::admin {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

core::Status SQLiteError(const char* what, sqlite3* db, int rc) {
  return core::Status::Wrap(what, core::Status::Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

}  // namespace

core::Result<std::string> SnapshotSQLite(const std::string& dsn) {
  sqlite3* raw = nullptr;
  // As the read-only connections of the database layer: nothing beside the
  // file is created, and a live service's WAL file is left in place.
  const bool wal = database::SQLiteWALPresent(dsn);
  int rc = sqlite3_open_v2(database::ReadOnlySQLiteURI(dsn, !wal).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                           nullptr);
  DbHandle source(raw);
  if (rc != SQLITE_OK) return SQLiteError("打开 SQLite 数据库失败：", raw, rc);
  int persist = 1;
  sqlite3_file_control(source.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_busy_timeout(source.get(), 5000);
  raw = nullptr;
  rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle copy(raw);
  if (rc != SQLITE_OK) return SQLiteError("创建 SQLite 内存副本失败：", raw, rc);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (backup == nullptr) return SQLiteError("开始 SQLite 备份失败：", copy.get(), SQLITE_ERROR);
  // One step copies every page under one read transaction: a consistent snapshot.
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return SQLiteError("复制 SQLite 数据库失败：", copy.get(), rc);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(copy.get(), "main", &size, 0);
  if (bytes == nullptr) return core::Status::Error("导出 SQLite 数据库失败");
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return out;
}

}  // namespace kelpo::admin
