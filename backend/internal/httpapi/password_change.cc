// A signed-in person changing their own password: the configured super
// administrator (configuration file plus its database copy) or a database user.
#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/auth_routes.h"
#include "backend/internal/httpapi/primary_super_admin.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::httpapi {
namespace {

// 16 KiB, the byte limit BindObject applies to the request body before the three password fields
// are used.
constexpr int64_t kPasswordBodyLimit = 16384;

}  // namespace

// Replaces the super administrator's hash in three places, in this order: database copy,
// configuration file, running configuration. `expected_hash` is the hash the caller checked the
// current password against. On false the error answer is already written, so the caller must
// return without writing another.
bool AuthHandlers::SaveAdminPassword(const Request& req, Response& res, const std::string& expected_hash,
                               const std::string& hash) {
  // Held from the fresh load to the running configuration: a settings save
  // cannot land in between and be undone, nor be undone by this save.
  LiveConfig::Writer live = d_.config->Write();
  // Two requests may both have checked their password against hash A. The first stores B; the
  // second then gets the lock still expecting A, finds B and ends with 401 before it touches the
  // database or the file.
  if (live->admin.password_hash != expected_hash) {
    // Changed meanwhile: the password just checked is no longer the current one.
    WriteError(d_.logger, req, res, 401, "当前密码错误", core::Status::Error("超级管理员密码已被修改"));
    return false;
  }
  // Read from disk rather than copied from `live`, so saving changes nothing in the file but the
  // hash. `*loaded` stays unmodified because the rollback below needs the old hash.
  auto loaded = config::Load(d_.config_path);
  if (!loaded.ok()) {
    WriteError(d_.logger, req, res, 500, "读取服务配置失败，无法保存新密码", loaded.status());
    return false;
  }
  config::Config updated = *loaded;
  updated.admin.password_hash = hash;
  // The database goes first because this step can be undone by running it again with the old
  // configuration. If it fails, the file and the running configuration have not been touched.
  if (auto s = SyncPrimarySuperAdmin(d_.users, req.ctx, updated); !s.ok()) {
    WriteError(d_.logger, req, res, 500, "同步超级管理员账户失败", s);
    return false;
  }
  if (auto s = updated.Save(d_.config_path); !s.ok()) {
    // The file keeps the old password: so must the database copy.
    const core::Context cleanup = core::Context::WithoutCancel(req.ctx);
    // The request's cancellation is taken off, or a client that has hung up could stop the
    // restore. A failed restore is only logged; the answer still reports the save error `s`.
    if (auto r = SyncPrimarySuperAdmin(d_.users, cleanup, *loaded); !r.ok() && d_.logger != nullptr) {
      d_.logger->Error("保存新密码失败后恢复超级管理员摘要失败", {logging::ErrAttr(r)});
    }
    WriteError(d_.logger, req, res, 500, "保存新密码失败", s);
    return false;
  }
  // Last, since nothing after it can fail: sign-ins see the new hash only once the file holds it.
  // Only this field is assigned, so other differences between file and running configuration stay
  // as they are.
  live->admin.password_hash = hash;
  return true;
}

