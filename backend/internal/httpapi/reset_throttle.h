// Failure throttling of the password-reset page: at most five failed
// submissions per client address (ViewClient) within fifteen minutes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"

namespace kelpo::httpapi {

class ResetThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr auto kWindow = std::chrono::minutes(15);

  explicit ResetThrottle(core::Env* env) : env_(env) {}
  // True while the client has fewer than kMaxFailures recent failures.
  bool Allow(const std::string& client);
  void RecordFailure(const std::string& client);
  // A success forgets the client's failures.
  void Clear(const std::string& client);

 private:
  // Drops failures that are no longer recent; an emptied list is removed.
  void Prune(const std::string& client, core::TimePoint now);

  core::Env* const env_;
  std::mutex mu_;
  std::map<std::string, std::vector<core::TimePoint>> failures_;
};

}  // namespace kelpo::httpapi
