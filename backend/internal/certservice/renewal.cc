#include "backend/internal/certservice/renewal.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>

#include "backend/internal/certservice/renewal_plan.h"
#include "backend/internal/core/text.h"
#include "backend/internal/domain/zone.h"

namespace kelpo::certservice {
namespace {

using core::Status;
using std::chrono::hours;
using std::chrono::minutes;

constexpr hours kDay(24);
// After a run that found a certificate near expiry the next one comes sooner.
constexpr hours kNearExpiryRecheck(24);
// The loop never comes round sooner than this, whatever a domain asks.
constexpr minutes kShortestWake(1);
// A CA that failed to answer for a window is asked again after this.
constexpr hours kWindowErrorRepoll(1);

// How long before its expiry a certificate can be due at the earliest by
// the thresholds (a short-lived one at half its lifetime).
core::Duration DueLead(const RenewalPolicy& policy) {
  return std::max(policy.renewal_threshold, core::Duration(kShortLifetime / 2));
}
// How far ahead of its expiry a run reads a domain: due or counted as near expiry.
core::Duration ReadLead(const RenewalPolicy& policy) { return std::max(DueLead(policy), policy.near_expiry_threshold); }

// Numbers below 1 become zero, which WithRenewalDefaults takes as unset and replaces.
core::Duration Days(int64_t n) { return n < 1 ? core::Duration::zero() : core::Duration(kDay * n); }

}  // namespace

RenewalPolicy DefaultRenewalPolicy() {
  return RenewalPolicy{kDay * 3, kDay * 10, kDay * 6, kDay * 3, 3, minutes(30), true, 4};
}

RenewalPolicy WithRenewalDefaults(RenewalPolicy p) {
  const RenewalPolicy d = DefaultRenewalPolicy();
  auto fill = [](core::Duration& v, core::Duration def) {
    if (v <= core::Duration::zero()) v = def;
  };
  fill(p.check_interval, d.check_interval);
  fill(p.near_expiry_threshold, d.near_expiry_threshold);
  fill(p.renewal_threshold, d.renewal_threshold);
  fill(p.urgent_threshold, d.urgent_threshold);
  if (p.max_retries <= 0) p.max_retries = d.max_retries;
  fill(p.retry_interval, d.retry_interval);
  if (p.parallelism <= 0) p.parallelism = d.parallelism;
  return p;
}

RenewalPolicy RenewalPolicyFromConfig(const config::ACMEConfig& acme) {
  RenewalPolicy p;
  p.check_interval = Days(acme.renewal_check_interval_days);
  p.near_expiry_threshold = Days(acme.renewal_near_expiry_days);
  p.renewal_threshold = Days(acme.renewal_threshold_days);
  p.urgent_threshold = Days(acme.renewal_urgent_threshold_days);
  p.max_retries = acme.renewal_max_retries < 1 ? 0 : static_cast<int>(acme.renewal_max_retries);
  p.retry_interval = acme.renewal_retry_interval_mins < 1 ? core::Duration::zero()
                                                          : core::Duration(minutes(acme.renewal_retry_interval_mins));
  p.ari_enabled = acme.ari_enabled;
  p.parallelism = acme.renewal_parallelism < 1 ? 0 : static_cast<int>(std::min<int64_t>(acme.renewal_parallelism, 32));
  return WithRenewalDefaults(p);
}

void to_json(nlohmann::json& j, const RenewalReport& r) {
  j = nlohmann::json{{"checked", r.checked},     {"near_expiry", r.near_expiry}, {"selected", r.selected},
                     {"urgent", r.urgent},       {"succeeded", r.succeeded},     {"failed", r.failed}};
  if (r.skipped > 0) j["skipped"] = r.skipped;
  if (r.deferred > 0) j["deferred"] = r.deferred;
  if (!r.errors.empty()) j["errors"] = r.errors;
}

RenewalScheduler::RenewalScheduler(DomainLister* lister, CertificateIssuer* issuer, RenewalPolicy policy,
                                   core::Env* env, RenewalSupport support)
    : lister_(lister), issuer_(issuer), env_(env != nullptr ? env : core::Env::Default()), support_(support),
      policy_(WithRenewalDefaults(policy)) {}

RenewalScheduler::~RenewalScheduler() {
  Stop();
  // Stop returns once the loop has signalled its end, or at once if none runs, but the thread
  // object still has to be joined: destroying a joinable std::thread terminates the process. The
  // join happens outside mu_.
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
}

RenewalPolicy RenewalScheduler::Policy() const {
  std::shared_lock<std::shared_mutex> lock(policy_mu_);
  return policy_;
}

void RenewalScheduler::UpdatePolicy(RenewalPolicy policy) {
  {
    std::unique_lock<std::shared_mutex> lock(policy_mu_);
    policy_ = WithRenewalDefaults(policy);
  }
  // The new policy is stored before the signal, so a woken loop reads it. If the loop is busy with
  // a pass, no waiter is set and the pending flag makes its next wait return at once.
  std::lock_guard<std::mutex> lock(wake_mu_);
  if (wake_pending_) return;  // one pending signal is enough
  wake_pending_ = true;
  if (wake_waiter_) wake_waiter_();
}

// What the renewals of one run add up, under one lock.
struct RenewalScheduler::Tally {
  RenewalReport* report;
  core::Env* env;
  std::mutex mu;
  std::optional<core::TimePoint> wake;
  void Earliest(std::optional<core::TimePoint> t) {
    if (t && *t > env->Now() && (!wake || *t < *wake)) wake = t;
  }
};

core::Result<RenewalReport> RenewalScheduler::RunOnce(const core::Context& ctx) {
  if (lister_ == nullptr || issuer_ == nullptr) return Status::Error("自动续期服务未初始化");
  std::unique_lock<std::mutex> run(run_mu_, std::try_to_lock);
  if (!run.owns_lock()) return Status::Error("自动续期任务正在执行", core::ErrorKind::kConflict);

  const RenewalPolicy policy = Policy();
  const core::TimePoint now = env_->Now();
  auto listed = lister_->ListRenewalCandidates(ctx, {now + ReadLead(policy), now});
  if (!listed.ok()) return Status::Wrap("查询续期域名失败：", listed.status());
  const std::vector<domain::Domain>& domains = listed->domains;
  RenewalReport report;
  report.checked = static_cast<int>(listed->total);

  std::unordered_map<std::string, domain::RenewalState> states;
  if (support_.states != nullptr && !domains.empty()) {
    std::vector<std::string> ids;
    ids.reserve(domains.size());
    for (const domain::Domain& d : domains) ids.push_back(d.id);
    // Without the stored state renewals still go ahead, by the thresholds.
    if (auto stored = support_.states->ListFor(ctx, ids); stored.ok()) {
      for (domain::RenewalState& st : *stored) states.emplace(st.domain_id, std::move(st));
    }
  }
  const RenewalPlan plan = PlanRenewals(domains, states, policy, now);
  report.skipped = plan.skipped;

  Tally tally{&report, env_};
  // The domains not read need nothing before these.
  tally.Earliest(listed->next_state_instant);
  if (listed->next_expiry) tally.Earliest(*listed->next_expiry - DueLead(policy));
  std::vector<Work> work;
  for (const PlannedDomain& p : plan.considered) {
    const domain::Domain& d = domains[p.index];
    RenewalDecision decision = p.decision;
    if (support_.certificates != nullptr && (decision.inspect || decision.poll)) {
      domain::RenewalState& st = states[d.id];
      st.domain_id = d.id;
      if (Refresh(ctx, d, decision.inspect, policy, &st)) decision = Decide(d, &st, policy, now);
    } else if (auto marked = states.find(d.id); marked != states.end() && marked->second.recheck) {
      // Nothing to read the certificate with: the mark is answered as seen.
      marked->second.recheck = false;
      StoreState(ctx, marked->second);
    }
    if (decision.near_expiry) ++report.near_expiry;
    tally.Earliest(decision.next);
    if (!decision.renew) continue;
    const auto known = states.find(d.id);
    // An order naming the certificate it replaces (the CA offers renewal
    // information for it) is exempt from the CA's new-order limit.
    const bool renews_by_window =
        policy.ari_enabled && known != states.end() && known->second.window_start.has_value();
    std::string account = core::ToLower(core::TrimSpace(d.acme_environment));
    if (account.empty()) account = domain::kProduction;
    work.push_back({&d, decision.urgent, domain::ZoneOf(d.name), std::move(account), !renews_by_window, nullptr});
  }
  // Every entry exists before the renewals run side by side, each on its own.
  for (Work& w : work) {
    domain::RenewalState& st = states[w.domain->id];
    st.domain_id = w.domain->id;
    w.state = &st;
  }
  RenewAll(ctx, work, policy, &tally);
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    planned_wake_ = tally.wake;
  }
  return report;
}

