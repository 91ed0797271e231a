/*
 * Renews certificates in the background. Start runs a loop on its own thread: a RunOnce pass
 * issues for the domains that are due, then WaitForNextRun sleeps until the next pass, a policy
 * update or cancellation. mu_ guards the thread's lifecycle, run_mu_ keeps passes from
 * overlapping, policy_mu_ covers the policy and wake_mu_ the wake signal. Policies go through
 * WithRenewalDefaults before they are stored, so the scheduler works with positive values.
 */
#include "backend/internal/certservice/renewal.h"

#include <memory>

namespace kelpo::certservice {
namespace {

using core::Status;
using std::chrono::hours;
using std::chrono::minutes;

constexpr hours kDay(24);
// After a run that found a certificate near expiry the next one comes sooner.
constexpr hours kNearExpiryRecheck(24);

// Numbers below 1 become zero, which WithRenewalDefaults takes as unset and replaces.
core::Duration Days(int64_t n) { return n < 1 ? core::Duration::zero() : core::Duration(kDay * n); }

}  // namespace

RenewalPolicy DefaultRenewalPolicy() {
  // The values are positional and must follow the field order of RenewalPolicy; swapping two
  // durations would still compile.
  return RenewalPolicy{kDay * 3, kDay * 10, kDay * 6, kDay * 3, 3, minutes(30)};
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
  return WithRenewalDefaults(p);
}

void to_json(nlohmann::json& j, const RenewalReport& r) {
  j = nlohmann::json{{"checked", r.checked},     {"near_expiry", r.near_expiry}, {"selected", r.selected},
                     {"urgent", r.urgent},       {"succeeded", r.succeeded},     {"failed", r.failed}};
  if (r.skipped > 0) j["skipped"] = r.skipped;
  if (!r.errors.empty()) j["errors"] = r.errors;
}

RenewalScheduler::RenewalScheduler(DomainLister* lister, CertificateIssuer* issuer, RenewalPolicy policy,
                                   core::Env* env)
    : lister_(lister), issuer_(issuer), env_(env != nullptr ? env : core::Env::Default()),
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

core::Result<RenewalReport> RenewalScheduler::RunOnce(const core::Context& ctx) {
  if (lister_ == nullptr || issuer_ == nullptr) return Status::Error("自动续期服务未初始化");
  std::unique_lock<std::mutex> run(run_mu_, std::try_to_lock);
  if (!run.owns_lock()) return Status::Error("自动续期任务正在执行", core::ErrorKind::kConflict);

  auto domains = lister_->List(ctx);
  if (!domains.ok()) return Status::Wrap("查询续期域名失败：", domains.status());
  RenewalReport report;
  report.checked = static_cast<int>(domains->size());
  // Policy and clock are read once per pass, so an update made meanwhile counts from the next
  // pass.
  const RenewalPolicy policy = Policy();
  const core::TimePoint now = env_->Now();
  for (const domain::Domain& d : *domains) {
    if (!d.auto_renew) continue;
    // "issuing": another task is on it right now.
    if (d.status == domain::kStatusIssuing) {
      ++report.skipped;
      continue;
    }
    const bool issued = d.expires_at.has_value();
    // A domain with no expiry skips both threshold tests: it is selected, is not urgent, and gets
    // a single attempt.
    const core::Duration remaining = issued ? *d.expires_at - now : core::Duration::zero();
    // With thresholds of 10, 6 and 3 days, 8 days left only counts as near expiry, 5 is also
    // selected, and 2 is urgent as well.
    if (issued && remaining <= policy.near_expiry_threshold) ++report.near_expiry;
    if (issued && remaining > policy.renewal_threshold) continue;
    ++report.selected;
    const bool urgent = issued && remaining <= policy.urgent_threshold;
    if (urgent) ++report.urgent;
    if (Status s = IssueWithRetry(ctx, d.id, urgent, policy); s.ok()) {
      ++report.succeeded;
    } else if (s.Has(core::ErrorKind::kBusy)) {
      // Another operation holds it (the listed status may be stale): left
      // alone, as an "issuing" one is.
      --report.selected;
      if (urgent) --report.urgent;
      ++report.skipped;
    } else {
      ++report.failed;
      report.errors.push_back(d.name + "：" + s.message());
    }
  }
  return report;
}

Status RenewalScheduler::IssueWithRetry(const core::Context& ctx, const std::string& domain_id, bool urgent,
                                        const RenewalPolicy& policy) {
  const int attempts = urgent ? policy.max_retries : 1;
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto issued = issuer_->Issue(ctx, domain_id);
    if (issued.ok()) return Status::OK();
    last = issued.status();
    // Returned unwrapped and without a retry; RunOnce looks for this kind to count the domain as
    // skipped.
    if (last.Has(core::ErrorKind::kBusy)) return last;
    if (attempt == attempts) break;
    // Waits only between attempts, so 3 attempts sleep twice.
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
    // A failed pass has no count and keeps the normal interval.
    if (report.ok() && report->near_expiry > 0) delay = kNearExpiryRecheck;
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
