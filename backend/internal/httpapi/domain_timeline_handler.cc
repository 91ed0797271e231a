// GET /domains/timeline: how many certificates expire in each of the next
// 13 weeks (91 days, from the start of today in UTC), by state, plus those
// already past; each week names its bounds, which the list's expires_from
// and expires_to take as they are.
#include "backend/internal/httpapi/domain_routes.h"

#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/request_errors.h"

namespace kelpo::httpapi {
namespace {

constexpr int kTimelineWeeks = 13;

nlohmann::json Counts(const repository::ExpiryCounts& c) {
  return {{"valid", c.valid}, {"near_expiry", c.near_expiry}, {"expired", c.expired}, {"failed", c.failed}};
}

core::TimePoint StartOfDay(core::TimePoint t) {
  return std::chrono::floor<std::chrono::days>(t);
}

}  // namespace

certservice::RenewalPolicy DomainHandlers::Policy() const {
  if (d_.config == nullptr) return certservice::DefaultRenewalPolicy();
  return certservice::RenewalPolicyFromConfig(d_.config->ACME());
}

void DomainHandlers::GetTimeline(Request& req, Response& res) {
  if (d_.expiry_timeline == nullptr) {
    return WriteError(d_.logger, req, res, 501, "证书到期统计接口尚未配置", core::Status::Error("到期统计仓储未配置"));
  }
  const core::TimePoint now = d_.env->Now();
  repository::ExpiryTimelineQuery q;
  q.from = StartOfDay(now);
  q.weeks = kTimelineWeeks;
  q.now = now;
  q.near_until = now + Policy().near_expiry_threshold;
  auto counted = d_.expiry_timeline->CountByWeek(req.ctx, q);
  if (!counted.ok()) return WriteError(d_.logger, req, res, 500, "统计证书到期时间失败", counted.status());
  nlohmann::json weeks = nlohmann::json::array();
  for (size_t i = 0; i < counted->weeks.size(); ++i) {
    nlohmann::json w = Counts(counted->weeks[i]);
    w["week"] = i + 1;
    w["start"] = core::FormatRFC3339Nano(q.from + repository::kTimelineWeek * static_cast<int>(i));
    w["end"] = core::FormatRFC3339Nano(q.from + repository::kTimelineWeek * static_cast<int>(i + 1));
    weeks.push_back(std::move(w));
  }
  nlohmann::json overdue = Counts(counted->overdue);
  overdue["end"] = core::FormatRFC3339Nano(q.from);
  WriteJSON(res, 200, {{"now", core::FormatRFC3339Nano(now)}, {"weeks", std::move(weeks)}, {"overdue", std::move(overdue)}});
}

}  // namespace kelpo::httpapi
