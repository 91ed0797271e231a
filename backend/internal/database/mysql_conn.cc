/*
 * Implements a database connection on the MySQL C client. OpenMySQLConn sets the options, connects
 * and wraps the handle. Statements with parameters, and every query, are prepared, bound and
 * executed through one helper, while Exec without parameters sends plain text. Result columns come
 * back as strings, or as no value for NULL. Errors pass through two helpers that also mark the
 * connection as broken when the link is lost, and that mark is never cleared.
 */
#include "backend/internal/database/mysql_conn.h"

#include <mysql.h>
#include <errmsg.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "backend/internal/database/dbtime.h"

namespace kelpo::database {
namespace {

// Starting size in bytes for each column's fetch buffer; longer values are fetched a second time,
// so this affects speed and not correctness.
constexpr size_t kInitialColumnBuffer = 64;

struct MySQLCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MySQLHandle = std::unique_ptr<MYSQL, MySQLCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFree>;

// The client library must be initialised once before connections are made
// from several threads.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Tells errors that make the connection useless from those of a single statement. Commands out of
// sync counts too: the link may still be up, but the protocol state no longer fits new commands.
bool IsConnectionLoss(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_COMMANDS_OUT_OF_SYNC;
}

MYSQL_TIME ToMySQLTime(core::TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day positive before 1970: half a second
  // before the epoch becomes day -1 at 23:59:59.5.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  // MYSQL_TIME holds microseconds, so finer digits are cut off: a fraction of 123456789 ns is sent
  // as 123456.
  const hh_mm_ss<microseconds> hms(floor<microseconds>(t - day));
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  mt.month = static_cast<unsigned>(ymd.month());
  mt.day = static_cast<unsigned>(ymd.day());
  mt.hour = static_cast<unsigned>(hms.hours().count());
  mt.minute = static_cast<unsigned>(hms.minutes().count());
  mt.second = static_cast<unsigned>(hms.seconds().count());
  mt.second_part = static_cast<unsigned long>(hms.subseconds().count());
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

class MySQLConn : public Conn {
 public:
  explicit MySQLConn(MySQLHandle db) : db_(std::move(db)) {}

  core::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) {
      // Plain statements (DDL, transaction control) go through the text protocol.
      if (mysql_real_query(db_.get(), sql.data(), sql.size()) != 0) return ConnError();
      // A statement that returns rows must have them read off the connection, or the next command
      // would fail as out of sync.
      if (MYSQL_RES* res = mysql_store_result(db_.get())) mysql_free_result(res);
      return static_cast<int64_t>(mysql_affected_rows(db_.get()));
    }
    core::Result<StmtHandle> stmt = PrepareAndExecute(sql, params);
    if (!stmt.ok()) return stmt.status();
    return static_cast<int64_t>(mysql_stmt_affected_rows(stmt->get()));
  }

  core::Result<Rows> Query(std::string_view sql, const std::vector<Value>& params) override {
    core::Result<StmtHandle> stmt = PrepareAndExecute(sql, params);
    if (!stmt.ok()) return stmt.status();
    MYSQL_STMT* s = stmt->get();
    // Declared after the statement, so it is released before the statement is closed. It is null
    // when the statement yields no result set, which gives an empty list rather than an error.
    ResultHandle meta(mysql_stmt_result_metadata(s));
    if (!meta) return Rows{};
    const unsigned n = mysql_num_fields(meta.get());
    // Copies the complete result to the client, so the connection is not held up by unread rows if
    // a later step returns early.
    if (mysql_stmt_store_result(s) != 0) return StmtError(s);

    // The binds keep raw pointers into the three vectors below. All are sized up front and must
    // not be resized while rows are being fetched.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(kInitialColumnBuffer));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;  // the client converts every type to text
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) return StmtError(s);

