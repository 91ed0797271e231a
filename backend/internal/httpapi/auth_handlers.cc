/*
 * Answers sign-in, the session query and sign-out with JSON. Login passes through the body, the
 * setup state, the throttle, the credential check and the session table, and each step can end the
 * request with its own status. CheckSignIn puts the role and password hash into the session it
 * returns, because the Authenticator later compares them with the account. One AuthHandlers object
 * serves the four routes, so the throttle keeps its counts from one request to the next.
 */
#include "backend/internal/httpapi/auth_routes.h"

#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::httpapi {
namespace {

// In bytes: a body of 16385 blanks is refused with 400 before any account is looked at.
constexpr int64_t kAuthBodyLimit = 16384;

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

void RegisterAuthRoutes(Router& router, AuthRoutes deps) {
  // Taken before `deps` is moved from on the next line. The middleware keeps a pointer to the
  // Authenticator, which must outlive the router.
  const Middleware signed_in = deps.sessions->RequireAuthenticated();
  auto h = std::make_shared<AuthHandlers>(std::move(deps));
  router.Handle("GET", "/api/v1/auth/session", [h](Request& q, Response& s) { h->SessionQuery(q, s); });
  router.Handle("POST", "/api/v1/auth/login", [h](Request& q, Response& s) { h->Login(q, s); });
  router.Handle("POST", "/api/v1/auth/logout", [h](Request& q, Response& s) { h->Logout(q, s); });
  router.Handle("POST", "/api/v1/auth/password", [h](Request& q, Response& s) { h->ChangePassword(q, s); },
                {signed_in});
}

void AuthHandlers::WriteAuthAudit(const Request& req, const std::string& action, const std::string& status,
                                  const std::string& message) const {
  d_.audit.Write(req.ctx, {action, "auth", "login", status, message}, "保存登录审计日志失败");
}

void AuthHandlers::Login(Request& req, Response& res) {
  std::string identifier, password;
  bool remember = false;
  const core::Status bound = BindObject(&req, kAuthBodyLimit, [&](core::StrictObject& o) {
    o.Text("identifier", &identifier).Text("password", &password).Bool("remember", &remember);
  });
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "登录请求参数无效", bound);

  // A copy, so the whole sign-in works on one configuration even if the settings are replaced
  // meanwhile.
  const config::Config cfg = d_.config->Current();
  if (!cfg.setup_ready) return WriteError(d_.logger, req, res, 409, kSetupIncomplete, core::Status::Error("初始化未完成"));
  const ClientView client = ViewClient(req, cfg.server.https_mode);
  // Asked before the password check, so a blocked attempt costs no bcrypt work and leaves no audit
  // entry, even with the right password.
  if (!throttle_.Allow(client.address, identifier)) {
    return WriteError(d_.logger, req, res, 429, "登录失败次数过多，请稍后再试", core::Status::Error("登录尝试被限制"));
  }

  const std::optional<AuthSession> checked = CheckSignIn(req.ctx, cfg, identifier, password);
  if (!checked) {
    throttle_.RecordFailure(client.address, identifier);
    WriteAuthAudit(req, "登录失败", "failed", "登录凭据校验失败");
    return WriteError(d_.logger, req, res, 401, "账号或密码错误", core::Status::Error("登录凭据校验失败"));
  }
  throttle_.Succeeded(client.address, identifier);
  auto token = d_.sessions->Sessions().Create(*checked, remember);
  if (!token.ok()) return WriteError(d_.logger, req, res, 500, "无法创建登录会话，请稍后重试", token.status());
  // Read back because CheckSignIn leaves `expires_at` unset; the cookie and the answer both need
  // the expiry held by the table.
  const std::optional<AuthSession> stored = d_.sessions->Sessions().Find(*token);
  if (!stored) return WriteError(d_.logger, req, res, 500, "无法创建登录会话，请稍后重试", core::Status::Error("会话已失效"));
  SetSessionCookie(res, *token, stored->expires_at, d_.env->Now(), client.https);
  WriteAuthAudit(req, "登录成功", "success", "用户登录成功");
  WriteJSON(res, 200, SessionBody(*stored));
}

std::optional<AuthSession> AuthHandlers::CheckSignIn(const core::Context& ctx, const config::Config& cfg,
                                               const std::string& identifier, const std::string& password) const {
  // The configured super administrator first, else an active database user.
  // Without either the check runs against no account, which costs the same
  // bcrypt work on a fixed digest.
  AuthSession candidate;
  // A match here decides the account: a database user with the same name or address is then not
  // looked up.
  if (auth::IsMatch(identifier, cfg.admin.username, cfg.admin.email)) {
    candidate = {auth::kPrimarySuperAdminID, cfg.admin.username, cfg.admin.email, auth::kRoleSuperAdmin,
                 cfg.admin.password_hash};
  } else if (d_.users != nullptr) {
    if (auto u = d_.users->FindByIdentifier(ctx, identifier); u.ok() && u->status == auth::kStatusActive) {
      candidate = {u->id, u->username, u->email, u->role, u->password_hash};
    }
  }
  const auto matched = auth::AuthenticateAccount(identifier, password, candidate.username, candidate.email,
                                                 candidate.password_hash, candidate.role);
  // An empty user_id means no account was found, so even a successful comparison is turned down.
  if (!matched.ok() || candidate.user_id.empty()) return std::nullopt;
  candidate.username = core::TrimSpace(matched->username);
  candidate.email = core::TrimSpace(matched->email);
  return candidate;
}

void AuthHandlers::SessionQuery(Request& req, Response& res) {
  // This call also extends the session and may renew the cookie, so asking for the state keeps a
  // session alive.
  const std::optional<AuthSession> session = d_.sessions->CurrentAuthSession(req, res);
  if (!session) return WriteJSON(res, 401, {{"authenticated", false}});
  WriteJSON(res, 200, SessionBody(*session));
}

void AuthHandlers::Logout(Request& req, Response& res) {
  // Without a cookie there is nothing to remove, yet the answer is the same, so signing out twice
  // does no harm.
  if (const std::string token = CookieValue(req, kSessionCookie); !token.empty()) d_.sessions->Sessions().Remove(token);
  ClearSessionCookie(res, d_.config->RequestIsHTTPS(req));
  WriteJSON(res, 200, {{"authenticated", false}, {"message", "已退出登录"}});
}

}  // namespace kelpo::httpapi
