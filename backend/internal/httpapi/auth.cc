// Sign-in, the session query, sign-out, the own-password change and the
// access guards.
#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/origin.h"
#include "backend/internal/httpapi/request_id.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::httpapi {
namespace {

// Upper bound in bytes for the sign-in body: 16384 bytes may be decoded, 16385 are refused with
// 400.
constexpr int64_t kAuthBodyLimit = 16384;
constexpr char kSetupIncomplete[] = "请先完成初始化配置";

bool EqualFold(const std::string& a, const std::string& b) {
  return core::ToLower(core::TrimSpace(a)) == core::ToLower(core::TrimSpace(b));
}

// AuthLogin issues no session before setup is ready, so next_step and required_steps are fixed
// values. The password hash held in the session must stay out of this body.
nlohmann::json SessionBody(const AuthSession& s) {
  return {{"authenticated", true},
          {"account", s.username},
          {"email", s.email},
          {"role", s.role},
          {"is_admin", IsAdminRole(s.role)},
          {"next_step", "complete"},
          {"required_steps", nlohmann::json::array()},
          {"expires_at", core::FormatRFC3339(s.expires_at)}};
}

}  // namespace

ClientView Server::Client(const Request& req) const {
  // The mode matters only for a loopback peer that forwards something; other
  // requests (a health check during a long setup apply) need not wait for
  // the configuration lock.
  const bool may_forward = IsLoopbackRequest(req) && (req.headers.contains("X-Forwarded-For") ||
                                                      req.headers.contains("X-Forwarded-Proto"));
  // An empty mode stands in for the configured one here, which keeps this path free of config_mu_.
  if (!may_forward) return ViewClient(req, "");
  std::string mode;
  {
    // The inner scope releases the lock as soon as the mode is copied, before ViewClient runs.
    std::shared_lock<std::shared_mutex> lock(config_mu_);
    mode = config_.server.https_mode;
  }
  return ViewClient(req, mode);
}

bool Server::RequestIsHTTPS(const Request& req) const { return Client(req).https; }

bool Server::SameOriginForAPI(const Request& req) const {
  std::string origin = core::TrimSpace(HeaderValue(req.headers, "Origin"));
  if (origin.empty()) origin = core::TrimSpace(HeaderValue(req.headers, "Referer"));
  if (origin.empty()) return true;
  std::string scheme, host;
  if (!SplitOrigin(origin, &scheme, &host)) return false;
  const std::string want_scheme = RequestIsHTTPS(req) ? "https" : "http";
  return core::ToLower(host) == core::ToLower(HeaderValue(req.headers, "Host")) &&
         core::ToLower(scheme) == want_scheme;
}

// Checks the copy of the account taken at sign-in against its current state. A changed name,
// email, role or password hash makes the session invalid, so such changes end sessions without a
// search through the session store.
bool Server::SessionAccountIsValid(const AuthSession& s, const config::Config& cfg, const core::Context& ctx) const {
  if (s.user_id.empty() || s.password_hash.empty()) return true;
  // This account is compared with the configuration, not the user table, so replacing the
  // configuration takes effect on the next request.
  if (s.user_id == auth::kPrimarySuperAdminID) {
    return cfg.setup_ready && s.role == auth::kRoleSuperAdmin && EqualFold(s.username, cfg.admin.username) &&
           EqualFold(s.email, cfg.admin.email) && s.password_hash == cfg.admin.password_hash;
  }
  if (users_ == nullptr) return false;
  auto u = users_->GetUserByID(ctx, s.user_id);
  // A failed lookup counts as invalid too: a database error signs the user out and does not let a
  // stale session through.
  return u.ok() && u->status == auth::kStatusActive && u->role == s.role && EqualFold(u->username, s.username) &&
         EqualFold(u->email, s.email) && u->password_hash == s.password_hash;
}

