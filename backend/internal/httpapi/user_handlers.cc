// User accounts managed by super administrators: list, read, create, change
// and delete, keeping at least one active super administrator and never
// deleting or demoting the configured one.
#include "backend/internal/httpapi/user_routes.h"

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/text.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/query.h"
#include "backend/internal/httpapi/request_errors.h"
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

void RegisterUserRoutes(RouteGroup& super_admin, RouteGroup& admin, UserRoutes deps) {
  auto h = std::make_shared<const UserHandlers>(std::move(deps));
  super_admin.Handle("GET", "", [h](Request& q, Response& s) { h->ListUsers(q, s); });
  super_admin.Handle("POST", "", [h](Request& q, Response& s) { h->CreateUser(q, s); });
  super_admin.Handle("GET", "/:id", [h](Request& q, Response& s) { h->GetUser(q, s); });
  super_admin.Handle("PUT", "/:id", [h](Request& q, Response& s) { h->UpdateUser(q, s); });
  super_admin.Handle("DELETE", "/:id", [h](Request& q, Response& s) { h->DeleteUser(q, s); });
  admin.Handle("GET", "/audit-logs", [h](Request& q, Response& s) { h->ListAuditLogs(q, s); });
}

void UserHandlers::WriteAudit(const Request& req, const repository::AuditLog& entry) const {
  d_.audit.Write(req.ctx, entry, "保存用户审计日志失败");
}

