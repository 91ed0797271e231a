/*
 * Opens SQLite databases and runs statements on them through a per-connection cache of prepared
 * statements. Exec and Query both call Prepare, which finds or compiles the statement and binds
 * the parameters; they then step it to the end and reset it for the next use. Failures that SQLite
 * reports there go through Error, which reads the message from the connection itself. A database
 * opens read-write or read-only, and in the read-only case the presence of a "-wal" file picks the
 * options.
 */
#include "backend/internal/database/sqlite_conn.h"

#include <sqlite3.h>

#include <fstream>
#include <map>

#include "backend/internal/database/dbtime.h"

namespace kelpo::database {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kStatementCacheSize = 64;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SQLiteConn : public Conn {
 public:
  explicit SQLiteConn(DbHandle db) : db_(std::move(db)) {}

  core::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params) override {
    core::Result<sqlite3_stmt*> stmt = Prepare(sql, params);
    if (!stmt.ok()) return stmt.status();
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    // Reset makes the cached statement ready for reuse. It repeats a failed step's error, so Error
    // can still read it.
    sqlite3_reset(*stmt);
    if (rc != SQLITE_DONE) return Error(rc);
    return static_cast<int64_t>(sqlite3_changes64(db_.get()));
  }

  core::Result<Rows> Query(std::string_view sql, const std::vector<Value>& params) override {
    core::Result<sqlite3_stmt*> stmt = Prepare(sql, params);
    if (!stmt.ok()) return stmt.status();
    Rows rows;
    const int n = sqlite3_column_count(*stmt);
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      Row row;
      row.cols.reserve(n);
      for (int i = 0; i < n; ++i) {
        // The type is read before the text, since converting a column to text can change it.
        if (sqlite3_column_type(*stmt, i) == SQLITE_NULL) {
          row.cols.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, i));
          // The byte count is asked for after the text, so it is the length of the converted text,
          // and embedded zero bytes are kept.
          row.cols.emplace_back(std::string(text, sqlite3_column_bytes(*stmt, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(*stmt);
    if (rc != SQLITE_DONE) return Error(rc);
    return rows;
  }

  core::Status Ping() override { return Exec("SELECT 1", {}).status(); }

  // IMMEDIATE takes the write lock up front: a deferred transaction that
  // reads and then writes can fail with "database is locked" under WAL
  // without ever waiting on the busy handler.
  std::string_view BeginStatement() const override { return "BEGIN IMMEDIATE"; }
  // Pool::Release therefore does not drop a SQLite connection because of an error.
  bool Broken() const override { return false; }

 private:
  core::Status Error(int /*rc*/) const {
    std::string msg = sqlite3_errmsg(db_.get());
    // Only a uniqueness violation is a conflict; NOT NULL, CHECK and foreign
    // key failures are plain errors.
    const int code = sqlite3_extended_errcode(db_.get());
    // The extended code is needed here because the basic code is the same for every constraint
    // failure.
    const bool unique = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
    const auto kind = unique ? core::ErrorKind::kConflict : core::ErrorKind::kGeneric;
    return core::Status::Error(std::move(msg), kind);
  }

  // Prepared statements are cached per connection by their text.
  core::Result<sqlite3_stmt*> Prepare(std::string_view sql, const std::vector<Value>& params) {
    // The cache owns the returned statement, which may be finalised when a later Prepare clears
    // the cache; finish with it before preparing another.
    std::string key(sql);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v2(db_.get(), key.data(), static_cast<int>(key.size()), &raw, nullptr);
      if (rc != SQLITE_OK) return Error(rc);
      // The 65th distinct text empties the cache before it is added, so the new statement
      // survives.
      if (cache_.size() >= kStatementCacheSize) cache_.clear();
      it = cache_.emplace(std::move(key), StmtHandle(raw)).first;
    }
    sqlite3_stmt* stmt = it->second.get();
    // Bindings outlast a reset, so values from the last use must be cleared.
    sqlite3_clear_bindings(stmt);
    // Without this check a missing parameter would silently be read as NULL.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
      return core::Status::Error("SQL 参数数量不匹配");
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* v = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, idx, *v);
      } else if (const auto* v = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(stmt, idx, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
      } else if (const auto* v = std::get_if<core::TimePoint>(&params[i])) {
        const std::string text = FormatSQLiteTime(*v);
        // SQLITE_TRANSIENT makes SQLite copy the bytes; text is gone before the statement runs.
        rc = sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, idx);
      }
      if (rc != SQLITE_OK) return Error(rc);
    }
    return stmt;
  }

  DbHandle db_;
  std::map<std::string, StmtHandle, std::less<>> cache_;  // declared after db_: finalised first
};

}  // namespace

namespace {

core::Result<std::unique_ptr<Conn>> OpenWithFlags(const std::string& dsn, int flags, bool persist_wal) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dsn.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still yield a handle, so it is owned before the check and closed on return.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return core::Status::Error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 0);
  if (persist_wal) {
    // Keeps the "-wal" file in place when the last connection closes.
    int on = 1;
    sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  }
  return std::unique_ptr<Conn>(std::make_unique<SQLiteConn>(std::move(db)));
}

// The file a DSN names: a plain path, or a "file:" URI's path part.
std::string FilePath(const std::string& dsn) {
  if (dsn.rfind("file:", 0) != 0) return dsn;
  // "file:a.db?mode=ro" has its "?" at 9, so 9 - 5 = 4 characters remain: "a.db".
  return dsn.substr(5, dsn.find('?') == std::string::npos ? std::string::npos : dsn.find('?') - 5);
}

}  // namespace

core::Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& dsn) {
  return OpenWithFlags(dsn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false);
}

std::string ReadOnlySQLiteURI(const std::string& dsn, bool immutable) {
  const std::string params = immutable ? "mode=ro&immutable=1" : "mode=ro";
  if (dsn.rfind("file:", 0) == 0) return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + params;
  std::string uri = "file:";
  for (const char c : dsn) {
    // These characters would be read as URI syntax: "a#b.db" becomes "file:a%23b.db".
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?" + params;
}

bool SQLiteWALPresent(const std::string& dsn) { return std::ifstream(FilePath(dsn) + "-wal").good(); }

core::Result<std::unique_ptr<Conn>> OpenSQLiteConnReadOnly(const std::string& dsn) {
  // With immutable=1 SQLite takes no locks and looks for no changes, so it is asked for only when
  // no "-wal" file is found.
  const bool open_elsewhere = SQLiteWALPresent(dsn);
  return OpenWithFlags(ReadOnlySQLiteURI(dsn, !open_elsewhere), SQLITE_OPEN_READONLY, open_elsewhere);
}

}  // namespace kelpo::database
