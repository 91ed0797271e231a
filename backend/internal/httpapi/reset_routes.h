// The super administrator's password reset through a window opened by the
// administration tool (the /reset pages, also as JSON), and the
// sign-in screen's question whether an identifier belongs to that account.
#pragma once

#include <mutex>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/authenticator.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/reset_throttle.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::httpapi {

struct ResetRoutes {
  LiveConfig* config = nullptr;
  std::string config_path;
  // The password-reset state file (kelpo-admin-reset.json in paths.data);
  // empty: /reset always answers 404.
  std::string state_path;
  repository::UserRepository* users = nullptr;  // the super administrator's database copy
  Authenticator* sessions = nullptr;            // the super administrator's sessions end
  AuditWriter audit;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// GET and POST /reset, POST /api/v1/password-reset/resolve.
void RegisterResetRoutes(Router& router, ResetRoutes deps);

class ResetHandlers {
 public:
  explicit ResetHandlers(ResetRoutes deps) : d_(std::move(deps)), throttle_(d_.env) {}

  // Both answer a caller that accepts application/json (the interface's
  // reset screen) with the same outcome as JSON instead of the page.
  void Page(Request& req, Response& res);
  void Submit(Request& req, Response& res);
  void ResolveAccount(Request& req, Response& res) const;

 private:
  // What a view of the window found: 200 with a fresh CSRF token (its
  // cookie set on `res`), 404 without an open window, else the refusal.
  struct Lookup {
    int status = 404;
    std::string csrf_token;
    std::string error;
  };
  Lookup LookUp(const Request& req, Response& res);

  const ResetRoutes d_;
  // Serialises every reset page view and submission; guards reset_closed_hash_.
  std::mutex reset_mu_;
  std::string reset_closed_hash_;  // the window this process closed last
  ResetThrottle throttle_;
};

}  // namespace kelpo::httpapi
