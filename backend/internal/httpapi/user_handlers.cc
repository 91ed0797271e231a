// User accounts managed by super administrators: list, read, create, change
// and delete, keeping at least one active super administrator and never
// deleting or demoting the configured one.
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/passwordpolicy/policy.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

constexpr int64_t kUserBodyLimit = 65536;
constexpr char kInvalidUser[] = "用户参数无效";

// Fields start out empty and stay so when the body leaves them out, so later code treats an absent
// field and an empty string alike.
struct UserRequest {
  std::string username, email, password, role, status;
};

// Binding is strict: a body with a member not named here, such as "extra", or with a number where
// text is expected fails, and the caller answers 400.
core::Status BindUserRequest(const Request& req, UserRequest* out) {
  return BindObject(&req, kUserBodyLimit, [out](core::StrictObject& o) {
    o.Text("username", &out->username)
        .Text("email", &out->email)
        .Text("password", &out->password)
        .Text("role", &out->role)
        .Text("status", &out->status);
  });
}

std::string Lowered(const std::string& s) { return core::ToLower(core::TrimSpace(s)); }

// The user a request describes; `id` empty means a new user. Role and status
// stay empty on update when not given, so the caller can keep the stored ones.
core::Result<auth::User> UserFromRequest(const UserRequest& r, const std::string& id, core::Env* env) {
  // Creating is stricter than updating: a new user needs a password and gets a default role and
  // status, while an update may leave all three blank.
  const bool create = id.empty();
  auth::User u;
  u.username = Lowered(r.username);
  if (u.username.empty()) return core::Status::Error("用户名不能为空", core::ErrorKind::kInvalidArgument);
  if (create && r.password.empty()) return core::Status::Error("密码不能为空", core::ErrorKind::kInvalidArgument);
  u.email = r.email;
  u.role = Lowered(r.role);
  u.status = Lowered(r.status);
  if (create && u.role.empty()) u.role = auth::kRoleUser;
  if (create && u.status.empty()) u.status = auth::kStatusActive;
  if (!r.password.empty()) {
    // The policy check takes the normalised username, so it has to follow the lowering above. When
    // no password is given, password_hash stays empty, which UpdateUser reads as "keep the stored
    // one".
    if (auto s = passwordpolicy::ValidateAccountPassword(r.password, u.username); !s.ok()) return s;
    auto hash = auth::HashPassword(r.password, env);
    if (!hash.ok()) return core::Status::Wrap("生成密码摘要失败：", hash.status());
    u.password_hash = *hash;
  }
  u.id = create ? domain::NewID(env) : id;
  return u;
}

// Status for a repository failure on create, change or delete: by the kind
// of error, never by its wording (which the rules are free to change).
int UserErrorStatus(const core::Status& s) {
  // A username that is already taken gives 409, and a value the repository rejects as an invalid
  // argument, such as the role "boss", gives 400. An error of no known kind is treated as a server
  // failure.
  if (repository::IsConflict(s)) return 409;
  if (repository::IsNotFound(s)) return 404;
  if (s.Has(core::ErrorKind::kInvalidArgument)) return 400;
  return 500;
}

}  // namespace

void Server::UsersNotConfigured(const Request& req, Response& res) const {
  WriteError(req, res, 501, "用户管理接口尚未配置", core::Status::Error("用户仓储未配置"));
}

// Returns true when some active super administrator other than `user_id` exists. On false the
// error response has already been written, so the caller must simply return. A failed listing also
// counts as a refusal, because the rule can't be confirmed.
bool Server::EnsureAnotherSuperAdmin(const Request& req, Response& res, const std::string& user_id) const {
  auto list = users_->ListUsers(req.ctx);
  if (!list.ok()) {
    WriteError(req, res, 400, "无法确认超级管理员数量", list.status());
    return false;
  }
  for (const auth::User& u : *list) {
    if (u.id != user_id && u.role == auth::kRoleSuperAdmin && u.status == auth::kStatusActive) return true;
  }
  WriteError(req, res, 400, "不能禁用最后一个超级管理员",
             core::Status::Error("没有其他启用的超级管理员", core::ErrorKind::kInvalidArgument));
  return false;
}

// An empty result means the 404 or 500 response has already been written; callers return without
// writing another.
std::optional<auth::User> Server::ReadUser(const Request& req, Response& res, const std::string& id) const {
  auto u = users_->GetUserByID(req.ctx, id);
  if (u.ok()) return *u;
  if (repository::IsNotFound(u.status())) {
    WriteError(req, res, 404, "用户不存在", u.status());
  } else {
    WriteError(req, res, 500, "读取用户失败", u.status());
  }
  return std::nullopt;
}

