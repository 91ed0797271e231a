// The small SQL access layer shared by both dialects: bound parameter values,
// materialised result rows, and the executor interface implemented by the
// pool and by transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::database {

inline constexpr char kDriverSQLite[] = "sqlite";
inline constexpr char kDriverMySQL[] = "mysql";

// A bound parameter: NULL, integer, text or a date-time (written in UTC).
using Value = std::variant<std::monostate, int64_t, std::string, core::TimePoint>;

inline Value Null() { return std::monostate{}; }
inline Value OptionalTime(const std::optional<core::TimePoint>& t) { return t ? Value(*t) : Null(); }

// Every column of a row as text; NULL is nullopt.
struct Row {
  std::vector<std::optional<std::string>> cols;
};
using Rows = std::vector<Row>;

// The "no rows" condition: passed on unchanged as the repositories' not-found error.
core::Status ErrNoRows();
bool IsNoRows(const core::Status& s);

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement; returns the number of affected rows.
  virtual core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                     const std::vector<Value>& params = {}) = 0;
  // Runs one query and returns all its rows.
  virtual core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                                   const std::vector<Value>& params = {}) = 0;
  // The first row of a query, or ErrNoRows.
  core::Result<Row> QueryRow(const core::Context& ctx, std::string_view sql, const std::vector<Value>& params = {});
};

// One driver connection; used by one thread at a time (the pool guarantees it).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual core::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual core::Result<Rows> Query(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual core::Status Ping() = 0;
  // The statement that opens a transaction in this dialect.
  virtual std::string_view BeginStatement() const = 0;
  // True after an error that leaves the connection unusable; it is then dropped.
  virtual bool Broken() const = 0;
};

}  // namespace kelpo::database
