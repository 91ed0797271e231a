// Sign-in, the session query, sign-out and the own-password change.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/authenticator.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/login_throttle.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::httpapi {

struct AuthRoutes {
  LiveConfig* config = nullptr;
  Authenticator* sessions = nullptr;
  repository::UserRepository* users = nullptr;  // absent: only the configured super administrator
  AuditWriter audit;
  std::string config_path;  // where the super administrator's new password is saved
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /api/v1/auth/{session,login,logout,password}.
void RegisterAuthRoutes(Router& router, AuthRoutes deps);

class AuthHandlers {
 public:
  explicit AuthHandlers(AuthRoutes deps) : d_(std::move(deps)), throttle_(d_.env) {}

  void Login(Request& req, Response& res);
  void SessionQuery(Request& req, Response& res);
  void Logout(Request& req, Response& res);
  void ChangePassword(Request& req, Response& res);

 private:
  // The account `identifier` names, checked with one bcrypt comparison
  // whether it exists or not, so the answer time does not tell; none when
  // the identifier or password is wrong or the account is disabled.
  std::optional<AuthSession> CheckSignIn(const core::Context& ctx, const config::Config& cfg,
                                         const std::string& identifier, const std::string& password) const;
  // The configured super administrator's new password hash into the file
  // (loaded afresh), its database copy and the running configuration, all
  // under the configuration write lock so no settings save is undone;
  // `expected_hash` is the hash the current password was checked against.
  // Answers the refusal itself and returns false.
  bool SaveAdminPassword(const Request& req, Response& res, const std::string& expected_hash,
                         const std::string& hash);
  void WriteAuthAudit(const Request& req, const std::string& action, const std::string& status,
                      const std::string& message) const;

  const AuthRoutes d_;
  SignInThrottle throttle_;  // sign-in and the current-password check
};

}  // namespace kelpo::httpapi