void UserHandlers::ListAuditLogs(Request& req, Response& res) const {
  if (d_.audit_log == nullptr) {
    return WriteError(d_.logger, req, res, 501, "审计日志查询接口尚未配置", core::Status::Error("审计日志读取服务未配置"));
  }
  auto list = d_.audit_log->ListAuditLogs(req.ctx, ListLimit(req.raw_query));
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询审计日志失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void UserHandlers::UsersNotConfigured(const Request& req, Response& res) const {
  WriteError(d_.logger, req, res, 501, "用户管理接口尚未配置", core::Status::Error("用户仓储未配置"));
}

bool UserHandlers::EnsureAnotherSuperAdmin(const Request& req, Response& res, const std::string& user_id) const {
  auto list = d_.users->ListUsers(req.ctx);
  if (!list.ok()) {
    WriteError(d_.logger, req, res, 400, "无法确认超级管理员数量", list.status());
    return false;
  }
  for (const auth::User& u : *list) {
    if (u.id != user_id && u.role == auth::kRoleSuperAdmin && u.status == auth::kStatusActive) return true;
  }
  WriteError(d_.logger, req, res, 400, "不能禁用最后一个超级管理员",
             core::Status::Error("没有其他启用的超级管理员", core::ErrorKind::kInvalidArgument));
  return false;
}

std::optional<auth::User> UserHandlers::ReadUser(const Request& req, Response& res, const std::string& id) const {
  auto u = d_.users->GetUserByID(req.ctx, id);
  if (u.ok()) return *u;
  if (repository::IsNotFound(u.status())) {
    WriteError(d_.logger, req, res, 404, "用户不存在", u.status());
  } else {
    WriteError(d_.logger, req, res, 500, "读取用户失败", u.status());
  }
  return std::nullopt;
}

void UserHandlers::ListUsers(Request& req, Response& res) const {
  if (d_.users == nullptr) return UsersNotConfigured(req, res);
  auto list = d_.users->ListUsers(req.ctx);
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询用户失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void UserHandlers::GetUser(Request& req, Response& res) const {
  if (d_.users == nullptr) return UsersNotConfigured(req, res);
  if (auto u = ReadUser(req, res, req.Param("id"))) WriteJSON(res, 200, *u);
}

void UserHandlers::CreateUser(Request& req, Response& res) const {
  if (d_.users == nullptr) return UsersNotConfigured(req, res);
  UserRequest body;
  if (auto s = BindUserRequest(req, &body); !s.ok()) return WriteError(d_.logger, req, res, 400, kInvalidUser, s);
  auto u = UserFromRequest(body, "", d_.env);
  if (!u.ok()) return WriteError(d_.logger, req, res, 400, kInvalidUser, u.status());
  if (auto s = d_.users->CreateUser(req.ctx, *u); !s.ok()) {
    return WriteError(d_.logger, req, res, UserErrorStatus(s), "创建用户失败", s);
  }
  // The stored form (normalised e-mail, timestamps) is what the caller sees.
  auto stored = d_.users->GetUserByID(req.ctx, u->id);
  WriteAudit(req, {"创建用户", "user", u->id, "success", "创建用户"});
  WriteJSON(res, 201, stored.ok() ? *stored : *u);
}

void UserHandlers::UpdateUser(Request& req, Response& res) const {
  if (d_.users == nullptr) return UsersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  const std::optional<auth::User> stored = ReadUser(req, res, id);
  if (!stored) return;
  UserRequest body;
  if (auto s = BindUserRequest(req, &body); !s.ok()) return WriteError(d_.logger, req, res, 400, kInvalidUser, s);
  auto u = UserFromRequest(body, stored->id, d_.env);
  if (!u.ok()) return WriteError(d_.logger, req, res, 400, kInvalidUser, u.status());
  if (u->password_hash.empty()) u->password_hash = stored->password_hash;
  if (u->role.empty()) u->role = stored->role;
  if (u->status.empty()) u->status = stored->status;
  u->created_at = stored->created_at;
  if (stored->role == auth::kRoleSuperAdmin) {
    const core::Status refused = core::Status::Error("超级管理员保护规则", core::ErrorKind::kInvalidArgument);
    if (u->role != auth::kRoleSuperAdmin) return WriteError(d_.logger, req, res, 400, "不能降低超级管理员权限", refused);
    if (u->status == auth::kStatusDisabled) {
      if (!EnsureAnotherSuperAdmin(req, res, stored->id)) return;
    }
  }
  if (auto s = d_.users->UpdateUser(req.ctx, *u); !s.ok()) {
    return WriteError(d_.logger, req, res, UserErrorStatus(s), "更新用户失败", s);
  }
  d_.sessions->InvalidateUserSessions(u->id);
  auto saved = d_.users->GetUserByID(req.ctx, u->id);
  WriteAudit(req, {"更新用户", "user", u->id, "success", "更新用户"});
  WriteJSON(res, 200, saved.ok() ? *saved : *u);
}

void UserHandlers::DeleteUser(Request& req, Response& res) const {
  if (d_.users == nullptr) return UsersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  if (const std::optional<AuthSession> own = d_.sessions->CurrentAuthSession(req, res); own && own->user_id == id) {
    return WriteError(d_.logger, req, res, 400, "不能删除当前登录用户",
                      core::Status::Error("不能删除当前登录用户", core::ErrorKind::kInvalidArgument));
  }
  const std::optional<auth::User> stored = ReadUser(req, res, id);
  if (!stored) return;
  if (stored->role == auth::kRoleSuperAdmin) {
    if (stored->id == auth::kPrimarySuperAdminID) {
      return WriteError(d_.logger, req, res, 400, "不能删除配置中的主超级管理员", auth::ErrSuperAdminProtected());
    }
    if (!EnsureAnotherSuperAdmin(req, res, stored->id)) return;
  }
  if (auto s = d_.users->DeleteUser(req.ctx, id); !s.ok()) {
    if (s.Contains(auth::ErrSuperAdminProtected())) return WriteError(d_.logger, req, res, 400, "超级管理员不能删除", s);
    if (repository::IsNotFound(s)) return WriteError(d_.logger, req, res, 404, "用户不存在", s);
    return WriteError(d_.logger, req, res, UserErrorStatus(s), "删除用户失败", s);
  }
  d_.sessions->InvalidateUserSessions(id);
  WriteAudit(req, {"删除用户", "user", id, "success", "删除用户"});
  res.status = 204;
}

}  // namespace kelpo::httpapi
