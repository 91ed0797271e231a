// Database users, including the synchronised copy of the configured super administrator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/auth/user.h"
#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"

namespace kelpo::repository {

// Storage interface for users, so that callers can depend on it without knowing about SQL or the
// pool. Lookups return a Result holding either the data or an error status; changes return just a
// Status. Each call takes the caller's context first.
class UserRepository {
 public:
  // Virtual so that deleting an implementation through a UserRepository pointer also runs its own
  // destructor and releases its pool reference.
  virtual ~UserRepository() = default;
  virtual core::Status EnsureSuperAdmin(const core::Context& ctx, const auth::User& u) = 0;
  virtual core::Result<auth::User> FindByIdentifier(const core::Context& ctx, const std::string& identifier) = 0;
  virtual core::Result<std::vector<auth::User>> ListUsers(const core::Context& ctx) = 0;
  virtual core::Result<auth::User> GetUserByID(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Status CreateUser(const core::Context& ctx, const auth::User& u) = 0;
  virtual core::Status UpdateUser(const core::Context& ctx, const auth::User& u) = 0;
  virtual core::Status DeleteUser(const core::Context& ctx, const std::string& id) = 0;
};

class SQLUserRepository : public UserRepository {
 public:
  // `driver` decides how an empty e-mail is stored: NULL for MySQL, '' for SQLite.
  SQLUserRepository(std::shared_ptr<database::Pool> db, const std::string& driver,
                    core::Env* env = core::Env::Default());
  core::Status EnsureSuperAdmin(const core::Context& ctx, const auth::User& u) override;
  core::Result<auth::User> FindByIdentifier(const core::Context& ctx, const std::string& identifier) override;
  core::Result<std::vector<auth::User>> ListUsers(const core::Context& ctx) override;
  core::Result<auth::User> GetUserByID(const core::Context& ctx, const std::string& id) override;
  core::Status CreateUser(const core::Context& ctx, const auth::User& u) override;
  core::Status UpdateUser(const core::Context& ctx, const auth::User& u) override;
  core::Status DeleteUser(const core::Context& ctx, const std::string& id) override;

 private:
  // Returns a database::Value rather than a string because an empty e-mail may have to be bound as
  // NULL, which a string cannot express.
  database::Value EmailValue(const std::string& email) const;
  core::Status Upsert(const core::Context& ctx, const auth::User& u);
  // Shared ownership keeps the pool alive for at least as long as this repository.
  std::shared_ptr<database::Pool> db_;
  std::string driver_;
  // Plain pointer that this class does not own; the Env must outlive the repository.
  core::Env* env_;
};

}  // namespace kelpo::repository
