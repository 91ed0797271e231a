// A signed-in person changing their own password: the configured super
// administrator (configuration file plus its database copy) or a database user.
#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::httpapi {
namespace {

constexpr int64_t kPasswordBodyLimit = 16384;

}  // namespace

// Writes the configured name, email and hash to the user store under the fixed ID. Without a user
// store there is no copy to keep, and success lets the caller go on with the file alone.
core::Status Server::SyncPrimarySuperAdmin(const core::Context& ctx, const config::Config& cfg) const {
  if (users_ == nullptr) return core::Status::OK();
  auth::User u;
  u.id = auth::kPrimarySuperAdminID;
  u.username = cfg.admin.username;
  u.email = cfg.admin.email;
  u.password_hash = cfg.admin.password_hash;
  return users_->EnsureSuperAdmin(ctx, u);
}

// Stores the new hash in the database copy, then the file, then the running configuration. On
// false the error response has already been written, so the caller only has to return.
bool Server::SaveAdminPassword(const Request& req, Response& res, const std::string& expected_hash,
                               const std::string& hash) {
  // Held from the fresh load to the running configuration: a settings save
  // cannot land in between and be undone, nor be undone by this save.
  std::unique_lock<std::shared_mutex> lock(config_mu_);
  // The caller checked the password against a snapshot taken before this lock. Of two changes
  // running at once, the later one finds another hash here and is refused instead of overwriting
  // the first.
  if (config_.admin.password_hash != expected_hash) {
    // Changed meanwhile: the password just checked is no longer the current one.
    WriteError(req, res, 401, "当前密码错误", core::Status::Error("超级管理员密码已被修改"));
    return false;
  }
  auto loaded = config::Load(config_path_);
  if (!loaded.ok()) {
    WriteError(req, res, 500, "读取服务配置失败，无法保存新密码", loaded.status());
    return false;
  }
  // Starts from the file as just loaded and replaces only the hash, so other settings in the file
  // survive the save.
  config::Config updated = *loaded;
  updated.admin.password_hash = hash;
  if (auto s = SyncPrimarySuperAdmin(req.ctx, updated); !s.ok()) {
    WriteError(req, res, 500, "同步超级管理员账户失败", s);
    return false;
  }
  if (auto s = updated.Save(config_path_); !s.ok()) {
    // The file keeps the old password: so must the database copy.
    const core::Context cleanup = core::Context::WithoutCancel(req.ctx);
    // The detached context lets the restore run even if the client has gone. When it fails too,
    // that is only logged, and the response reports the original save error.
    if (auto r = SyncPrimarySuperAdmin(cleanup, *loaded); !r.ok() && logger_ != nullptr) {
      logger_->Error("保存新密码失败后恢复超级管理员摘要失败", {logging::ErrAttr(r)});
    }
    WriteError(req, res, 500, "保存新密码失败", s);
    return false;
  }
  // Reached only after the file was saved. Just the hash is taken over; other differences between
  // file and memory stay as they are.
  config_.admin.password_hash = hash;
  return true;
}

