/*
 * Turns the text columns of a result row into typed values, and converts lists and instants to and
 * from their stored forms. Typed reads all go through Next(), which moves one column on, so a
 * caller must read in the order of its SELECT list. A failed read still returns a value and
 * records the error, so callers check status() after the last column before they use the result.
 */
#include "backend/internal/repository/scan.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/text.h"
#include "backend/internal/database/dbtime.h"

namespace kelpo::repository {

const std::optional<std::string>* RowReader::Next() {
  if (index_ >= row_.cols.size()) {
    if (status_.ok()) status_ = core::Status::Error("结果列数不足");
    return nullptr;
  }
  return &row_.cols[index_++];
}

std::string RowReader::Text() {
  const auto* v = Next();
  return v != nullptr && *v ? **v : std::string();
}

// NULL gives 0 without an error. The whole text must be a number: "12x" returns 12 but sets the
// status.
int64_t RowReader::Int() {
  const auto* v = Next();
  if (v == nullptr || !*v) return 0;
  int64_t out = 0;
  const std::string& s = **v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if ((ec != std::errc() || p != s.data() + s.size()) && status_.ok()) {
    status_ = core::Status::Error("无法解析整数：" + s);
  }
  return out;
}

bool RowReader::Bool() {
  const auto* v = Next();
  if (v == nullptr || !*v) return false;
  const std::string s = core::ToLower(**v);
  return s == "1" || s == "true" || s == "t";
}

core::TimePoint RowReader::Time() {
  std::optional<core::TimePoint> t = OptionalTime();
  // Reached for NULL as well; a parse failure already recorded by OptionalTime() is kept.
  if (!t && status_.ok()) status_ = core::Status::Error("时间列为空");
  return t.value_or(core::TimePoint{});
}

std::optional<core::TimePoint> RowReader::OptionalTime() {
  const auto* v = Next();
  if (v == nullptr || !*v) return std::nullopt;
  std::optional<core::TimePoint> t = database::ParseDBTime(**v);
  if (!t && status_.ok()) status_ = core::Status::Error("无法解析时间：" + **v);
  return t;
}

core::Result<std::string> EncodeList(const std::optional<std::vector<std::string>>& list) {
  try {
    // An absent list and an empty one stay distinct: "null" against "[]".
    return list ? nlohmann::json(*list).dump() : std::string("null");
  } catch (const nlohmann::json::exception& e) {
    return core::JSONError(e);
  }
}

core::Result<std::optional<std::vector<std::string>>> DecodeList(const std::string& text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.is_null()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(j.get<std::vector<std::string>>());
  } catch (const nlohmann::json::exception& e) {
    return core::JSONError(e);
  }
}

int64_t UnixMillis(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
core::TimePoint FromUnixMillis(int64_t ms) { return core::TimePoint(std::chrono::milliseconds(ms)); }
int64_t OptionalUnixMillis(const std::optional<core::TimePoint>& t) { return t ? UnixMillis(*t) : 0; }
std::optional<core::TimePoint> FromOptionalUnixMillis(int64_t ms) {
  // 0 is reserved for "none", so the epoch itself cannot be told from an absent time.
  if (ms == 0) return std::nullopt;
  return FromUnixMillis(ms);
}

}  // namespace kelpo::repository
