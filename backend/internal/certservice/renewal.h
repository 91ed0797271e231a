// The renewal scheduler: a background loop that renews every automatically
// renewed certificate when it is due (or never issued) through the
// certificate workflow, with retries for urgent ones; the same run can be
// started on demand and the policy changed while it runs. With a renewal
// information source it follows the CA's renewal windows (RFC 9773) and
// the lifetime of short-lived certificates; with a state store it backs off
// after failures. The loop wakes when the next domain needs it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/certservice/order_pacer.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"

namespace kelpo::certservice {

struct RenewalPolicy {
  core::Duration check_interval{};         // pause between two background runs
  core::Duration near_expiry_threshold{};  // expiring within: counted as near expiry
  core::Duration renewal_threshold{};      // expiring within: renewed
  core::Duration urgent_threshold{};       // expiring within: retried
  int max_retries = 0;                     // attempts of an urgent renewal
  core::Duration retry_interval{};         // pause between those attempts
  bool ari_enabled = true;                 // follow the CA's renewal windows (RFC 9773)
  int parallelism = 0;                     // renewals at once in one run
  bool operator==(const RenewalPolicy&) const = default;
};

// 3 days, 10 days, 6 days, 3 days, 3 attempts, 30 minutes, ARI on, 4 at once.
RenewalPolicy DefaultRenewalPolicy();
// Every zero or negative field replaced by its default.
RenewalPolicy WithRenewalDefaults(RenewalPolicy policy);
// The "acme" section's renewal_* values (days, a count, minutes).
RenewalPolicy RenewalPolicyFromConfig(const config::ACMEConfig& acme);

struct RenewalReport {
  int checked = 0;      // domains in all, automatic renewal or not
  int near_expiry = 0;  // considered domains expiring within the near-expiry threshold
  int selected = 0;
  int urgent = 0;
  int succeeded = 0;
  int failed = 0;
  std::vector<std::string> errors;  // "<name>：<failure>" per failed domain
  int skipped = 0;                  // left alone: another certificate operation was on the domain
  int deferred = 0;                 // due, but its ACME account must wait (CA limits)
  bool operator==(const RenewalReport&) const = default;
};
// "skipped", "deferred" and "errors" are left out when there are none.
void to_json(nlohmann::json& j, const RenewalReport& r);

// Optional collaborators; without them the scheduler renews by the policy's
// thresholds alone.
struct RenewalSupport {
  RenewalInfoSource* certificates = nullptr;
  RenewalStateStore* states = nullptr;
};

class RenewalScheduler {
 public:
  // `env` gives the clock and the cancellable pauses (retry pauses and the
  // wait between background runs).
  // `env` also gives the random choice inside a renewal window.
  RenewalScheduler(DomainLister* lister, CertificateIssuer* issuer, RenewalPolicy policy,
                   core::Env* env = core::Env::Default(), RenewalSupport support = {});
  // Stops the loop if it runs.
  ~RenewalScheduler();
  RenewalScheduler(const RenewalScheduler&) = delete;
  RenewalScheduler& operator=(const RenewalScheduler&) = delete;

  // Starts the background loop (first run at once); a second Start while it
  // runs does nothing. The loop also ends when `ctx` is cancelled.
  void Start(const core::Context& ctx);
  // Cancels the loop (and a run in progress) and waits until it has ended.
  void Stop();
  // One complete run. Refused at once while another run is in progress.
  core::Result<RenewalReport> RunOnce(const core::Context& ctx);
  // Installs the policy (defaults for unset fields) and wakes the loop.
  void UpdatePolicy(RenewalPolicy policy);
  RenewalPolicy Policy() const;

 private:
  void Loop(const core::Context& ctx);
  // False when the loop context ended while waiting.
  bool WaitForNextRun(const core::Context& ctx, core::Duration delay);
  core::Status IssueWithRetry(const core::Context& ctx, const std::string& domain_id, bool urgent,
                              const RenewalPolicy& policy);
  // Looks at the domain's certificate again (when `inspect`, or when the
  // stored facts are stale) and asks for its window when a poll is due;
  // stores what changed. False when nothing could be learnt.
  bool Refresh(const core::Context& ctx, const domain::Domain& d, bool inspect, const RenewalPolicy& policy,
               domain::RenewalState* state);
  // One due domain: where it stands among the run's limits.
  struct Work {
    const domain::Domain* domain;
    bool urgent;
    std::string zone;     // at most one renewal per DNS zone at a time
    std::string account;  // the ACME account (environment) its order goes to
    bool counted;         // an order the CA's new-order limit counts (no renewal information)
    domain::RenewalState* state;
  };
  struct Tally;
  // Renews the due domains, up to the policy's parallelism at once.
  void RenewAll(const core::Context& ctx, const std::vector<Work>& work, const RenewalPolicy& policy, Tally* tally);
  // Renews one domain and records the outcome in its state; no lock held.
  core::Status RenewOne(const core::Context& ctx, const Work& w, const RenewalPolicy& policy,
                        std::optional<core::TimePoint>* next);
  void StoreState(const core::Context& ctx, const domain::RenewalState& state);
  // When the loop should run next after a run; none: no domain asked.
  std::optional<core::TimePoint> PlannedWake();

  DomainLister* const lister_;
  CertificateIssuer* const issuer_;
  core::Env* const env_;
  const RenewalSupport support_;
  OrderPacer pacer_;

  mutable std::shared_mutex policy_mu_;
  RenewalPolicy policy_;

  std::mutex run_mu_;  // held for a whole run; only ever tried

  std::mutex mu_;  // the loop's lifecycle
  bool running_ = false;
  core::Context::CancelFn cancel_;
  std::shared_future<void> done_;
  std::thread thread_;

  // The one-slot wake-up queue: a pending signal, and the release of the
  // wait in progress.
  std::mutex wake_mu_;
  bool wake_pending_ = false;
  core::Context::CancelFn wake_waiter_;
  std::optional<core::TimePoint> planned_wake_;  // from the latest run
};

}  // namespace kelpo::certservice