void RenewalScheduler::RenewAll(const core::Context& ctx, const std::vector<Work>& work, const RenewalPolicy& policy,
                                Tally* tally) {
  std::condition_variable freed;  // a zone became free
  std::vector<bool> taken(work.size(), false);
  std::set<std::string> busy_zones;
  RenewalReport& report = *tally->report;
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(tally->mu);
    for (;;) {
      std::optional<size_t> pick;
      bool zone_busy = false;
      for (size_t i = 0; i < work.size() && !pick; ++i) {
        if (taken[i]) continue;
        if (busy_zones.contains(work[i].zone)) {
          zone_busy = true;
          continue;
        }
        taken[i] = true;
        if (auto until = pacer_.Admit(work[i].account, work[i].counted, env_->Now())) {
          ++report.deferred;
          tally->Earliest(until);
          continue;
        }
        pick = i;
      }
      if (!pick) {
        if (!zone_busy) return;
        freed.wait(lock);
        continue;
      }
      const Work& w = work[*pick];
      busy_zones.insert(w.zone);
      lock.unlock();
      std::optional<core::TimePoint> next;
      const Status s = RenewOne(ctx, w, policy, &next);
      lock.lock();
      busy_zones.erase(w.zone);
      freed.notify_all();
      tally->Earliest(next);
      if (s.Has(core::ErrorKind::kBusy)) {
        // Another operation holds it (the listed status may be stale): left
        // alone, as an "issuing" one is.
        ++report.skipped;
        continue;
      }
      ++report.selected;
      if (w.urgent) ++report.urgent;
      if (s.ok()) {
        ++report.succeeded;
      } else {
        ++report.failed;
        report.errors.push_back(w.domain->name + "：" + s.message());
      }
    }
  };
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(policy.parallelism, 1)), work.size());
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < workers; ++i) helpers.emplace_back(worker);
  worker();
  for (std::thread& t : helpers) t.join();
  // Report errors in list order, whichever renewal finished first.
  std::map<std::string, size_t> order;
  for (size_t i = 0; i < work.size(); ++i) order.emplace(work[i].domain->name + "：", i);
  std::stable_sort(report.errors.begin(), report.errors.end(), [&](const std::string& a, const std::string& b) {
    auto rank = [&](const std::string& e) {
      for (const auto& [prefix, i] : order) {
        if (e.starts_with(prefix)) return i;
      }
      return work.size();
    };
    return rank(a) < rank(b);
  });
}

