/*
 * Serves the super administrator's one-time password reset and the account lookup of the sign-in
 * screen. A GET finds the open window in the state file, checks that the caller is at this machine
 * and hands out a CSRF token as cookie and form field. The POST repeats those checks, verifies
 * origin, token and code, then stores the new hash in database, file and running configuration
 * before it consumes the window. Both run under reset_mu_, which also covers the hash of the
 * window this process has closed.
 */
#include "backend/internal/httpapi/reset_routes.h"

#include "backend/internal/admin/reset_state.h"
#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/digest.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/form.h"
#include "backend/internal/httpapi/origin.h"
#include "backend/internal/httpapi/reset_page.h"
#include "backend/internal/httpapi/primary_super_admin.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/httpapi/request_source.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::httpapi {
namespace {

// In bytes, for the form and for the JSON body of ResolveAccount alike.
constexpr int64_t kResetBodyLimit = 16384;
// Written as lower-case hex, so the token has 64 characters.
constexpr size_t kCSRFTokenBytes = 32;
constexpr char kLocalOnly[] = "密码重置入口仅允许在本机访问";

// Not found, and nothing that tells a closed window from a missing one.
void WriteEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

// The request's host without port and brackets.
std::string BareHost(const Request& req) {
  // "localhost:8080" gives "localhost" and "[::1]:8443" gives "::1". A bare "[::1]" has no port to
  // split off, so its brackets are cut by hand below; any other text is returned whole.
  const std::string host = core::TrimSpace(HeaderValue(req.headers, "Host"));
  std::string bare, port;
  if (core::SplitHostPort(host, &bare, &port).ok()) return bare;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The open window, or none (missing or unreadable file, inactive, expired,
// or already closed by this process).
std::optional<admin::State> OpenWindow(const std::string& state_path, core::TimePoint now,
                                       const std::string& closed_hash) {
  if (state_path.empty()) return std::nullopt;
  core::Result<admin::State> state = admin::ReadState(state_path);
  if (!state.ok() || !admin::IsOpen(*state, now, closed_hash)) return std::nullopt;
  return *std::move(state);
}

// The caller asks for JSON: "application/json" is among the Accept types.
bool AcceptsJSON(const Request& req) {
  // Parameters are cut off and weights ignored: "text/html;q=0.5, application/json" matches on its
  // second part, while "application/jsonx" does not match.
  for (const std::string& part : core::Split(HeaderValue(req.headers, "Accept"), ',')) {
    if (core::ToLower(core::TrimSpace(part.substr(0, part.find(';')))) == "application/json") return true;
  }
  return false;
}

// The answers of the reset routes: the HTML pages, or the same outcome as
// JSON for a caller that asks for it (the interface's reset screen):
// {"csrf_token"} for the form, {"error"} for a refusal, {"message"} when done.
class ResetAnswer {
 public:
  // The format is fixed once per request, so a refusal and a success come in the same form. The
  // response is held by reference and must outlive this object.
  ResetAnswer(const Request& req, Response& res) : json_(AcceptsJSON(req)), res_(res) {}

  // The form with `token`, or with `message` after a failed step.
  void Form(int status, const std::string& token, const std::string& message) const {
    if (!json_) return WriteResetHTML(res_, status, RenderResetPage({token, message, false}));
    // A JSON caller gets either the token or the error, never both, while the HTML form carries
    // both so that it can be sent again.
    if (message.empty()) return WriteResetJSON(res_, status, {{"csrf_token", token}});
    WriteResetJSON(res_, status, {{"error", message}});
  }
  // The heading and `message`, no form.
  void Refusal(int status, const std::string& message) const {
    if (json_) return WriteResetJSON(res_, status, {{"error", message}});
    WriteResetHTML(res_, status, RenderResetRefusalPage(message));
  }
  void Done(const std::string& message) const {
    if (json_) return WriteResetJSON(res_, 200, {{"message", message}});
    WriteResetHTML(res_, 200, RenderResetSuccessPage({"", message, true}));
  }

 private:
  const bool json_;
  Response& res_;
};

}  // namespace

void RegisterResetRoutes(Router& router, ResetRoutes deps) {
  // One handler shared by the three routes, so they see the same mutex, throttle and closed-window
  // hash; the lambdas keep it alive.
  auto h = std::make_shared<ResetHandlers>(std::move(deps));
  router.Handle("GET", "/reset", [h](Request& q, Response& s) { h->Page(q, s); });
  router.Handle("POST", "/reset", [h](Request& q, Response& s) { h->Submit(q, s); });
  router.Handle("POST", "/api/v1/password-reset/resolve", [h](Request& q, Response& s) { h->ResolveAccount(q, s); });
}

// Decides what a GET gets and leaves the answering to Page; only the CSRF cookie is set here, and
// only on success. The caller must hold reset_mu_, as reset_closed_hash_ is read.
ResetHandlers::Lookup ResetHandlers::LookUp(const Request& req, Response& res) {
  const core::TimePoint now = d_.env->Now();
  const std::optional<admin::State> window = OpenWindow(d_.state_path, now, reset_closed_hash_);
  // Comes before the check of the caller, so with no open window a remote client gets the same 404
  // as a local one.
  if (!window) return {404, "", ""};
  // Only the operator at this machine, who ran the administration tool.
  if (core::Status local = CheckLocalOperator(req); !local.ok()) {
    LogRequestError(d_.logger, req, kLocalOnly, local);
    return {403, "", kLocalOnly};
  }
  uint8_t raw[kCSRFTokenBytes];
  if (core::Status s = d_.env->RandomBytes(raw); !s.ok()) {
    LogRequestError(d_.logger, req, "生成密码重置 CSRF 令牌失败", s);
    return {500, "", "暂时无法生成安全校验信息，请稍后重试"};
  }
  // Fresh on each GET. Loading the page again replaces the cookie, so a form left open in another
  // tab then fails the CSRF check.
  const std::string token = core::HexLower(raw);
  const bool https = d_.config->Client(req).https;
  const std::string host = BareHost(req);
  const bool local_http = !https && (host == "localhost" || host == "127.0.0.1" || host == "::1");
  // The cookie lasts as long as the window: with ten minutes left its Max-Age is 600.
  SetResetCSRFCookie(res, token, *window->expires_at, now, !local_http);
  return {200, token, ""};
}

void ResetHandlers::Page(Request& req, Response& res) {
  std::lock_guard<std::mutex> lock(reset_mu_);
  const ResetAnswer answer(req, res);
  const Lookup found = LookUp(req, res);
  switch (found.status) {
    case 200:
      return answer.Form(200, found.csrf_token, "");
    case 403:
      return answer.Refusal(403, found.error);
    case 404:
      return WriteEmpty(res, 404);
    default:
      // Reached for the 500 of failed randomness: the form is shown with the error and an empty
      // token.
      return answer.Form(found.status, "", found.error);
  }
}

// Takes a reset through all its steps. The mutex is held to the end, so of two submissions with
// the same code the second waits and then finds the window closed. Up to the configuration write
// lock nothing is stored, and each refusal leaves the window open for another try.
void ResetHandlers::Submit(Request& req, Response& res) {
  std::lock_guard<std::mutex> lock(reset_mu_);
  const core::TimePoint started = d_.env->Now();
  const std::optional<admin::State> window = OpenWindow(d_.state_path, started, reset_closed_hash_);
  if (!window) return WriteEmpty(res, 404);
  // The form's own origin rule below is stricter (Origin or Referer
  // required) and counts its refusals.
  const ResetAnswer answer(req, res);
  if (core::Status local = CheckLocalOperator(req, OriginRule::kCallerChecks); !local.ok()) {
    LogRequestError(d_.logger, req, kLocalOnly, local);
    return answer.Refusal(403, kLocalOnly);
  }

  // The throttle counts by this address, without the port, so a new connection does not start a
  // new count.
  const ClientView view = d_.config->Client(req);
  const std::string& client = view.address;
  const std::string cookie_token = CookieValue(req, kResetCSRFCookie);
  auto audit = [&](const char* status, const char* message) {
    d_.audit.Write(req.ctx, {"admin_password_reset", "super_admin", "super-admin", status, message, d_.env->Now()},
                   "写入密码重置审计日志失败");
  };
  // Shows the form again with the token the browser already holds; no new cookie is set, so the
  // next submission still matches.
  auto page = [&](int status, const std::string& message) { answer.Form(status, cookie_token, message); };
  // A refusal that counts towards the client's throttling.
  auto refuse = [&](int status, const char* audit_status, const char* audit_message, const std::string& message) {
    throttle_.RecordFailure(client);
    audit(audit_status, audit_message);
    page(status, message);
  };

  // A blocked request is audited but not recorded as another failure, so repeated tries do not
  // prolong the block.
  if (!throttle_.Allow(client)) {
    audit("blocked", "密码重置请求超过失败频率限制");
    return WriteEmpty(res, 429);
  }

  const bool https = view.https;
  std::string origin = core::TrimSpace(HeaderValue(req.headers, "Origin"));
  if (origin.empty()) origin = core::TrimSpace(HeaderValue(req.headers, "Referer"));
  const std::string request_host = core::TrimSpace(HeaderValue(req.headers, "Host"));
  std::string scheme, origin_host;
  if (request_host.empty() || origin.empty() || !SplitOrigin(origin, &scheme, &origin_host) ||
      core::ToLower(scheme) != (https ? "https" : "http") ||
      core::ToLower(origin_host) != core::ToLower(request_host)) {
    return refuse(403, "rejected", "密码重置请求来源校验失败", "请求来源校验失败，请从重置页面重新提交");
  }

  std::string media = HeaderValue(req.headers, "Content-Type");
  // Drops parameters such as "; charset=utf-8" before comparing.
  media = core::ToLower(core::TrimSpace(media.substr(0, media.find(';'))));
  if (media != "application/x-www-form-urlencoded") {
    return refuse(400, "rejected", "密码重置请求类型无效", "请求格式无效，请从重置页面重新提交");
  }

  // 16384 bytes still pass and 16385 do not. The size error is wrapped as a failed form, so it
  // shares one refusal with a body that cannot be parsed.
  core::Result<Form> form = req.body.size() > static_cast<size_t>(kResetBodyLimit)
                                ? core::Result<Form>(core::Status::Error("请求内容过大"))
                                : ParseForm(req.body);
  if (!form.ok()) return refuse(400, "rejected", "密码重置请求内容无效", "请求内容无效，请稍后重试");
  // A missing field reads as empty, which the checks below then refuse.
  auto field = [&](const char* name) {
    const auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };

  const std::string csrf = field("csrf_token");
  // The empty checks are needed: with neither cookie nor field, two empty strings would compare
  // equal.
  if (csrf.empty() || cookie_token.empty() || !core::ConstantTimeEqual(csrf, cookie_token)) {
    return refuse(403, "rejected", "密码重置 CSRF 校验失败", "安全校验失败，请刷新页面后重试");
  }

  // VerifyCode reads the state file again. Comparing its hash with the one read at the start
  // refuses a code from a different window opened in between.
  core::Result<admin::State> verified = admin::VerifyCode(d_.state_path, field("reset_code"), d_.env->Now());
  if (!verified.ok() || !core::ConstantTimeEqual(verified->code_hash, window->code_hash)) {
    return refuse(400, "failed", "密码重置校验码无效或已失效", "重置校验失败，请检查一次性校验码");
  }

  const std::string username = d_.config->Current().admin.username;
  const std::string next = field("new_password");
  // From here the code is proven, so typing mistakes are audited but not counted by the throttle.
  // The code is not used up either, and the operator can correct the form and send it again.
  if (next != field("confirm_password")) {
    audit("failed", "密码重置两次输入不一致");
    return page(400, "两次输入的新密码不一致");
  }
  if (core::Status s = passwordpolicy::Validate(next, username); !s.ok()) {
    audit("failed", "密码重置新密码不符合安全规则");
    return page(400, s.message());
  }

  // Hashing is slow by design, so it is done before the write lock is taken.
  core::Result<std::string> hash = auth::HashPassword(next, d_.env);
  if (!hash.ok()) {
    LogRequestError(d_.logger, req, "生成新密码摘要失败", hash.status());
    audit("error", "生成新密码摘要失败");
    return page(500, "暂时无法保存新密码，请稍后重试");
  }

  // From the copy to the running configuration under the configuration
  // write lock, so a settings save neither lands in between and is undone
  // nor undoes this one. Audit entries are written after it is released.
  LiveConfig::Writer config_lock = d_.config->Write();
  // Both copies are taken under the lock: `before` is what a rollback writes back, and `snapshot`
  // differs from it only in the hash.
  const config::Config before = *config_lock;
  config::Config snapshot = before;
  snapshot.admin.password_hash = *hash;
  // Puts the database copy back in line with the file's old password.
  auto restore_copy = [&] {
    // Runs without the request's cancellation, so a closed connection does not stop the rollback.
    if (core::Status s = SyncPrimarySuperAdmin(d_.users, core::Context::WithoutCancel(req.ctx), before);
        !s.ok() && d_.logger != nullptr) {
      d_.logger->Error("配置保存失败后恢复超级管理员用户摘要失败", {logging::ErrAttr(s)});
    }
  };
  // A failure here needs no rollback call: file and running configuration still hold the old hash.
  if (core::Status s = SyncPrimarySuperAdmin(d_.users, req.ctx, snapshot); !s.ok()) {
    config_lock.Unlock();
    LogRequestError(d_.logger, req, "同步超级管理员用户失败", s);
    audit("error", "同步超级管理员用户失败");
    return page(500, "暂时无法同步管理员账户，请稍后重试");
  }
  if (core::IsBlank(d_.config_path)) {
    // The database copy already has the new hash at this point, so it must be put back before
    // returning.
    restore_copy();
    config_lock.Unlock();
    audit("error", "密码重置配置路径未配置");
    return page(500, "服务配置路径未就绪，请联系管理员");
  }
  if (core::Status s = snapshot.Save(d_.config_path); !s.ok()) {
    LogRequestError(d_.logger, req, "保存密码重置配置失败", s);
    restore_copy();
    config_lock.Unlock();
    audit("error", "保存密码重置配置失败");
    return page(500, "暂时无法保存新密码，请稍后重试");
  }

  // Reached only once the file holds the new password; a failed save leaves the old sessions
  // alone.
  d_.sessions->InvalidateUserSessions(auth::kPrimarySuperAdminID);
  // The result is looked at only after the lock is released. A failure here does not undo the
  // password, which is already in the file.
  const core::Status closed = admin::Consume(d_.state_path, d_.env->Now(), *verified);
  // The window counts as closed for this process even when its file could
  // not be rewritten, so the code can never be used twice.
  reset_closed_hash_ = window->code_hash;
  *config_lock = std::move(snapshot);
  config_lock.Unlock();
  ClearResetCSRFCookie(res, https);
  if (!closed.ok()) {
    LogRequestError(d_.logger, req, "新密码已保存但重置入口关闭失败", closed);
    audit("error", "新密码已保存但重置入口关闭失败");
    // Still answers as done, because the new password is in force; the text and the audit entry
    // tell the operator that the window's file is left to close.
    return answer.Done("密码已更新，但重置入口关闭状态需要由 Kelpo-admin 停止后完成");
  }
  // Earlier failures of this client are dropped once everything has succeeded.
  throttle_.Clear(client);
  audit("success", "超级管理员密码重置成功");
  answer.Done("密码重置成功，请停止 Kelpo-admin 以结束本次维护窗口");
}

// Tells the sign-in screen whether an identifier belongs to the configured super administrator. It
// reads only the configuration and uses neither the state file nor reset_mu_.
void ResetHandlers::ResolveAccount(Request& req, Response& res) const {
  std::string identifier;
  const core::Status bound = BindObject(&req, kResetBodyLimit,
                                        [&](core::StrictObject& o) { o.Text("identifier", &identifier); });
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "账户信息格式无效", bound);
  const core::Result<std::string> normalized = auth::NormalizeIdentifier(identifier);
  if (!normalized.ok()) return WriteError(d_.logger, req, res, 400, "请输入有效的用户名或绑定邮箱", normalized.status());
  const config::Config cfg = d_.config->Current();
  if (!cfg.setup_ready) {
    return WriteError(d_.logger, req, res, 409, "Kelpo 尚未完成初始化，暂不能处理密码重置",
                      core::Status::Error("初始化未完成", core::ErrorKind::kConflict));
  }
  // An unknown identifier is answered with 200 as well, so the caller must look at `account_type`
  // or `action`, not at the status.
  if (auth::IsMatch(*normalized, cfg.admin.username, cfg.admin.email)) {
    return WriteJSON(res, 200,
                     {{"account_type", "super_admin"},
                      {"account_label", "超级管理员"},
                      {"title", "超级管理员密码重置"},
                      {"description", "已识别为超级管理员账户。超级管理员不能通过普通重置页面修改密码，请使用 "
                                      "Kelpo-admin 开启的一次性重置入口。"},
                      {"action", "use_super_admin_entry"},
                      {"reset_path", "/reset"}});
  }
  // The user repository is not consulted, so a database user's name ends here too; the description
  // covers that case.
  WriteJSON(res, 200,
            {{"account_type", "unknown"},
             {"account_label", "未识别账户"},
             {"title", "无法识别账户"},
             {"description", "未找到匹配的账户，请检查用户名或绑定邮箱；如果账户属于其他用户类型，请联系有权限的管理员处理。"},
             {"action", "check_identifier"}});
}

}  // namespace kelpo::httpapi
