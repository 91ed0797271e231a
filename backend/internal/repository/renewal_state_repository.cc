/*
 * Stores and loads one renewal state per domain, converting between optional instants and integer
 * milliseconds on the way. The three read methods select the same column list and share one row
 * decoder, which takes values by position. Put replaces the whole row, so a caller that wants to
 * change one field must supply all the others too.
 */
#include "backend/internal/repository/renewal_state_repository.h"

#include <algorithm>

#include "backend/internal/core/text.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using core::Status;

// The order here is the order in which Put binds its 13 values; a column added or moved needs the
// same change in the placeholders and the value list.
constexpr char kColumns[] =
    "domain_id, certificate_id, not_before, not_after, window_start, window_end, renew_at, explanation_url, "
    "next_poll_at, failures, retry_at, last_attempt_at, last_error";
// What is read: the saved columns and the mark a save clears.
constexpr char kReadColumns[] =
    "domain_id, certificate_id, not_before, not_after, window_start, window_end, renew_at, explanation_url, "
    "next_poll_at, failures, retry_at, last_attempt_at, last_error, recheck";
// The longest failure cause kept (bytes of UTF-8; MySQL counts characters).
constexpr size_t kLastErrorMax = 4000;
// IDs per statement: well inside both dialects' placeholder limits.
constexpr size_t kIDsPerQuery = 500;

// Each read consumes the next column, so this sequence must follow `kReadColumns` exactly. The
// reader's status is checked once after the last column, and a row that failed to decode is never
// returned.
core::Result<domain::RenewalState> ScanState(const database::Row& row) {
  RowReader r(row);
  domain::RenewalState s;
  s.domain_id = r.Text();
  s.certificate_id = r.Text();
  s.not_before = FromOptionalUnixMillis(r.Int());
  s.not_after = FromOptionalUnixMillis(r.Int());
  s.window_start = FromOptionalUnixMillis(r.Int());
  s.window_end = FromOptionalUnixMillis(r.Int());
  s.renew_at = FromOptionalUnixMillis(r.Int());
  s.explanation_url = r.Text();
  s.next_poll_at = FromOptionalUnixMillis(r.Int());
  s.failures = static_cast<int>(r.Int());
  s.retry_at = FromOptionalUnixMillis(r.Int());
  s.last_attempt_at = FromOptionalUnixMillis(r.Int());
  s.last_error = r.Text();
  s.recheck = r.Int() != 0;
  if (!r.status().ok()) return Status::Wrap("读取域名续期状态失败：", r.status());
  return s;
}

// Stops at the first row that cannot be decoded. `out` may then already hold earlier rows, and
// both callers discard it by returning the error.
core::Status AppendStates(const database::Rows& rows, std::vector<domain::RenewalState>* out) {
  for (const database::Row& row : rows) {
    core::Result<domain::RenewalState> s = ScanState(row);
    if (!s.ok()) return s.status();
    out->push_back(std::move(*s));
  }
  return Status::OK();
}

}  // namespace

core::Result<domain::RenewalState> SQLRenewalStateRepository::Get(const core::Context& ctx,
                                                                  const std::string& domain_id) {
  if (!db_) return Status::Error("数据库连接不能为空");
  core::Result<database::Row> row = db_->QueryRow(
      ctx, std::string("SELECT ") + kReadColumns + " FROM domain_renewal_states WHERE domain_id = ?", {domain_id});
  if (!row.ok()) {
    // A domain with no saved state gives the plain "no rows" status, without the read-failure
    // text, so callers can tell absence from a failed query.
    return database::IsNoRows(row.status()) ? row.status() : Status::Wrap("读取域名续期状态失败：", row.status());
  }
  return ScanState(*row);
}

core::Result<std::vector<domain::RenewalState>> SQLRenewalStateRepository::List(const core::Context& ctx) {
  if (!db_) return Status::Error("数据库连接不能为空");
  core::Result<database::Rows> rows =
      db_->Query(ctx, std::string("SELECT ") + kReadColumns + " FROM domain_renewal_states ORDER BY domain_id");
  if (!rows.ok()) return Status::Wrap("读取域名续期状态失败：", rows.status());
  std::vector<domain::RenewalState> out;
  out.reserve(rows->size());
  if (Status s = AppendStates(*rows, &out); !s.ok()) return s;
  return out;
}

// Domains without a saved state are simply absent from the answer, and an empty ID list returns an
// empty vector without running a query. The result follows the sorted IDs batch by batch, not the
// order of `domain_ids`.
core::Result<std::vector<domain::RenewalState>> SQLRenewalStateRepository::ListFor(
    const core::Context& ctx, const std::vector<std::string>& domain_ids) {
  if (!db_) return Status::Error("数据库连接不能为空");
  std::vector<std::string> ids = domain_ids;
  std::sort(ids.begin(), ids.end());
  // `std::unique` only drops neighbouring duplicates, hence the sort before it. Without this step
  // an ID repeated in two batches would return its state twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<domain::RenewalState> out;
  // For example, 1,201 distinct IDs run as three statements with 500, 500 and 201 placeholders.
  for (size_t from = 0; from < ids.size(); from += kIDsPerQuery) {
    const size_t to = std::min(ids.size(), from + kIDsPerQuery);
    std::string sql = std::string("SELECT ") + kReadColumns + " FROM domain_renewal_states WHERE domain_id IN (";
    std::vector<database::Value> params;
    params.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      sql += i == from ? "?" : ", ?";
      params.emplace_back(ids[i]);
    }
    sql += ") ORDER BY domain_id";
    core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
    if (!rows.ok()) return Status::Wrap("读取域名续期状态失败：", rows.status());
    if (Status s = AppendStates(*rows, &out); !s.ok()) return s;
  }
  return out;
}

// REPLACE removes any existing row for the domain and inserts a new one, so nothing of the old row
// survives. `recheck` is not among the written columns: it falls back to the column's default,
// whatever `s.recheck` holds. `last_error` is cut to `kLastErrorMax`, so a long cause reads back
// shorter than it was passed in.
Status SQLRenewalStateRepository::Put(const core::Context& ctx, const domain::RenewalState& s) {
  if (!db_) return Status::Error("数据库连接不能为空");
  // REPLACE is the one upsert both dialects spell alike.
  core::Result<int64_t> r = db_->Exec(
      ctx, std::string("REPLACE INTO domain_renewal_states (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.domain_id, s.certificate_id, OptionalUnixMillis(s.not_before), OptionalUnixMillis(s.not_after),
       OptionalUnixMillis(s.window_start), OptionalUnixMillis(s.window_end), OptionalUnixMillis(s.renew_at),
       s.explanation_url, OptionalUnixMillis(s.next_poll_at), int64_t{s.failures}, OptionalUnixMillis(s.retry_at),
       OptionalUnixMillis(s.last_attempt_at), std::string(core::UTF8Prefix(s.last_error, kLastErrorMax))});
  if (!r.ok()) return Status::Wrap("保存域名续期状态失败：", r.status());
  return Status::OK();
}

}  // namespace kelpo::repository