Status RenewalScheduler::RenewOne(const core::Context& ctx, const Work& w, const RenewalPolicy& policy,
                                  std::optional<core::TimePoint>* next) {
  const domain::Domain& d = *w.domain;
  domain::RenewalState& st = *w.state;
  const Status s = IssueWithRetry(ctx, d.id, w.urgent, policy);
  if (s.Has(core::ErrorKind::kBusy)) return s;
  st.last_attempt_at = env_->Now();
  if (s.ok()) {
    st.failures = 0;
    st.retry_at.reset();
    st.last_error.clear();
    // The new certificate's facts and window, so the next wake-up fits it.
    if (support_.certificates == nullptr || !Refresh(ctx, d, true, policy, &st)) StoreState(ctx, st);
    domain::Domain renewed = d;
    renewed.expires_at = st.not_after;
    if (renewed.expires_at) *next = Decide(renewed, &st, policy, env_->Now()).next;
    return s;
  }
  if (std::optional<std::chrono::milliseconds> wait = s.RetryAfter()) {
    pacer_.Pause(w.account, env_->Now() + *wait);
    *next = env_->Now() + *wait;
  }
  if (support_.states != nullptr) {
    st.last_error = s.message();
    ++st.failures;
    st.retry_at = RetryAfterFailures(st.failures, env_->Now(), UrgentAt(d, &st, policy));
    StoreState(ctx, st);
    if (!*next || (st.retry_at && *st.retry_at < **next)) *next = st.retry_at;
  }
  return s;
}

