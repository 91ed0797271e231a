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
  core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard<std::mutex> lock(mu_);
    ++lists_;
    if (fail_list_) return core::Status::Error("database is closed");
    std::vector<domain::Domain> out;
    for (const auto& [id, d] : domains_) out.push_back(d);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, domain::Domain> domains_;
  std::vector<Write> writes_;
  std::string fail_status_;
  bool fail_list_ = false;
  int lists_ = 0;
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