// Checks the input, the session and the throttle before the current password, and the new password
// only after that. The new hash is stored last, and once it is, the user has to sign in again.
void Server::ChangePassword(Request& req, Response& res) {
  std::string current, next, confirm;
  const core::Status bound = BindObject(&req, kPasswordBodyLimit, [&](core::StrictObject& o) {
    o.Text("current_password", &current).Text("new_password", &next).Text("confirm_password", &confirm);
  });
  if (!bound.ok()) return WriteError(req, res, 400, "修改密码请求参数无效", bound);
  const core::Status invalid = core::Status::Error("修改密码请求无效", core::ErrorKind::kInvalidArgument);
  if (current.empty()) return WriteError(req, res, 400, "请输入当前密码", invalid);
  if (next != confirm) return WriteError(req, res, 400, "两次输入的新密码不一致", invalid);
  const std::optional<AuthSession> session = CurrentAuthSession(req, res);
  if (!session) {
    return WriteError(req, res, 401, "登录状态已失效，请重新登录", core::Status::Error("会话不存在或已过期"));
  }

  // One snapshot serves the whole request; its hash is later handed to SaveAdminPassword as the
  // expected one.
  const config::Config cfg = CurrentConfig();
  // Guessing the current password here counts against the same throttle as
  // signing in with the account's name.
  const ClientView client = ViewClient(req, cfg.server.https_mode);
  if (!throttle_.Allow(client.address, session->username)) {
    return WriteError(req, res, 429, "当前密码错误次数过多，请稍后再试", core::Status::Error("修改密码尝试被限制"));
  }
  // Used by both branches, so a wrong current password is counted and answered alike for either
  // kind of account.
  auto wrong_current = [&] {
    throttle_.RecordFailure(client.address, session->username);
    WriteError(req, res, 401, "当前密码错误", core::Status::Error("当前密码校验失败"));
  };
  std::string message;
  // This account is checked against the configuration, not against its database copy.
  if (session->user_id == auth::kPrimarySuperAdminID) {
    if (!auth::AuthenticateAccount(session->username, current, cfg.admin.username, cfg.admin.email,
                                   cfg.admin.password_hash, auth::kRoleSuperAdmin)
             .ok()) {
      return wrong_current();
    }
    // Reported as soon as the current password is proven, so a new password that the policy
    // rejects does not count as a failed guess.
    throttle_.Succeeded(client.address, session->username);
    if (auto s = passwordpolicy::Validate(next, cfg.admin.username); !s.ok()) {
      return WriteError(req, res, 400, s.message(), s);
    }
    if (core::IsBlank(config_path_)) {
      return WriteError(req, res, 500, "服务配置路径未就绪，无法保存新密码", core::Status::Error("配置路径未配置"));
    }
    auto hash = auth::HashPassword(next, env_);
    if (!hash.ok()) return WriteError(req, res, 500, "生成新密码摘要失败", hash.status());
    // The error response was already written inside; writing another here would answer twice.
    if (!SaveAdminPassword(req, res, cfg.admin.password_hash, *hash)) return;
    message = "超级管理员密码修改成功，请使用新密码重新登录";
  } else {
    if (users_ == nullptr) return WriteError(req, res, 501, "用户仓储尚未配置", core::Status::Error("用户仓储未配置"));
    // Loaded anew instead of relying on the session, so an account removed or disabled since
    // sign-in is refused. The status test comes before the password check and records no failure.
    auto user = users_->GetUserByID(req.ctx, session->user_id);
    if (!user.ok()) return WriteError(req, res, 401, "当前登录账号已不可用，请重新登录", user.status());
    if (user->status != auth::kStatusActive) {
      return WriteError(req, res, 403, "当前账号已被禁用", core::Status::Error("账号已停用"));
    }
    if (!auth::AuthenticateAccount(session->username, current, user->username, user->email, user->password_hash,
                                   user->role)
             .ok()) {
      return wrong_current();
    }
    throttle_.Succeeded(client.address, session->username);
    if (auto s = passwordpolicy::ValidateAccountPassword(next, user->username); !s.ok()) {
      return WriteError(req, res, 400, s.message(), s);
    }
    auto hash = auth::HashPassword(next, env_);
    if (!hash.ok()) return WriteError(req, res, 500, "生成新密码摘要失败", hash.status());
    // Copies the whole record and changes only the hash, so the other fields are written back as
    // they were read.
    auth::User updated = *user;
    updated.password_hash = *hash;
    if (auto s = users_->UpdateUser(req.ctx, updated); !s.ok()) return WriteError(req, res, 500, "保存新密码失败", s);
    message = "密码修改成功，请使用新密码重新登录";
  }

  // Both branches arrive here only with the new hash stored. The current session ends as well, so
  // the cookie is cleared and the reply asks for a new login.
  sessions_.InvalidateUser(session->user_id);
  ClearSessionCookie(res, client.https);
  WriteAuthAudit(req, "修改密码", "success", "当前登录账号修改密码成功");
  WriteJSON(res, 200, {{"authenticated", false}, {"requires_login", true}, {"message", message}});
}

}  // namespace kelpo::httpapi