// Checks run from cheap to costly: body, form fields, session, throttle, current password,
// password policy, and only then hashing and storing. Each failure writes its own answer and
// returns, so the session cleanup at the end is reached only when the new hash is stored.
void AuthHandlers::ChangePassword(Request& req, Response& res) {
  std::string current, next, confirm;
  const core::Status bound = BindObject(&req, kPasswordBodyLimit, [&](core::StrictObject& o) {
    o.Text("current_password", &current).Text("new_password", &next).Text("confirm_password", &confirm);
  });
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "修改密码请求参数无效", bound);
  const core::Status invalid = core::Status::Error("修改密码请求无效", core::ErrorKind::kInvalidArgument);
  if (current.empty()) return WriteError(d_.logger, req, res, 400, "请输入当前密码", invalid);
  if (next != confirm) return WriteError(d_.logger, req, res, 400, "两次输入的新密码不一致", invalid);
  const std::optional<AuthSession> session = d_.sessions->CurrentAuthSession(req, res);
  if (!session) {
    return WriteError(d_.logger, req, res, 401, "登录状态已失效，请重新登录", core::Status::Error("会话不存在或已过期"));
  }

  // A copy, so the hash the current password is checked against is the very one later passed to
  // SaveAdminPassword as `expected_hash`, even if the settings change meanwhile.
  const config::Config cfg = d_.config->Current();
  // Guessing the current password here counts against the same throttle as
  // signing in with the account's name.
  const ClientView client = ViewClient(req, cfg.server.https_mode);
  // Asked before any password check, so a throttled client learns nothing about the password it
  // sent.
  if (!throttle_.Allow(client.address, session->username)) {
    return WriteError(d_.logger, req, res, 429, "当前密码错误次数过多，请稍后再试", core::Status::Error("修改密码尝试被限制"));
  }
  // The one place here that records a failure. A mismatched confirmation or a new password the
  // policy refuses does not count towards the throttle.
  auto wrong_current = [&] {
    throttle_.RecordFailure(client.address, session->username);
    WriteError(d_.logger, req, res, 401, "当前密码错误", core::Status::Error("当前密码校验失败"));
  };
  std::string message;
  // The ID decides where the password lives: the primary super administrator's in the
  // configuration, anyone else's in the user repository.
  if (session->user_id == auth::kPrimarySuperAdminID) {
    if (!auth::AuthenticateAccount(session->username, current, cfg.admin.username, cfg.admin.email,
                                   cfg.admin.password_hash, auth::kRoleSuperAdmin)
             .ok()) {
      return wrong_current();
    }
    // Reported as soon as the current password is proven, before the policy looks at the new one.
    throttle_.Succeeded(client.address, session->username);
    if (auto s = passwordpolicy::Validate(next, cfg.admin.username); !s.ok()) {
      return WriteError(d_.logger, req, res, 400, s.message(), s);
    }
    // Checked before hashing and before the write lock is taken, so nothing has to be rolled back.
    if (core::IsBlank(d_.config_path)) {
      return WriteError(d_.logger, req, res, 500, "服务配置路径未就绪，无法保存新密码", core::Status::Error("配置路径未配置"));
    }
    auto hash = auth::HashPassword(next, d_.env);
    if (!hash.ok()) return WriteError(d_.logger, req, res, 500, "生成新密码摘要失败", hash.status());
    // SaveAdminPassword has already answered when it returns false.
    if (!SaveAdminPassword(req, res, cfg.admin.password_hash, *hash)) return;
    message = "超级管理员密码修改成功，请使用新密码重新登录";
  } else {
    if (d_.users == nullptr) return WriteError(d_.logger, req, res, 501, "用户仓储尚未配置", core::Status::Error("用户仓储未配置"));
    // Read afresh instead of relying on the session, which may be older than a change of status or
    // password.
    auto user = d_.users->GetUserByID(req.ctx, session->user_id);
    if (!user.ok()) return WriteError(d_.logger, req, res, 401, "当前登录账号已不可用，请重新登录", user.status());
    // Comes before the password check, so a disabled account gets 403 and adds no failure to the
    // throttle.
    if (user->status != auth::kStatusActive) {
      return WriteError(d_.logger, req, res, 403, "当前账号已被禁用", core::Status::Error("账号已停用"));
    }
    if (!auth::AuthenticateAccount(session->username, current, user->username, user->email, user->password_hash,
                                   user->role)
             .ok()) {
      return wrong_current();
    }
    throttle_.Succeeded(client.address, session->username);
    if (auto s = passwordpolicy::ValidateAccountPassword(next, user->username); !s.ok()) {
      return WriteError(d_.logger, req, res, 400, s.message(), s);
    }
    auto hash = auth::HashPassword(next, d_.env);
    if (!hash.ok()) return WriteError(d_.logger, req, res, 500, "生成新密码摘要失败", hash.status());
    // UpdateUser takes a whole user, so the fields just read are carried over and only the hash
    // differs.
    auth::User updated = *user;
    updated.password_hash = *hash;
    if (auto s = d_.users->UpdateUser(req.ctx, updated); !s.ok()) {
      return WriteError(d_.logger, req, res, 500, "保存新密码失败", s);
    }
    message = "密码修改成功，请使用新密码重新登录";
  }

  // Ends the sessions of this user, the current one included. That is why the cookie is cleared
  // and the answer says `requires_login`.
  d_.sessions->InvalidateUserSessions(session->user_id);
  ClearSessionCookie(res, client.https);
  WriteAuthAudit(req, "修改密码", "success", "当前登录账号修改密码成功");
  WriteJSON(res, 200, {{"authenticated", false}, {"requires_login", true}, {"message", message}});
}

}  // namespace kelpo::httpapi
