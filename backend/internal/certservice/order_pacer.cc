/*
 * Checks for a free order slot and takes it under one mutex, so parallel callers cannot both get
 * an account's last one.
 */
#include "backend/internal/certservice/order_pacer.h"

namespace kelpo::certservice {

std::optional<core::TimePoint> OrderPacer::Admit(const std::string& account, bool counted, core::TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto paused = paused_until_.find(account); paused != paused_until_.end()) {
    if (paused->second > now) return paused->second;
    paused_until_.erase(paused);
  }
  // Placed after the pause check, so uncounted orders wait out a pause too.
  if (!counted) return std::nullopt;
  std::deque<core::TimePoint>& starts = counted_[account];
  while (!starts.empty() && starts.front() <= now - window_) starts.pop_front();
  // With a 3-hour window and an oldest start of 10:00 this answers 13:00, when that start drops
  // out; a refusal takes no slot.
  if (static_cast<int>(starts.size()) >= limit_) return starts.front() + window_;
  starts.push_back(now);
  return std::nullopt;
}

void OrderPacer::Pause(const std::string& account, core::TimePoint until) {
  std::lock_guard<std::mutex> lock(mu_);
  core::TimePoint& paused = paused_until_[account];
  // A later, shorter wait never cuts a longer one short.
  if (until > paused) paused = until;
}

}  // namespace kelpo::certservice
