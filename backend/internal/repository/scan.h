// Decoding helpers for result rows (internal to the repositories).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/database/sql.h"

namespace kelpo::repository {

// Reads columns of one row in order; the first failure is kept in status().
class RowReader {
 public:
  explicit RowReader(const database::Row& row) : row_(row) {}
  std::string Text();
  int64_t Int();
  bool Bool();
  core::TimePoint Time();
  std::optional<core::TimePoint> OptionalTime();
  const core::Status& status() const { return status_; }

 private:
  const std::optional<std::string>* Next();
  const database::Row& row_;
  size_t index_ = 0;
  core::Status status_;
};

// Instants kept as Unix milliseconds: exact to compare in SQL in both
// dialects, whatever their date-time text or precision.
int64_t UnixMillis(core::TimePoint t);
core::TimePoint FromUnixMillis(int64_t ms);
// The same with 0 for "none".
int64_t OptionalUnixMillis(const std::optional<core::TimePoint>& t);
std::optional<core::TimePoint> FromOptionalUnixMillis(int64_t ms);

// JSON text array <-> list; an absent list is the literal null.
core::Result<std::string> EncodeList(const std::optional<std::vector<std::string>>& list);
core::Result<std::optional<std::vector<std::string>>> DecodeList(const std::string& text);

}  // namespace kelpo::repository