void Server::ListUsers(Request& req, Response& res) {
  if (users_ == nullptr) return UsersNotConfigured(req, res);
  auto list = users_->ListUsers(req.ctx);
  if (!list.ok()) return WriteError(req, res, 500, "查询用户失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void Server::GetUser(Request& req, Response& res) {
  if (users_ == nullptr) return UsersNotConfigured(req, res);
  if (auto u = ReadUser(req, res, req.Param("id"))) WriteJSON(res, 200, *u);
}

void Server::CreateUser(Request& req, Response& res) {
  if (users_ == nullptr) return UsersNotConfigured(req, res);
  UserRequest body;
  if (auto s = BindUserRequest(req, &body); !s.ok()) return WriteError(req, res, 400, kInvalidUser, s);
  auto u = UserFromRequest(body, "", env_);
  if (!u.ok()) return WriteError(req, res, 400, kInvalidUser, u.status());
  if (auto s = users_->CreateUser(req.ctx, *u); !s.ok()) {
    return WriteError(req, res, UserErrorStatus(s), "创建用户失败", s);
  }
  // The stored form (normalised e-mail, timestamps) is what the caller sees.
  auto stored = users_->GetUserByID(req.ctx, u->id);
  WriteAudit(req, {"创建用户", "user", u->id, "success", "创建用户"}, "保存用户审计日志失败");
  // The user has been created by now, so a failed re-read doesn't turn the answer into an error;
  // the record built from the request is returned instead.
  WriteJSON(res, 201, stored.ok() ? *stored : *u);
}

void Server::UpdateUser(Request& req, Response& res) {
  if (users_ == nullptr) return UsersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  // The stored user is read before the body is parsed, so an unknown ID gives 404 even when the
  // body is invalid too. It also supplies the values for fields left blank.
  const std::optional<auth::User> stored = ReadUser(req, res, id);
  if (!stored) return;
  UserRequest body;
  if (auto s = BindUserRequest(req, &body); !s.ok()) return WriteError(req, res, 400, kInvalidUser, s);
  auto u = UserFromRequest(body, stored->id, env_);
  if (!u.ok()) return WriteError(req, res, 400, kInvalidUser, u.status());
  // Blanks are filled in before the super administrator checks below, which compare the resulting
  // role and status. Without this, leaving out the role would look like a demotion.
  if (u->password_hash.empty()) u->password_hash = stored->password_hash;
  if (u->role.empty()) u->role = stored->role;
  if (u->status.empty()) u->status = stored->status;
  u->created_at = stored->created_at;
  // The guard looks at the stored role, not the requested one. Demotion is refused outright, while
  // disabling is allowed as long as another active super administrator remains.
  if (stored->role == auth::kRoleSuperAdmin) {
    const core::Status refused = core::Status::Error("超级管理员保护规则", core::ErrorKind::kInvalidArgument);
    if (u->role != auth::kRoleSuperAdmin) return WriteError(req, res, 400, "不能降低超级管理员权限", refused);
    if (u->status == auth::kStatusDisabled) {
      if (!EnsureAnotherSuperAdmin(req, res, stored->id)) return;
    }
  }
  if (auto s = users_->UpdateUser(req.ctx, *u); !s.ok()) {
    return WriteError(req, res, UserErrorStatus(s), "更新用户失败", s);
  }
  // Sessions are ended only after the write has succeeded, so a refused or failed update leaves
  // the user signed in. This happens on every successful update, whichever fields changed.
  InvalidateUserSessions(u->id);
  auto saved = users_->GetUserByID(req.ctx, u->id);
  WriteAudit(req, {"更新用户", "user", u->id, "success", "更新用户"}, "保存用户审计日志失败");
  WriteJSON(res, 200, saved.ok() ? *saved : *u);
}

void Server::DeleteUser(Request& req, Response& res) {
  if (users_ == nullptr) return UsersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  // This check comes before the user is read and before the role rules, so a super administrator
  // deleting their own account gets this message even when others remain. With no current session
  // the comparison is skipped.
  if (const std::optional<AuthSession> own = CurrentAuthSession(req, res); own && own->user_id == id) {
    return WriteError(req, res, 400, "不能删除当前登录用户",
                      core::Status::Error("不能删除当前登录用户", core::ErrorKind::kInvalidArgument));
  }
  const std::optional<auth::User> stored = ReadUser(req, res, id);
  if (!stored) return;
  if (stored->role == auth::kRoleSuperAdmin) {
    // The configured super administrator is refused by ID first, since the number of other active
    // ones makes no difference here.
    if (stored->id == auth::kPrimarySuperAdminID) {
      return WriteError(req, res, 400, "不能删除配置中的主超级管理员", auth::ErrSuperAdminProtected());
    }
    if (!EnsureAnotherSuperAdmin(req, res, stored->id)) return;
  }
  if (auto s = users_->DeleteUser(req.ctx, id); !s.ok()) {
    // The repository can refuse a protected account as well. That case is tested before the
    // general mapping so that it gets its own message.
    if (s.Contains(auth::ErrSuperAdminProtected())) return WriteError(req, res, 400, "超级管理员不能删除", s);
    if (repository::IsNotFound(s)) return WriteError(req, res, 404, "用户不存在", s);
    return WriteError(req, res, UserErrorStatus(s), "删除用户失败", s);
  }
  InvalidateUserSessions(id);
  WriteAudit(req, {"删除用户", "user", id, "success", "删除用户"}, "保存用户审计日志失败");
  res.status = 204;
}

}  // namespace kelpo::httpapi
