// In-memory collaborators for the certificate service and scheduler tests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::certservice::testing {

// Domain records with a log of every state write. Like a real database
// call, a write on a cancelled context fails.
class FakeDomains : public DomainStateRepository, public DomainLister {
 public:
  // One entry of the log behind writes(); the defaulted equality lets a test compare whole
  // entries, expiry included.
  struct Write {
    std::string id;
    std::string status;
    std::optional<core::TimePoint> expires_at;
    bool operator==(const Write&) const = default;
  };

  void Put(const domain::Domain& d) {
    std::lock_guard<std::mutex> lock(mu_);
    domains_[d.id] = d;
  }
  domain::Domain Get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return domains_.at(id);
  }
  std::vector<Write> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Writes of this status fail.
  void FailStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_status_ = status;
  }
  // What the candidate list says about the domains it leaves out.
  void SetUnlisted(std::optional<core::TimePoint> next_state_instant, std::optional<core::TimePoint> next_expiry) {
    std::lock_guard<std::mutex> lock(mu_);
    unlisted_state_instant_ = next_state_instant;
    unlisted_expiry_ = next_expiry;
  }
  void FailList(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_list_ = fail;
  }
  int lists() {
    std::lock_guard<std::mutex> lock(mu_);
    return lists_;
  }

  core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = domains_.find(id);
    if (it == domains_.end()) return core::NotFoundError("sql: no rows in result set");
    return it->second;
  }
  core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id, const std::string& status,
                                      std::optional<core::TimePoint> expires_at) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard<std::mutex> lock(mu_);
    if (status == fail_status_) return core::Status::Error("database is locked");
    writes_.push_back({id, status, expires_at});
    auto it = domains_.find(id);
    if (it == domains_.end()) return core::NotFoundError("sql: no rows in result set");
    it->second.status = status;
    it->second.expires_at = expires_at;
    return core::Status::OK();
  }
  // Every domain: more than the candidates, which the scheduler must cope with.
  core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context& ctx,
                                                                const domain::RenewalCandidateQuery& q) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard<std::mutex> lock(mu_);
    ++lists_;
    last_query_ = q;
    if (fail_list_) return core::Status::Error("database is closed");
    domain::RenewalCandidates out;
    for (const auto& [id, d] : domains_) out.domains.push_back(d);
    std::sort(out.domains.begin(), out.domains.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out.total = static_cast<int64_t>(out.domains.size());
    out.next_state_instant = unlisted_state_instant_;
    out.next_expiry = unlisted_expiry_;
    return out;
  }
  std::optional<domain::RenewalCandidateQuery> last_query() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_query_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, domain::Domain> domains_;
  std::vector<Write> writes_;
  std::string fail_status_;
  bool fail_list_ = false;
  int lists_ = 0;
  std::optional<domain::RenewalCandidateQuery> last_query_;
  std::optional<core::TimePoint> unlisted_state_instant_;
  std::optional<core::TimePoint> unlisted_expiry_;
};

// Sleeps until the context ends or the test lets the pause elapse; records
// each requested pause. Nothing here waits on the wall clock.
class ManualSleepEnv : public core::FakeEnv {
 public:
  core::Status Sleep(const core::Context& ctx, core::Duration d) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    auto [pause, elapse] = core::Context::WithCancel(ctx);
    {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d);
      elapse_ = elapse;
    }
    cv_.notify_all();
    (void)pause.WaitFor(std::chrono::hours(24 * 365));  // ends by cancellation only
    {
      std::lock_guard<std::mutex> lock(mu_);
      elapse_ = nullptr;
    }
    elapse();
    return ctx.Err();  // OK when the pause "elapsed"
  }
  // Waits until `n` pauses have begun; false if that never happens.
  bool AwaitPauses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A guard against a hung loop, not a timing expectation.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pauses_.size() >= n; });
  }
  void Elapse() {
    std::lock_guard<std::mutex> lock(mu_);
    if (elapse_) elapse_();
  }
  std::vector<core::Duration> pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Duration> pauses_;
  core::Context::CancelFn elapse_;
};

// A domain of type "single" in production, id "id-<name>".
inline domain::Domain Renewable(const std::string& name, std::optional<core::TimePoint> expires, bool auto_renew = true,
                         const std::string& status = "valid") {
  domain::Domain d;
  d.id = "id-" + name;
  d.name = name;
  d.certificate_type = "single";
  d.auto_renew = auto_renew;
  d.acme_environment = "production";
  d.status = status;
  d.expires_at = expires;
  return d;
}

}  // namespace kelpo::certservice::testing
