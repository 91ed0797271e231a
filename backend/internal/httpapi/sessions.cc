/*
 * Keeps signed-in sessions in a map from random hex token to session, guarded by one shared mutex.
 * Create stores an entry with an idle and an absolute expiry, Find answers only while both lie
 * ahead, and Slide moves the idle one forward, never past the absolute one. Callers receive
 * copies, so nothing they hold points into the map after the lock is released.
 */
#include "backend/internal/httpapi/sessions.h"

#include <array>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/text.h"

namespace kelpo::httpapi {

bool IsAdminRole(const std::string& role) { return role == "super_admin" || role == "admin"; }

core::Result<std::string> SessionTable::Create(AuthSession session, bool remember) {
  std::array<uint8_t, 32> raw{};
  // When random bytes fail, nothing has been stored yet.
  KELPO_RETURN_IF_ERROR(env_->RandomBytes(raw));
  const std::string token = core::Hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const core::TimePoint now = env_->Now();
  // Without remember both expiries fall 30 minutes from now, so Slide cannot extend such a
  // session.
  const core::TimePoint absolute = now + (remember ? kSessionRememberLifetime : kSessionIdleLifetime);
  session.absolute_expires_at = absolute;
  session.expires_at = std::min(now + kSessionIdleLifetime, absolute);
  std::unique_lock<std::shared_mutex> lock(mu_);
  sessions_[token] = std::move(session);
  return token;
}

std::optional<AuthSession> SessionTable::Find(const std::string& token) {
  const core::TimePoint now = env_->Now();
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    const AuthSession& s = it->second;
    if (s.expires_at > now && (!s.absolute_expires_at || *s.absolute_expires_at > now)) return s;
  }
  // Remove takes the exclusive lock, so the shared one must already be released by the block
  // above; holding both would deadlock.
  Remove(token);
  return std::nullopt;
}

std::optional<AuthSession> SessionTable::Slide(const std::string& token) {
  const core::TimePoint now = env_->Now();
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;  // signed out meanwhile
  AuthSession& s = it->second;
  core::TimePoint next = now + kSessionIdleLifetime;
  if (s.absolute_expires_at && *s.absolute_expires_at < next) next = *s.absolute_expires_at;
  if (next > s.expires_at) s.expires_at = next;
  return s;
}

void SessionTable::Remove(const std::string& token) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  sessions_.erase(token);
}

void SessionTable::InvalidateUser(const std::string& raw_user_id) {
  const std::string user_id = core::TrimSpace(raw_user_id);
  // Otherwise entries with an empty user ID would match.
  if (user_id.empty()) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

}  // namespace kelpo::httpapi
