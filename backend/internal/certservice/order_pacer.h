// Paces new ACME orders per account below the CA's limits: at most a number
// of counted orders in a sliding window (orders that renew through renewal
// information are exempt and not counted), and none while the CA asked the
// account to wait (a 429 or 503 with Retry-After). Thread-safe; the state
// outlives a renewal run.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/internal/core/env.h"

namespace kelpo::certservice {

class OrderPacer {
 public:
  // Let's Encrypt's new-order limit: 300 per account in 3 hours.
  static constexpr int kOrdersPerWindow = 300;
  static constexpr core::Duration kWindow = std::chrono::hours(3);

  explicit OrderPacer(int orders_per_window = kOrdersPerWindow, core::Duration window = kWindow)
      : limit_(orders_per_window), window_(window) {}

  // Takes a slot for a new order of `account` at `now` (a counted one when
  // `counted`): nullopt when it may start, else the instant it may.
  std::optional<core::TimePoint> Admit(const std::string& account, bool counted, core::TimePoint now);
  // The CA asked the account to wait until `until`.
  void Pause(const std::string& account, core::TimePoint until);

 private:
  std::mutex mu_;
  const int limit_;
  const core::Duration window_;
  std::map<std::string, std::deque<core::TimePoint>> counted_;  // order starts within the window
  std::map<std::string, core::TimePoint> paused_until_;
};

}  // namespace kelpo::certservice