    Rows rows;
    while (true) {
      // Besides 0, 1 and MYSQL_NO_DATA this can be MYSQL_DATA_TRUNCATED, which is let through on
      // purpose because the length check below deals with it per column.
      const int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(s);
      Row row;
      row.cols.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row.cols.emplace_back(std::nullopt);
          continue;
        }
        // The reported length is that of the full value, even if less was stored. A 200-byte text
        // exceeds the 64-byte buffer and is fetched again, while one of exactly 64 bytes fits
        // because no terminator is needed.
        if (lengths[i] > buffers[i].size()) {
          // Truncated: fetch the whole value into a buffer of the right size.
          std::vector<char> big(lengths[i]);
          MYSQL_BIND one{};
          unsigned long len = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = big.data();
          one.buffer_length = big.size();
          one.length = &len;
          // Reads column i of the current row again from offset 0, so it has to happen before the
          // next fetch moves on.
          if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return StmtError(s);
          row.cols.emplace_back(std::string(big.data(), len));
        } else {
          row.cols.emplace_back(std::string(buffers[i].data(), lengths[i]));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  core::Status Ping() override {
    if (mysql_ping(db_.get()) != 0) return ConnError();
    return core::Status::OK();
  }

  std::string_view BeginStatement() const override { return "START TRANSACTION"; }
  bool Broken() const override { return broken_; }

 private:
  core::Status ConnError() {
    const unsigned err = mysql_errno(db_.get());
    if (IsConnectionLoss(err)) broken_ = true;
    return MakeError(err, mysql_error(db_.get()));
  }

  // Statement calls leave their error on the statement handle, so it is read from there and not
  // from the connection. The handle must still be open at this point.
  core::Status StmtError(MYSQL_STMT* s) {
    const unsigned err = mysql_stmt_errno(s);
    if (IsConnectionLoss(err)) broken_ = true;
    return MakeError(err, mysql_stmt_error(s));
  }

  static core::Status MakeError(unsigned err, const char* text) {
    // ER_DUP_ENTRY (1062) and ER_DUP_ENTRY_WITH_KEY_NAME (1586): a unique key
    // already holds the value. Nothing else is a conflict.
    const auto kind = err == 1062 || err == 1586 ? core::ErrorKind::kConflict : core::ErrorKind::kGeneric;
    return core::Status::Error("Error " + std::to_string(err) + ": " + text, kind);
  }

  // Returns a statement that has already been executed, leaving the caller to read its affected
  // rows or its result. On an early return the handle closes the statement.
  core::Result<StmtHandle> PrepareAndExecute(std::string_view sql, const std::vector<Value>& params) {
    StmtHandle stmt(mysql_stmt_init(db_.get()));
    if (!stmt) return ConnError();
    MYSQL_STMT* s = stmt.get();
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return StmtError(s);
    // Binding reads as many array elements as the statement has placeholders, so a shorter
    // parameter list has to be refused before that.
    if (mysql_stmt_param_count(s) != params.size()) return core::Status::Error("SQL 参数数量不匹配");

    // These arrays and the caller's params are referenced by pointer until execution has sent the
    // values. They may go away afterwards, since the returned statement is not executed again.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      if (const auto* v = std::get_if<int64_t>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // The client API takes non-const pointers even for input, but it only reads these
        // parameter buffers, so the caller's values stay unchanged.
        b.buffer = const_cast<int64_t*>(v);
      } else if (const auto* v = std::get_if<std::string>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(v->data());
        b.buffer_length = v->size();
        lengths[i] = v->size();
        b.length = &lengths[i];
      } else if (const auto* v = std::get_if<core::TimePoint>(&params[i])) {
        times[i] = ToMySQLTime(*v);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return StmtError(s);
    if (mysql_stmt_execute(s) != 0) return StmtError(s);
    return stmt;
  }

  MySQLHandle db_;
  bool broken_ = false;
};

}  // namespace

// An UPDATE reports the rows it matched, as SQLite does, not only those whose
// values changed: "update, else insert" must not insert a row that exists
// with the same values (a second write within the same second).
constexpr unsigned long kClientFlags = CLIENT_FOUND_ROWS;

core::Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLOptions& o) {
  // Has to precede mysql_init, which would otherwise initialise the library itself, and that is
  // not thread-safe.
  InitLibraryOnce();
  MySQLHandle db(mysql_init(nullptr));
  if (!db) return core::Status::Error("初始化 MySQL 客户端失败");
  MYSQL* m = db.get();
  // Options take effect when the connection is made, so all of them are set before
  // mysql_real_connect. A read or write timeout of zero leaves the library's default in force.
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &o.connect_timeout_secs);
  if (o.read_timeout_secs > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout_secs);
  if (o.write_timeout_secs > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout_secs);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.empty() ? "utf8mb4" : o.charset.c_str());
  // Runs as part of connecting, so the session is in UTC before the first statement. This matches
  // ToMySQLTime, which sends UTC digits without a zone.
  mysql_options(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // "true" demands TLS and a verified certificate, "skip-verify" demands TLS without that check,
  // and "preferred" demands neither. For other values no TLS option is set here.
  if (o.tls == "true" || o.tls == "skip-verify" || o.tls == "preferred") {
    const my_bool verify = o.tls == "true" ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    const my_bool enforce = o.tls == "preferred" ? 0 : 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }
  const bool unix_socket = o.net == "unix";
  // The client uses a socket file for the host name "localhost", so a unix address passes that
  // name with port 0 and the socket path, whatever host was configured.
  if (mysql_real_connect(m, unix_socket ? "localhost" : o.host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.dbname.empty() ? nullptr : o.dbname.c_str(), unix_socket ? 0 : o.port,
                         unix_socket ? o.socket.c_str() : nullptr, kClientFlags) == nullptr) {
    // The message is copied into the status before the handle goes out of scope and closes, as the
    // error text belongs to the handle.
    return core::Status::Error("Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m));
  }
  return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(std::move(db)));
}

}  // namespace kelpo::database