// Finds the session, checks its account, then extends it. The order matters: extending first would
// renew a session whose account has changed. An invalid one is removed from the store and its
// cookie cleared, so callers only need to handle the empty result.
std::optional<AuthSession> Server::CurrentAuthSession(const Request& req, Response& res) {
  const std::string token = CookieValue(req, kSessionCookie);
  if (token.empty()) return std::nullopt;
  std::optional<AuthSession> found = sessions_.Find(token);
  if (!found) return std::nullopt;
  if (!SessionAccountIsValid(*found, CurrentConfig(), req.ctx)) {
    sessions_.Remove(token);
    ClearSessionCookie(res, RequestIsHTTPS(req));
    return std::nullopt;
  }
  const core::TimePoint before = found->expires_at;
  std::optional<AuthSession> slid = sessions_.Slide(token);
  if (!slid) return std::nullopt;  // signed out meanwhile
  // The cookie is sent again only when the expiry really moved, which keeps the browser's copy in
  // step with the store.
  if (slid->expires_at > before) SetSessionCookie(res, token, slid->expires_at, env_->Now(), RequestIsHTTPS(req));
  return slid;
}

// Checks run in a fixed order: setup (409), session (401), role (403), origin (403), then the
// handler. role_level is 0 for any signed-in user, 1 for administrators and 2 for the super
// administrator alone. The session is extended before the role and origin checks, so a request
// refused with 403 can still renew it.
void Server::Guard(Request& req, Response& res, const Handler& next, int role_level) {
  // Adds the request ID to the body, so that a refusal can be matched with the response header.
  auto refuse = [&](int status, const char* message) {
    WriteJSON(res, status, {{"error", message}, {"request_id", RequestIDFromContext(req.ctx)}});
  };
  if (!CurrentConfig().setup_ready) return refuse(409, kSetupIncomplete);
  const std::optional<AuthSession> session = CurrentAuthSession(req, res);
  if (!session) return refuse(401, "请先登录管理后台");
  if (role_level == 1 && !IsAdminRole(session->role)) return refuse(403, "当前账号没有管理权限");
  if (role_level == 2 && session->role != auth::kRoleSuperAdmin) return refuse(403, "只有超级管理员可以管理用户");
  if (!SameOriginForAPI(req)) return refuse(403, "请求来源校验失败");
  next(req, res);
}

Middleware Server::RequireAuthenticated() {
  return [this](Request& req, Response& res, const Handler& next) { Guard(req, res, next, 0); };
}
Middleware Server::RequireAdmin() {
  return [this](Request& req, Response& res, const Handler& next) { Guard(req, res, next, 1); };
}
Middleware Server::RequireSuperAdmin() {
  return [this](Request& req, Response& res, const Handler& next) { Guard(req, res, next, 2); };
}

void Server::WriteAuthAudit(const Request& req, const std::string& action, const std::string& status,
                            const std::string& message) const {
  WriteAudit(req, {action, "auth", "login", status, message}, "保存登录审计日志失败");
}

// Auditing is best effort: without a repository nothing happens, and a failed write is only
// logged, so the caller's response does not depend on it.
void Server::WriteAudit(const Request& req, const repository::AuditLog& entry, const char* failure_log) const {
  if (audit_ == nullptr) return;
  if (auto s = audit_->CreateAuditLog(req.ctx, entry); !s.ok() && logger_ != nullptr) {
    logger_->Warn(failure_log, {logging::ErrAttr(s)});
  }
}

