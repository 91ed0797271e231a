/*
 * Buckets domains by expiry week and state in a single grouped SELECT, then spreads the returned
 * counts over a timeline. The week and state expressions are built as SQL text while their bounds
 * go into one parameter list, so values must be appended in the order their placeholders appear.
 * Domains without an expiry, or expiring after the last week, are not counted.
 */
#include "backend/internal/repository/expiry_timeline_repository.h"

#include <string>

#include "backend/internal/repository/scan.h"

namespace kelpo::repository {

core::Result<ExpiryTimeline> SQLExpiryTimelineRepository::CountByWeek(const core::Context& ctx,
                                                                      const ExpiryTimelineQuery& q) {
  if (!db_) return core::Status::Error("数据库连接不能为空");
  if (q.weeks < 1 || q.weeks > kTimelineMaxWeeks) {
    return core::Status::Error("周数无效", core::ErrorKind::kInvalidArgument);
  }
  // Week -1 is everything before `from`; the bounds are parameters so both
  // dialects compare instants the same way.
  std::vector<database::Value> params;
  // With `weeks` = 3 the branches give -1 before `from`, 0 before `from` + 7 days, 1 before `from`
  // + 14 days, and otherwise 2; the WHERE bound of `from` + 21 days closes that last week.
  std::string week = "CASE WHEN expires_at < ? THEN -1";
  params.emplace_back(q.from);
  for (int i = 1; i < q.weeks; ++i) {
    week += " WHEN expires_at < ? THEN " + std::to_string(i - 1);
    params.emplace_back(q.from + kTimelineWeek * i);
  }
  week += " ELSE " + std::to_string(q.weeks - 1) + " END";
  // The first matching branch wins, so a failed status hides the expiry. The numbers 0 to 3 index
  // `slots` below and must keep its order.
  const std::string state =
      "CASE WHEN status IN ('failed', 'error') THEN 3 WHEN expires_at < ? THEN 2 WHEN expires_at <= ? THEN 1 "
      "ELSE 0 END";
  params.emplace_back(q.now);
  params.emplace_back(q.near_until);
  params.emplace_back(q.from + kTimelineWeek * q.weeks);
  core::Result<database::Rows> rows = db_->Query(
      ctx,
      "SELECT " + week + " AS week, " + state +
          " AS state, COUNT(*) FROM domains WHERE expires_at IS NOT NULL AND expires_at < ? GROUP BY week, state",
      params);
  if (!rows.ok()) return core::Status::Wrap("统计证书到期时间失败：", rows.status());
  ExpiryTimeline out;
  // Weeks that return no group keep their zero counts.
  out.weeks.resize(static_cast<size_t>(q.weeks));
  for (const database::Row& row : *rows) {
    RowReader r(row);
    const int64_t w = r.Int();
    const int64_t s = r.Int();
    const int64_t n = r.Int();
    // Both numbers are used as indexes below, so they are range-checked first.
    if (!r.status().ok() || w < -1 || w >= q.weeks || s < 0 || s > 3) {
      return core::Status::Wrap("读取证书到期统计失败：", r.status().ok() ? core::Status::Error("分组越界") : r.status());
    }
    ExpiryCounts& c = w < 0 ? out.overdue : out.weeks[static_cast<size_t>(w)];
    int64_t* slots[] = {&c.valid, &c.near_expiry, &c.expired, &c.failed};
    *slots[s] += n;
  }
  return out;
}

}  // namespace kelpo::repository
