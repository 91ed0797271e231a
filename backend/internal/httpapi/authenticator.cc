/*
 * Decides whether a request has a live session and may reach its route. Guard checks setup,
 * session, role and origin in that order, and the first refusal ends the request. For the session,
 * the cookie's token is looked up in the table and the account data kept there is compared with
 * the current configuration or user table; only then is the expiry extended. A session whose
 * account has changed is therefore removed at its next use.
 */
#include "backend/internal/httpapi/authenticator.h"

#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/origin.h"
#include "backend/internal/httpapi/request_id.h"

namespace kelpo::httpapi {
namespace {

// Account names and e-mail addresses as a session remembers them: surrounding
// blanks and ASCII letter case do not count.
bool SameAccountText(const std::string& a, const std::string& b) {
  return core::ToLower(core::TrimSpace(a)) == core::ToLower(core::TrimSpace(b));
}

}  // namespace

bool Authenticator::SameOriginForAPI(const Request& req) const {
  std::string origin = core::TrimSpace(HeaderValue(req.headers, "Origin"));
  if (origin.empty()) origin = core::TrimSpace(HeaderValue(req.headers, "Referer"));
  if (origin.empty()) return true;
  std::string scheme, host;
  if (!SplitOrigin(origin, &scheme, &host)) return false;
  const std::string want_scheme = config_->RequestIsHTTPS(req) ? "https" : "http";
  return core::ToLower(host) == core::ToLower(HeaderValue(req.headers, "Host")) &&
         core::ToLower(scheme) == want_scheme;
}

bool Authenticator::SessionAccountIsValid(const AuthSession& s, const config::Config& cfg,
                                          const core::Context& ctx) const {
  if (s.user_id.empty() || s.password_hash.empty()) return true;
  if (s.user_id == auth::kPrimarySuperAdminID) {
    // Checked against the configuration, not the user table, so saving a new name, address or
    // password there ends the old sessions.
    return cfg.setup_ready && s.role == auth::kRoleSuperAdmin && SameAccountText(s.username, cfg.admin.username) &&
           SameAccountText(s.email, cfg.admin.email) && s.password_hash == cfg.admin.password_hash;
  }
  if (users_ == nullptr) return false;
  auto u = users_->GetUserByID(ctx, s.user_id);
  // ok() has to come first, since the other tests read the user. A failed lookup counts as an
  // invalid account.
  return u.ok() && u->status == auth::kStatusActive && u->role == s.role && SameAccountText(u->username, s.username) &&
         SameAccountText(u->email, s.email) && u->password_hash == s.password_hash;
}

std::optional<AuthSession> Authenticator::CurrentAuthSession(const Request& req, Response& res) {
  const std::string token = CookieValue(req, kSessionCookie);
  if (token.empty()) return std::nullopt;
  std::optional<AuthSession> found = sessions_.Find(token);
  if (!found) return std::nullopt;
  if (!SessionAccountIsValid(*found, config_->Current(), req.ctx)) {
    sessions_.Remove(token);
    ClearSessionCookie(res, config_->RequestIsHTTPS(req));
    return std::nullopt;
  }
  // Kept for the comparison below: the cookie is sent again only if the expiry moved, say from
  // minute 30 to minute 50.
  const core::TimePoint before = found->expires_at;
  std::optional<AuthSession> slid = sessions_.Slide(token);
  if (!slid) return std::nullopt;  // signed out meanwhile
  if (slid->expires_at > before) {
    SetSessionCookie(res, token, slid->expires_at, env_->Now(), config_->RequestIsHTTPS(req));
  }
  return slid;
}

void Authenticator::Guard(Request& req, Response& res, const Handler& next, Role role) {
  auto refuse = [&](int status, const char* message) {
    WriteJSON(res, status, {{"error", message}, {"request_id", RequestIDFromContext(req.ctx)}});
  };
  if (!config_->Current().setup_ready) return refuse(409, kSetupIncomplete);
  // Runs before the role check, so even a request refused for its role extends the session.
  const std::optional<AuthSession> session = CurrentAuthSession(req, res);
  if (!session) return refuse(401, "请先登录管理后台");
  if (role == Role::kAdmin && !IsAdminRole(session->role)) return refuse(403, "当前账号没有管理权限");
  if (role == Role::kSuperAdmin && session->role != auth::kRoleSuperAdmin) {
    return refuse(403, "只有超级管理员可以管理用户");
  }
  if (!SameOriginForAPI(req)) return refuse(403, "请求来源校验失败");
  next(req, res);
}

Middleware Authenticator::Require(Role role) {
  // Captures `this`, so the Authenticator must outlive every route that uses the middleware.
  return [this, role](Request& req, Response& res, const Handler& next) { Guard(req, res, next, role); };
}

}  // namespace kelpo::httpapi
