// User accounts managed by super administrators, and the audit log.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/auth/user.h"
#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/authenticator.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::httpapi {

struct UserRoutes {
  repository::UserRepository* users = nullptr;     // absent: the user endpoints answer 501
  repository::AuditReader* audit_log = nullptr;    // absent: the audit log answers 501
  AuditWriter audit;
  Authenticator* sessions = nullptr;  // the caller's own session; a changed user's sessions end
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /users... within `super_admin`, /audit-logs within `admin`.
void RegisterUserRoutes(RouteGroup& super_admin, RouteGroup& admin, UserRoutes deps);

class UserHandlers {
 public:
  explicit UserHandlers(UserRoutes deps) : d_(std::move(deps)) {}

  void ListUsers(Request& req, Response& res) const;
  void GetUser(Request& req, Response& res) const;
  void CreateUser(Request& req, Response& res) const;
  void UpdateUser(Request& req, Response& res) const;
  void DeleteUser(Request& req, Response& res) const;
  void ListAuditLogs(Request& req, Response& res) const;

 private:
  // The stored user, or none after answering 404 or 500.
  std::optional<auth::User> ReadUser(const Request& req, Response& res, const std::string& id) const;
  // True when an active super administrator other than `user_id` exists;
  // otherwise answers 400 and returns false.
  bool EnsureAnotherSuperAdmin(const Request& req, Response& res, const std::string& user_id) const;
  void UsersNotConfigured(const Request& req, Response& res) const;
  void WriteAudit(const Request& req, const repository::AuditLog& entry) const;

  const UserRoutes d_;
};

}  // namespace kelpo::httpapi
