// Signed-in sessions and the access guards of the API: the live session of a
// request after re-checking its account, and the middleware that admits a
// request by role.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/sessions.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::httpapi {

// The refusal of every signed-in route before setup is complete.
inline constexpr char kSetupIncomplete[] = "请先完成初始化配置";

// Who a guarded route admits once setup is complete.
enum class Role {
  kSignedIn,    // any live session
  kAdmin,       // administrators and super administrators
  kSuperAdmin,  // super administrators only
};

class Authenticator {
 public:
  // `users` may be absent: then only the configured super administrator's
  // sessions stay valid.
  Authenticator(const LiveConfig* config, repository::UserRepository* users, core::Env* env)
      : config_(config), users_(users), env_(env), sessions_(env) {}
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The request's live session after re-checking its account; slides the
  // expiry and renews the cookie on `res`, or clears the cookie when the
  // account no longer matches.
  std::optional<AuthSession> CurrentAuthSession(const Request& req, Response& res);
  SessionTable& Sessions() { return sessions_; }
  // Ends every session of the user.
  void InvalidateUserSessions(const std::string& user_id) { sessions_.InvalidateUser(user_id); }

  // Setup complete, live session, role, same origin; refusals carry request_id.
  Middleware RequireAuthenticated() { return Require(Role::kSignedIn); }
  Middleware RequireAdmin() { return Require(Role::kAdmin); }
  Middleware RequireSuperAdmin() { return Require(Role::kSuperAdmin); }

 private:
  Middleware Require(Role role);
  bool SessionAccountIsValid(const AuthSession& s, const config::Config& cfg, const core::Context& ctx) const;
  bool SameOriginForAPI(const Request& req) const;
  void Guard(Request& req, Response& res, const Handler& next, Role role);

  const LiveConfig* const config_;
  repository::UserRepository* const users_;
  core::Env* const env_;
  SessionTable sessions_;
};

}  // namespace kelpo::httpapi
