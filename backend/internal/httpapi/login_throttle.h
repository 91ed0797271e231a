// Sign-in throttling, in memory: per client and account (5 failures within
// 15 minutes block that pair for 5 minutes) and per client across every
// identifier, so trying many accounts from one address is slowed as well.
// Sign-in and the current-password check of the password change share it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/internal/core/env.h"

namespace kelpo::httpapi {

using namespace std::chrono_literals;

inline constexpr core::Duration kLoginFailureWindow = 15min;
inline constexpr int kLoginMaxFailures = 5;
inline constexpr core::Duration kLoginBlock = 5min;
// Generous for a team behind one address mistyping, small against spraying.
inline constexpr int kLoginClientMaxFailures = 20;
inline constexpr core::Duration kLoginClientBlock = 15min;

// The account key: the client's host, "|", and the identifier as the account
// lookup normalises it (auth::NormalizeIdentifier), so every spelling of one
// name counts together; an identifier it refuses is only trimmed and
// lower-cased (no account can match it anyway).
std::string LoginAttemptKey(const std::string& client, const std::string& identifier);

struct ThrottleLimits {
  int max_failures = kLoginMaxFailures;
  core::Duration window = kLoginFailureWindow;
  core::Duration block = kLoginBlock;
};

// Failure counts by key: `max_failures` within one window block the key for
// `block`, and every further failure in that window blocks it again.
// Records whose window and block are over are pruned.
class LoginThrottle {
 public:
  explicit LoginThrottle(core::Env* env, ThrottleLimits limits = {}) : env_(env), limits_(limits) {}
  bool Allow(const std::string& key);
  void RecordFailure(const std::string& key);
  void Clear(const std::string& key);
  // Records held.
  size_t Size();

 private:
  struct Attempt {
    int failures = 0;
    core::TimePoint window_start{};
    std::optional<core::TimePoint> blocked_till;
  };
  // Drops every finished record, at most once a minute.
  void PruneLocked(core::TimePoint now);

  core::Env* const env_;
  const ThrottleLimits limits_;
  std::mutex mu_;
  std::map<std::string, Attempt> attempts_;
  core::TimePoint next_prune_{};
};

class SignInThrottle {
 public:
  explicit SignInThrottle(core::Env* env)
      : accounts_(env), clients_(env, {kLoginClientMaxFailures, kLoginFailureWindow, kLoginClientBlock}) {}
  // `client` is the client's address (ViewClient).
  bool Allow(const std::string& client, const std::string& identifier);
  void RecordFailure(const std::string& client, const std::string& identifier);
  // Forgets the account's failures. The client's budget keeps counting: an
  // attacker's own valid account must not reset it.
  void Succeeded(const std::string& client, const std::string& identifier);

 private:
  LoginThrottle accounts_;
  LoginThrottle clients_;
};

}  // namespace kelpo::httpapi
