#include "backend/internal/certservice/renewal.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "backend/internal/certservice/renewal_plan.h"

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
  if (!r.errors.empty()) j["errors"] = r.errors;
}

RenewalScheduler::RenewalScheduler(DomainLister* lister, CertificateIssuer* issuer, RenewalPolicy policy,
                                   core::Env* env, RenewalSupport support)
    : lister_(lister), issuer_(issuer), env_(env != nullptr ? env : core::Env::Default()), support_(support),
      policy_(WithRenewalDefaults(policy)) {}

RenewalScheduler::~RenewalScheduler() {
  Stop();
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
  std::lock_guard<std::mutex> lock(wake_mu_);
  if (wake_pending_) return;  // one pending signal is enough
  wake_pending_ = true;
  if (wake_waiter_) wake_waiter_();
}

core::Result<RenewalReport> RenewalScheduler::RunOnce(const core::Context& ctx) {
  if (lister_ == nullptr || issuer_ == nullptr) return Status::Error("自动续期服务未初始化");
  std::unique_lock<std::mutex> run(run_mu_, std::try_to_lock);
  if (!run.owns_lock()) return Status::Error("自动续期任务正在执行", core::ErrorKind::kConflict);

  auto domains = lister_->List(ctx);
  if (!domains.ok()) return Status::Wrap("查询续期域名失败：", domains.status());
  RenewalReport report;
  report.checked = static_cast<int>(domains->size());
  const RenewalPolicy policy = Policy();
  const core::TimePoint now = env_->Now();

  std::unordered_map<std::string, domain::RenewalState> states;
  if (support_.states != nullptr) {
    // Without the stored state renewals still go ahead, by the thresholds.
    if (auto listed = support_.states->List(ctx); listed.ok()) {
      for (domain::RenewalState& st : *listed) states.emplace(st.domain_id, std::move(st));
    }
  }
  const RenewalPlan plan = PlanRenewals(*domains, states, policy, now);
  report.skipped = plan.skipped;

  std::optional<core::TimePoint> wake;
  auto earliest = [&wake, this](std::optional<core::TimePoint> t) {
    if (t && *t > env_->Now() && (!wake || *t < *wake)) wake = t;
  };
  struct Work {
    const domain::Domain* d;
    bool urgent;
  };
  std::vector<Work> work;
  for (const PlannedDomain& p : plan.considered) {
    const domain::Domain& d = (*domains)[p.index];
    RenewalDecision decision = p.decision;
    if (support_.certificates != nullptr && (decision.inspect || decision.poll)) {
      domain::RenewalState& st = states[d.id];
      st.domain_id = d.id;
      if (Refresh(ctx, d, decision.inspect, policy, &st)) decision = Decide(d, &st, policy, now);
    }
    if (decision.near_expiry) ++report.near_expiry;
    earliest(decision.next);
    if (decision.renew) work.push_back({&d, decision.urgent});
  }

  for (const Work& w : work) {
    const domain::Domain& d = *w.d;
    ++report.selected;
    if (w.urgent) ++report.urgent;
    const Status s = IssueWithRetry(ctx, d.id, w.urgent, policy);
    if (s.Has(core::ErrorKind::kBusy)) {
      // Another operation holds it (the listed status may be stale): left
      // alone, as an "issuing" one is.
      --report.selected;
      if (w.urgent) --report.urgent;
      ++report.skipped;
      continue;
    }
    domain::RenewalState& st = states[d.id];
    st.domain_id = d.id;
    if (s.ok()) {
      ++report.succeeded;
      st.failures = 0;
      st.retry_at.reset();
      // The new certificate's facts and window, so the next wake-up fits it.
      if (support_.certificates == nullptr || !Refresh(ctx, d, true, policy, &st)) StoreState(ctx, st);
      domain::Domain renewed = d;
      renewed.expires_at = st.not_after;
      if (renewed.expires_at) earliest(Decide(renewed, &st, policy, env_->Now()).next);
    } else {
      ++report.failed;
      report.errors.push_back(d.name + "：" + s.message());
      if (support_.states != nullptr) {
        ++st.failures;
        st.retry_at = RetryAfterFailures(st.failures, env_->Now(), UrgentAt(d, &st, policy));
        StoreState(ctx, st);
        earliest(st.retry_at);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    planned_wake_ = wake;
  }
  return report;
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
      *st = std::move(fresh);
    }
    st->certificate_id = facts->certificate_id;
    st->not_before = facts->not_before;
    st->not_after = facts->not_after;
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
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto issued = issuer_->Issue(ctx, domain_id);
    if (issued.ok()) return Status::OK();
    last = issued.status();
    if (last.Has(core::ErrorKind::kBusy)) return last;
    if (attempt == attempts) break;
    if (Status waited = env_->Sleep(ctx, policy.retry_interval); !waited.ok()) {
      return Status::Wrap("第 " + std::to_string(attempt) + " 次续期失败，等待重试被取消：", waited);
    }
  }
  return Status::Wrap("续期失败（已尝试 " + std::to_string(attempts) + " 次）：", last);
}

void RenewalScheduler::Start(const core::Context& ctx) {
  auto [loop_ctx, cancel] = core::Context::WithCancel(ctx);
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      cancel();
      return;
    }
    running_ = true;
    cancel_ = cancel;
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future().share();
    previous = std::move(thread_);
    thread_ = std::thread([this, loop_ctx = loop_ctx, done] {
      Loop(loop_ctx);
      {
        std::lock_guard<std::mutex> ended(mu_);
        running_ = false;
        cancel_ = nullptr;
        done_ = {};
      }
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
  release();
  return !ctx.Done();
}

}  // namespace kelpo::certservice
