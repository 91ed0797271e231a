// Signed-in sessions, in memory: a restart ends every session.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::httpapi {

using namespace std::chrono_literals;

inline constexpr core::Duration kSessionIdleLifetime = 30min;
inline constexpr core::Duration kSessionRememberLifetime = 14 * 24h;

struct AuthSession {
  std::string user_id;
  std::string username;
  std::string email;
  std::string role;
  std::string password_hash;  // only to notice a later password change
  core::TimePoint expires_at{};
  std::optional<core::TimePoint> absolute_expires_at;
};

// True for "super_admin" and "admin".
bool IsAdminRole(const std::string& role);

class SessionTable {
 public:
  explicit SessionTable(core::Env* env) : env_(env) {}

  // Stores `session` with fresh expiries (30 minutes idle; at most 14 days
  // with `remember`, else 30 minutes) under a new 64-hex token.
  core::Result<std::string> Create(AuthSession session, bool remember);
  // The session while it is alive; an expired one is removed.
  std::optional<AuthSession> Find(const std::string& token);
  // Moves the expiry to now + 30 minutes (capped by the absolute expiry)
  // when that is later; returns the session as stored afterwards, or none
  // when it went meanwhile.
  std::optional<AuthSession> Slide(const std::string& token);
  void Remove(const std::string& token);
  // Removes every session of the trimmed user ID; an empty ID removes nothing.
  void InvalidateUser(const std::string& user_id);

 private:
  core::Env* const env_;
  std::shared_mutex mu_;
  std::map<std::string, AuthSession> sessions_;
};

}  // namespace kelpo::httpapi
