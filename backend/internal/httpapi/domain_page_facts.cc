#include "backend/internal/httpapi/domain_page_facts.h"

#include "backend/internal/certservice/renewal_plan.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::httpapi {
namespace {

bool Failed(const domain::Domain& d) { return d.status == domain::kStatusFailed || d.status == domain::kStatusError; }

nlohmann::json LastTask(const repository::TaskOutcome& t) {
  nlohmann::json j{{"type", t.type}, {"status", t.status}, {"message", t.message}, {"at", core::FormatRFC3339Nano(t.at)}};
  if (!t.detail.empty()) j["detail"] = t.detail;
  return j;
}

nlohmann::json LastRenewal(const repository::TaskOutcome& t) {
  return {{"status", t.status}, {"at", core::FormatRFC3339Nano(t.at)}, {"message", t.message}};
}

}  // namespace

core::Status AddDomainPageFacts(const core::Context& ctx, const DomainPageFacts& facts,
                                const std::vector<domain::Domain>& domains, nlohmann::json* items) {
  if (facts.reader == nullptr || domains.empty()) return core::Status::OK();
  std::vector<std::string> ids;
  ids.reserve(domains.size());
  for (const domain::Domain& d : domains) ids.push_back(d.id);
  auto tasks = facts.reader->LatestTasks(ctx, ids);
  if (!tasks.ok()) return tasks.status();
  auto states = facts.reader->RenewalStates(ctx, ids);
  if (!states.ok()) return states.status();
  for (size_t i = 0; i < domains.size(); ++i) {
    const domain::Domain& d = domains[i];
    nlohmann::json& item = (*items)[i];
    const auto task = tasks->find(d.id);
    const repository::DomainTaskFacts* known = task == tasks->end() ? nullptr : &task->second;
    if (Failed(d) && known != nullptr && known->last_task) item["last_task"] = LastTask(*known->last_task);
    if (!d.auto_renew) continue;
    const auto state = states->find(d.id);
    const auto next = certservice::PlannedRenewalAt(d, state == states->end() ? nullptr : &state->second, facts.policy);
    if (next) item["next_renewal_at"] = core::FormatRFC3339Nano(*next);
    if (known != nullptr && known->last_renewal) item["last_renewal"] = LastRenewal(*known->last_renewal);
  }
  return core::Status::OK();
}

}  // namespace kelpo::httpapi
