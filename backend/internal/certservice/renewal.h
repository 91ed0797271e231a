// The renewal scheduler: a background loop that periodically renews every
// automatically renewed certificate close to expiry (or never issued) through
// the certificate workflow, with retries for urgent ones; the same run can be
// started on demand and the policy changed while it runs.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/certservice/collaborators.h"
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
  bool operator==(const RenewalPolicy&) const = default;
};

// 3 days, 10 days, 6 days, 3 days, 3 attempts, 30 minutes.
RenewalPolicy DefaultRenewalPolicy();
// Every zero or negative field replaced by its default.
RenewalPolicy WithRenewalDefaults(RenewalPolicy policy);
// The "acme" section's renewal_* values (days, a count, minutes).
RenewalPolicy RenewalPolicyFromConfig(const config::ACMEConfig& acme);

struct RenewalReport {
  int checked = 0;      // domains listed
  int near_expiry = 0;  // considered domains expiring within the near-expiry threshold
  int selected = 0;
  int urgent = 0;
  int succeeded = 0;
  int failed = 0;
  std::vector<std::string> errors;  // "<name>：<failure>" per failed domain
  int skipped = 0;                  // left alone: another certificate operation was on the domain
  bool operator==(const RenewalReport&) const = default;
};
// "skipped" and "errors" are left out when there are none.
void to_json(nlohmann::json& j, const RenewalReport& r);

class RenewalScheduler {
 public:
  // `env` gives the clock and the cancellable pauses (retry pauses and the
  // wait between background runs).
  RenewalScheduler(DomainLister* lister, CertificateIssuer* issuer, RenewalPolicy policy,
                   core::Env* env = core::Env::Default());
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

  DomainLister* const lister_;
  CertificateIssuer* const issuer_;
  core::Env* const env_;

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
};

}  // namespace kelpo::certservice