bool RenewalScheduler::Refresh(const core::Context& ctx, const domain::Domain& d, bool inspect,
                               const RenewalPolicy& policy, domain::RenewalState* st) {
  bool changed = false;
  if (inspect) {
    auto facts = support_.certificates->Inspect(ctx, d);
    if (!facts.ok()) return false;
    // Another certificate: what was learnt about the previous one is void.
    if (st->certificate_id != facts->certificate_id || st->not_after != facts->not_after) {
      domain::RenewalState fresh;
      fresh.domain_id = d.id;
      fresh.failures = st->failures;
      fresh.retry_at = st->retry_at;
      fresh.last_attempt_at = st->last_attempt_at;
      fresh.last_error = st->last_error;
      *st = std::move(fresh);
    }
    st->certificate_id = facts->certificate_id;
    st->not_before = facts->not_before;
    st->not_after = facts->not_after;
    st->recheck = false;
    changed = true;
  }
  const core::TimePoint now = env_->Now();
  if (policy.ari_enabled && !st->certificate_id.empty() && (!st->next_poll_at || *st->next_poll_at <= now)) {
    auto window = support_.certificates->Window(ctx, d, st->certificate_id);
    if (!window.ok()) {
      st->next_poll_at = now + kWindowErrorRepoll;
    } else if (!window->has_value()) {
      // The CA offers no windows (yet): ask again as rarely as ARI would.
      st->window_start.reset();
      st->window_end.reset();
      st->renew_at.reset();
      st->explanation_url.clear();
      st->next_poll_at = now + acme::kDefaultRenewalInfoPoll;
    } else {
      const acme::RenewalInfo& info = **window;
      // A window that stays put keeps its instant; a moved one (an incident
      // at the CA) gets a new one.
      if (!st->renew_at || st->window_start != info.window_start || st->window_end != info.window_end) {
        st->renew_at = acme::PickRenewalInstant(info, env_);
      }
      st->window_start = info.window_start;
      st->window_end = info.window_end;
      st->explanation_url = info.explanation_url;
      st->next_poll_at = info.next_poll;
    }
    changed = true;
  }
  if (changed) StoreState(ctx, *st);
  return changed;
}

void RenewalScheduler::StoreState(const core::Context& ctx, const domain::RenewalState& state) {
  // Best effort: a lost write only means asking again next run.
  if (support_.states != nullptr) (void)support_.states->Put(core::Context::WithoutCancel(ctx), state);
}

std::optional<core::TimePoint> RenewalScheduler::PlannedWake() {
  std::lock_guard<std::mutex> lock(wake_mu_);
  return planned_wake_;
}

