/*
 * Keeps the times of each client's recent failures under one mutex; Allow and RecordFailure prune
 * that client's list before using it.
 */
#include "backend/internal/httpapi/reset_throttle.h"

namespace kelpo::httpapi {

// The caller must already hold mu_.
void ResetThrottle::Prune(const std::string& client, core::TimePoint now) {
  const auto it = failures_.find(client);
  if (it == failures_.end()) return;
  // A failure exactly kWindow old is dropped: one at 0:00 no longer counts at 15:00.
  std::erase_if(it->second, [&](core::TimePoint t) { return t <= now - kWindow; });
  if (it->second.empty()) failures_.erase(it);
}

bool ResetThrottle::Allow(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  Prune(client, env_->Now());
  const auto it = failures_.find(client);
  return it == failures_.end() || it->second.size() < static_cast<size_t>(kMaxFailures);
}

void ResetThrottle::RecordFailure(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  const core::TimePoint now = env_->Now();
  Prune(client, now);
  failures_[client].push_back(now);
}

void ResetThrottle::Clear(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(client);
}

}  // namespace kelpo::httpapi
