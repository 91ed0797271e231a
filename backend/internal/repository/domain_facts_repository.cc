#include "backend/internal/repository/domain_facts_repository.h"

#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using database::Value;

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }

// "?, ?, …" for `ids`, appended to `params`.
std::string Placeholders(const std::vector<std::string>& ids, std::vector<Value>* params) {
  std::string out;
  for (const std::string& id : ids) {
    out += out.empty() ? "?" : ", ?";
    params->emplace_back(id);
  }
  return out;
}

std::string RenewalTypeList() {
  std::string out;
  for (const char* t : kRenewalTaskTypes) out += std::string(out.empty() ? "'" : ", '") + t + "'";
  return out;
}

}  // namespace

core::Result<std::map<std::string, DomainTaskFacts>> SQLDomainFactsRepository::LatestTasks(
    const core::Context& ctx, const std::vector<std::string>& ids) {
  if (!db_) return NoPool();
  std::map<std::string, DomainTaskFacts> out;
  if (ids.empty()) return out;
  // Each domain's two newest IDs come from the (domain_id, created_at, id)
  // index, one step back from its end each; the tasks then by primary key.
  const std::string newest = "SELECT x.id FROM tasks x WHERE x.domain_id = d.id";
  const std::string order = " ORDER BY x.created_at DESC, x.id DESC LIMIT 1";
  std::vector<Value> params;
  const std::string sql =
      "SELECT p.domain_id, p.last_id, p.renewal_id, t.id, t.task_type, t.status, t.message, t.finished_at, "
      "t.updated_at FROM (SELECT d.id AS domain_id, (" + newest + order + ") AS last_id, (" + newest +
      " AND x.task_type IN (" + RenewalTypeList() + ")" + order + ") AS renewal_id FROM domains d WHERE d.id IN (" +
      Placeholders(ids, &params) + ")) p JOIN tasks t ON t.id = p.last_id OR t.id = p.renewal_id";
  core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
  if (!rows.ok()) return core::Status::Wrap("查询域名最近任务失败：", rows.status());
  for (const database::Row& row : *rows) {
    RowReader r(row);
    const std::string domain_id = r.Text();
    const std::string last_id = r.Text();
    const std::string renewal_id = r.Text();
    const std::string id = r.Text();
    TaskOutcome t;
    t.type = r.Text();
    t.status = r.Text();
    t.message = r.Text();
    const std::optional<core::TimePoint> finished = r.OptionalTime();
    t.at = r.Time();
    if (finished) t.at = *finished;
    if (!r.status().ok()) return core::Status::Wrap("读取域名最近任务失败：", r.status());
    DomainTaskFacts& facts = out[domain_id];
    if (id == last_id) facts.last_task = t;
    if (id == renewal_id) facts.last_renewal = std::move(t);
  }
  return out;
}

core::Result<std::unordered_map<std::string, domain::RenewalState>> SQLDomainFactsRepository::RenewalStates(
    const core::Context& ctx, const std::vector<std::string>& ids) {
  if (!db_) return NoPool();
  std::unordered_map<std::string, domain::RenewalState> out;
  if (ids.empty()) return out;
  std::vector<Value> params;
  core::Result<database::Rows> rows = db_->Query(
      ctx,
      "SELECT domain_id, not_before, not_after, renew_at FROM domain_renewal_states WHERE domain_id IN (" +
          Placeholders(ids, &params) + ")",
      params);
  if (!rows.ok()) return core::Status::Wrap("查询域名续期状态失败：", rows.status());
  for (const database::Row& row : *rows) {
    RowReader r(row);
    domain::RenewalState s;
    s.domain_id = r.Text();
    s.not_before = FromOptionalUnixMillis(r.Int());
    s.not_after = FromOptionalUnixMillis(r.Int());
    s.renew_at = FromOptionalUnixMillis(r.Int());
    if (!r.status().ok()) return core::Status::Wrap("读取域名续期状态失败：", r.status());
    out.emplace(s.domain_id, std::move(s));
  }
  return out;
}

}  // namespace kelpo::repository
