/*
 * Reads the task and renewal facts for a whole set of domain IDs at once. LatestTasks builds one
 * statement with two halves, newest task and newest issue, and folds its rows into one entry per
 * domain. RenewalStates delegates the query to SQLRenewalStateRepository and indexes the result by
 * domain ID. In both, a missing pool is an error, and an empty ID list returns an empty map
 * without a query.
 */
#include "backend/internal/repository/domain_facts_repository.h"

#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using database::Value;

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }

// "?, ?, …" for `ids`, appended to `params`.
std::string Placeholders(const std::vector<std::string>& ids, std::vector<Value>* params) {
  // An empty `ids` would give "IN ()", which MySQL rejects, so callers return before they get
  // here.
  std::string out;
  for (const std::string& id : ids) {
    out += out.empty() ? "?" : ", ?";
    params->emplace_back(id);
  }
  return out;
}

// The types are compile-time constants, so they are written as quoted literals and take no
// parameters: 'certificate_issue', 'certificate_renewal'.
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
  // Each domain's newest task, then its newest issue, each found by one
  // step back from the end of its part of the covering index
  // (domain_id, created_at, id, task_type) and read by primary key.
  const std::string columns = ", t.task_type, t.status, t.message, t.detail, t.finished_at, t.updated_at FROM domains d ";
  const std::string newest = "JOIN tasks t ON t.id = (SELECT x.id FROM tasks x WHERE x.domain_id = d.id";
  const std::string order = " ORDER BY x.created_at DESC, x.id DESC LIMIT 1) WHERE d.id IN (";
  std::vector<Value> params;
  const std::string in_last = Placeholders(ids, &params);
  // The IDs are bound a second time because the statement has two IN lists; with 3 IDs, params
  // ends up with 6 values.
  const std::string in_renewal = Placeholders(ids, &params);
  const std::string sql = "SELECT d.id, 0" + columns + newest + order + in_last + ") UNION ALL SELECT d.id, 1" +
                          columns + newest + " AND x.task_type IN (" + RenewalTypeList() + ")" + order + in_renewal +
                          ")";
  core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
  if (!rows.ok()) return core::Status::Wrap("查询域名最近任务失败：", rows.status());
  for (const database::Row& row : *rows) {
    RowReader r(row);
    const std::string domain_id = r.Text();
    // The literal 0 or 1 selected by each half tells which one the row came from, so the order of
    // the rows does not matter.
    const bool renewal = r.Int() == 1;
    TaskOutcome t;
    t.type = r.Text();
    t.status = r.Text();
    t.message = r.Text();
    t.detail = r.Text();
    const std::optional<core::TimePoint> finished = r.OptionalTime();
    // Reads must follow the column order: finished_at, then updated_at. The latter stands unless a
    // finish time replaces it.
    t.at = r.Time();
    if (finished) t.at = *finished;
    if (!r.status().ok()) return core::Status::Wrap("读取域名最近任务失败：", r.status());
    DomainTaskFacts& facts = out[domain_id];
    (renewal ? facts.last_renewal : facts.last_task) = std::move(t);
  }
  return out;
}

core::Result<std::unordered_map<std::string, domain::RenewalState>> SQLDomainFactsRepository::RenewalStates(
    const core::Context& ctx, const std::vector<std::string>& ids) {
  if (!db_) return NoPool();
  std::unordered_map<std::string, domain::RenewalState> out;
  if (ids.empty()) return out;
  auto states = SQLRenewalStateRepository(db_).ListFor(ctx, ids);
  if (!states.ok()) return core::Status::Wrap("查询域名续期状态失败：", states.status());
  for (domain::RenewalState& s : *states) {
    // The key is a copy, so the state moved into the map keeps its own domain_id.
    std::string id = s.domain_id;
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

}  // namespace kelpo::repository