Status RenewalScheduler::IssueWithRetry(const core::Context& ctx, const std::string& domain_id, bool urgent,
                                        const RenewalPolicy& policy) {
  const int attempts = urgent ? policy.max_retries : 1;
  Status last;
  int tried = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto issued = issuer_->Issue(ctx, domain_id);
    ++tried;
    if (issued.ok()) return Status::OK();
    last = issued.status();
    if (last.Has(core::ErrorKind::kBusy)) return last;
    // The CA asked the whole account to wait: retrying this domain sooner is no use.
    if (last.Has(core::ErrorKind::kRateLimited)) break;
    if (attempt == attempts) break;
    if (Status waited = env_->Sleep(ctx, policy.retry_interval); !waited.ok()) {
      return Status::Wrap("第 " + std::to_string(attempt) + " 次续期失败，等待重试被取消：", waited);
    }
  }
  return Status::Wrap("续期失败（已尝试 " + std::to_string(tried) + " 次）：", last);
}

void RenewalScheduler::Start(const core::Context& ctx) {
  auto [loop_ctx, cancel] = core::Context::WithCancel(ctx);
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      // Releases the context just derived; the running loop keeps its own.
      cancel();
      return;
    }
    running_ = true;
    cancel_ = cancel;
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future().share();
    // Assigning over a joinable std::thread would terminate the process, so the old one is moved
    // out and joined after mu_ is released.
    previous = std::move(thread_);
    thread_ = std::thread([this, loop_ctx = loop_ctx, done] {
      Loop(loop_ctx);
      {
        std::lock_guard<std::mutex> ended(mu_);
        running_ = false;
        cancel_ = nullptr;
        done_ = {};
      }
      // Signalled after the state is cleared, so a Start that follows Stop finds running_ false.
      done->set_value();
    });
  }
  // A loop that ended by itself has nothing left to do but return.
  if (previous.joinable()) previous.join();
}

void RenewalScheduler::Stop() {
  core::Context::CancelFn cancel;
  std::shared_future<void> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    cancel = cancel_;
    done = done_;
  }
  // Cancels and waits without mu_, which the loop's thread needs in order to finish. Stop must not
  // be called from that thread, as it would wait for itself.
  cancel();
  done.wait();
}

void RenewalScheduler::Loop(const core::Context& ctx) {
  while (!ctx.Done()) {
    auto report = RunOnce(ctx);
    core::Duration delay = Policy().check_interval;
    if (report.ok() && report->near_expiry > 0) delay = std::min<core::Duration>(delay, kNearExpiryRecheck);
    // Sooner when a domain needs it: a due renewal, a window poll, a retry.
    if (std::optional<core::TimePoint> wake = PlannedWake(); report.ok() && wake) {
      delay = std::clamp<core::Duration>(*wake - env_->Now(), kShortestWake, delay);
    }
    if (!WaitForNextRun(ctx, delay)) return;
  }
}

bool RenewalScheduler::WaitForNextRun(const core::Context& ctx, core::Duration delay) {
  core::Context wait_ctx = ctx;
  core::Context::CancelFn release;
  {
    // Checking for a signal and setting the waiter under one lock leaves no gap in which a signal
    // from UpdatePolicy could be lost.
    std::lock_guard<std::mutex> lock(wake_mu_);
    if (wake_pending_) {
      wake_pending_ = false;
      return !ctx.Done();
    }
    std::tie(wait_ctx, release) = core::Context::WithCancel(ctx);
    wake_waiter_ = release;
  }
  const Status slept = env_->Sleep(wait_ctx, delay);
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_waiter_ = nullptr;
    // Woken up: the signal is used. A signal that came after the delay had
    // passed stays for the next wait, as a queued one would.
    if (!slept.ok() && !ctx.Done()) wake_pending_ = false;
  }
  // Releases the derived context also when the delay simply ran out.
  release();
  return !ctx.Done();
}

}  // namespace kelpo::certservice