void Server::AuthLogin(Request& req, Response& res) {
  std::string identifier, password;
  bool remember = false;
  const core::Status bound = BindObject(&req, kAuthBodyLimit, [&](core::StrictObject& o) {
    o.Text("identifier", &identifier).Text("password", &password).Bool("remember", &remember);
  });
  if (!bound.ok()) return WriteError(req, res, 400, "登录请求参数无效", bound);

  // One copy of the configuration serves the whole sign-in, so a replacement halfway through
  // cannot mix old and new settings.
  const config::Config cfg = CurrentConfig();
  if (!cfg.setup_ready) return WriteError(req, res, 409, kSetupIncomplete, core::Status::Error("初始化未完成"));
  const ClientView client = ViewClient(req, cfg.server.https_mode);
  // Comes before CheckSignIn, so a blocked attempt costs no bcrypt work, and even the correct
  // password gets 429.
  if (!throttle_.Allow(client.address, identifier)) {
    return WriteError(req, res, 429, "登录失败次数过多，请稍后再试", core::Status::Error("登录尝试被限制"));
  }

  const std::optional<AuthSession> checked = CheckSignIn(req.ctx, cfg, identifier, password);
  if (!checked) {
    throttle_.RecordFailure(client.address, identifier);
    WriteAuthAudit(req, "登录失败", "failed", "登录凭据校验失败");
    return WriteError(req, res, 401, "账号或密码错误", core::Status::Error("登录凭据校验失败"));
  }
  // Told as soon as the password matches, so a later failure to create the session does not count
  // against the user.
  throttle_.Succeeded(client.address, identifier);
  auto token = sessions_.Create(*checked, remember);
  if (!token.ok()) return WriteError(req, res, 500, "无法创建登录会话，请稍后重试", token.status());
  // Reads the session back because the store sets the expiry that the cookie and the body must
  // both carry.
  const std::optional<AuthSession> stored = sessions_.Find(*token);
  if (!stored) return WriteError(req, res, 500, "无法创建登录会话，请稍后重试", core::Status::Error("会话已失效"));
  SetSessionCookie(res, *token, stored->expires_at, env_->Now(), client.https);
  WriteAuthAudit(req, "登录成功", "success", "用户登录成功");
  WriteJSON(res, 200, SessionBody(*stored));
}

std::optional<AuthSession> Server::CheckSignIn(const core::Context& ctx, const config::Config& cfg,
                                               const std::string& identifier, const std::string& password) const {
  // The configured super administrator first, else an active database user.
  // Without either the check runs against no account, which costs the same
  // bcrypt work on a fixed digest.
  AuthSession candidate;
  // The configured administrator wins: a database user with the same name or email is not looked
  // up at all.
  if (auth::IsMatch(identifier, cfg.admin.username, cfg.admin.email)) {
    candidate = {auth::kPrimarySuperAdminID, cfg.admin.username, cfg.admin.email, auth::kRoleSuperAdmin,
                 cfg.admin.password_hash};
  } else if (users_ != nullptr) {
    if (auto u = users_->FindByIdentifier(ctx, identifier); u.ok() && u->status == auth::kStatusActive) {
      candidate = {u->id, u->username, u->email, u->role, u->password_hash};
    }
  }
  const auto matched = auth::AuthenticateAccount(identifier, password, candidate.username, candidate.email,
                                                 candidate.password_hash, candidate.role);
  // The second test keeps the run against no account from ever signing in. The returned candidate
  // keeps its password hash, which SessionAccountIsValid compares on later requests.
  if (!matched.ok() || candidate.user_id.empty()) return std::nullopt;
  candidate.username = core::TrimSpace(matched->username);
  candidate.email = core::TrimSpace(matched->email);
  return candidate;
}

void Server::AuthSessionQuery(Request& req, Response& res) {
  const std::optional<AuthSession> session = CurrentAuthSession(req, res);
  if (!session) return WriteJSON(res, 401, {{"authenticated", false}});
  WriteJSON(res, 200, SessionBody(*session));
}

// Gives the same answer with or without a session, so signing out twice does no harm. The cookie
// is cleared even when the request carried none.
void Server::AuthLogout(Request& req, Response& res) {
  if (const std::string token = CookieValue(req, kSessionCookie); !token.empty()) sessions_.Remove(token);
  ClearSessionCookie(res, RequestIsHTTPS(req));
  WriteJSON(res, 200, {{"authenticated", false}, {"message", "已退出登录"}});
}

}  // namespace kelpo::httpapi
