/*
 * Fills in the extra fields of a page's rows from two sources: the newest task outcomes and the
 * scheduler's renewal states. Both are read up front for all ids, so a failed read returns before
 * a row is changed. A scheduled renewal is first turned into an outcome shaped like a task's,
 * which lets the two be compared by time.
 */
#include "backend/internal/httpapi/domain_page_facts.h"

#include "backend/internal/certservice/renewal_plan.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {
namespace {

// How a renewal by the scheduler is named among task types.
constexpr char kScheduledRenewalType[] = "renewal_run";

bool Failed(const domain::Domain& d) { return d.status == domain::kStatusFailed || d.status == domain::kStatusError; }

nlohmann::json LastTask(const repository::TaskOutcome& t) {
  nlohmann::json j{{"type", t.type}, {"status", t.status}, {"message", t.message}, {"at", core::FormatRFC3339Nano(t.at)}};
  if (!t.detail.empty()) j["detail"] = t.detail;
  return j;
}

nlohmann::json LastRenewal(const repository::TaskOutcome& t) {
  nlohmann::json j{{"status", t.status}, {"at", core::FormatRFC3339Nano(t.at)}, {"message", t.message}};
  if (!t.detail.empty()) j["detail"] = t.detail;
  return j;
}

// The scheduler's renewals leave no task: their outcome is in the state.
std::optional<repository::TaskOutcome> ScheduledRenewal(const domain::RenewalState* st) {
  // No state, or a state without an attempt, means the scheduler has not tried to renew this
  // domain.
  if (st == nullptr || !st->last_attempt_at) return std::nullopt;
  // The error text is the only sign of failure here: an attempt with an empty one counts as a
  // success.
  const bool failed = !st->last_error.empty();
  return repository::TaskOutcome{kScheduledRenewalType, failed ? repository::kTaskFailed : repository::kTaskSuccess,
                                 failed ? "自动续期失败" : "自动续期完成", *st->last_attempt_at, st->last_error};
}

// The later of two outcomes (either may be absent).
const repository::TaskOutcome* Newer(const std::optional<repository::TaskOutcome>& a,
                                     const std::optional<repository::TaskOutcome>& b) {
  if (!a) return b ? &*b : nullptr;
  if (!b) return &*a;
  // On equal times the first outcome wins. The pointer refers into the arguments, so they must
  // outlive its use.
  return b->at > a->at ? &*b : &*a;
}

}  // namespace

core::Status AddDomainPageFacts(const core::Context& ctx, const DomainPageFacts& facts,
                                const std::vector<domain::Domain>& domains, nlohmann::json* items) {
  // Without a reader the rows stay as they are, and with no rows nothing is read.
  if (facts.reader == nullptr || domains.empty()) return core::Status::OK();
  std::vector<std::string> ids;
  ids.reserve(domains.size());
  for (const domain::Domain& d : domains) ids.push_back(d.id);
  auto tasks = facts.reader->LatestTasks(ctx, ids);
  if (!tasks.ok()) return tasks.status();
  auto states = facts.reader->RenewalStates(ctx, ids);
  if (!states.ok()) return states.status();
  // `items` must hold one entry per domain in the same order, because rows are matched by index
  // alone.
  for (size_t i = 0; i < domains.size(); ++i) {
    const domain::Domain& d = domains[i];
    nlohmann::json& item = (*items)[i];
    const auto task = tasks->find(d.id);
    const repository::DomainTaskFacts* known = task == tasks->end() ? nullptr : &task->second;
    const auto found = states->find(d.id);
    const domain::RenewalState* state = found == states->end() ? nullptr : &found->second;
    const std::optional<repository::TaskOutcome> scheduled = ScheduledRenewal(state);
    // A named empty value, so the conditionals passed to Newer choose between existing objects; a
    // temporary would be gone before the returned pointer is used.
    const std::optional<repository::TaskOutcome> none;
    if (Failed(d)) {
      // A scheduled success can't explain a failed status, so it is left out. With a task that
      // failed on the 2nd and a scheduled success on the 3rd, the task remains the reason.
      const std::optional<repository::TaskOutcome> scheduled_failure =
          scheduled && scheduled->status == repository::kTaskFailed ? scheduled : none;
      if (const auto* t = Newer(known != nullptr ? known->last_task : none, scheduled_failure)) {
        item["last_task"] = LastTask(*t);
      }
    }
    // Placed after the failure reason, which also applies to domains that are not renewed
    // automatically.
    if (!d.auto_renew) continue;
    const auto next = certservice::PlannedRenewalAt(d, state, facts.policy);
    if (next) item["next_renewal_at"] = core::FormatRFC3339Nano(*next);
    // Success and failure both count here, unlike for the reason above: the later one is the last
    // renewal.
    if (const auto* t = Newer(known != nullptr ? known->last_renewal : none, scheduled)) {
      item["last_renewal"] = LastRenewal(*t);
    }
  }
  return core::Status::OK();
}

}  // namespace kelpo::httpapi
