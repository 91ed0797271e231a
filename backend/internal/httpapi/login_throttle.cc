/*
 * Counts failed sign-ins in memory and refuses further tries once a key reaches its limit.
 * SignInThrottle keeps two LoginThrottle tables, one keyed by client and account, one by client
 * alone, and a try must pass both. Callers ask Allow before checking credentials, then report
 * RecordFailure or Succeeded; Allow itself counts nothing.
 */
#include "backend/internal/httpapi/login_throttle.h"

#include "backend/internal/auth/account.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/request_source.h"

namespace kelpo::httpapi {
namespace {

constexpr core::Duration kPruneInterval = 1min;

std::string ClientKey(const std::string& client) { return core::ToLower(PeerHost(client)); }

}  // namespace

std::string LoginAttemptKey(const std::string& client, const std::string& identifier) {
  const core::Result<std::string> normalized = auth::NormalizeIdentifier(identifier);
  return ClientKey(client) + "|" + (normalized.ok() ? *normalized : core::ToLower(core::TrimSpace(identifier)));
}

// The caller must hold mu_. A record goes only when window and block are both over: a block set at
// minute 14 for 5 minutes keeps it until minute 19.
void LoginThrottle::PruneLocked(core::TimePoint now) {
  if (now < next_prune_) return;
  next_prune_ = now + kPruneInterval;
  std::erase_if(attempts_, [&](const auto& entry) {
    const Attempt& a = entry.second;
    return now - a.window_start >= limits_.window && !(a.blocked_till && *a.blocked_till > now);
  });
}

bool LoginThrottle::Allow(const std::string& key) {
  const core::TimePoint now = env_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked(now);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return true;
  if (it->second.blocked_till && *it->second.blocked_till > now) return false;
  // No block applies here, so an expired window makes the record worthless.
  if (now - it->second.window_start >= limits_.window) attempts_.erase(it);
  return true;
}

void LoginThrottle::RecordFailure(const std::string& key) {
  const core::TimePoint now = env_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked(now);
  auto [it, inserted] = attempts_.try_emplace(key);
  Attempt& a = it->second;
  // A new window starts at this failure, not at a fixed clock boundary.
  if (inserted || now - a.window_start >= limits_.window) a = Attempt{0, now, std::nullopt};
  // The count survives an expired block: after five failures and the wait, a sixth within the
  // window blocks at once.
  if (++a.failures >= limits_.max_failures) a.blocked_till = now + limits_.block;
}

void LoginThrottle::Clear(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  attempts_.erase(key);
}

size_t LoginThrottle::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return attempts_.size();
}

bool SignInThrottle::Allow(const std::string& client, const std::string& identifier) {
  // Both tables are asked before combining, so a refusal by one does not skip the other's cleanup.
  const bool account = accounts_.Allow(LoginAttemptKey(client, identifier));
  const bool budget = clients_.Allow(ClientKey(client));
  return account && budget;
}

void SignInThrottle::RecordFailure(const std::string& client, const std::string& identifier) {
  accounts_.RecordFailure(LoginAttemptKey(client, identifier));
  clients_.RecordFailure(ClientKey(client));
}

void SignInThrottle::Succeeded(const std::string& client, const std::string& identifier) {
  accounts_.Clear(LoginAttemptKey(client, identifier));
}

}  // namespace kelpo::httpapi
