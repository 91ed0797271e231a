/*
 * Keeps user accounts in the users table. Incoming users are normalized and validated before they
 * are written, and rows are normalized again when read, so both directions give callers the same
 * form. The driver name, fixed at construction, affects one thing here: how an empty email is
 * stored. One account is special: EnsureSuperAdmin creates or refreshes it, and DeleteUser refuses
 * to remove its fixed id.
 */
#include "backend/internal/repository/user_repository.h"

#include "backend/internal/auth/account.h"
#include "backend/internal/core/text.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

// ScanUser depends on this column order, and the closing space separates the clause that each
// query adds.
constexpr char kColumns[] =
    "SELECT id, username, email, password_hash, role, status, created_at, updated_at FROM users ";

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }

// Reads by position and checks for errors once at the end, before the user is normalized and
// handed out.
core::Result<auth::User> ScanUser(const database::Row& row) {
  RowReader r(row);
  auth::User u;
  u.id = r.Text();
  u.username = r.Text();
  u.email = r.Text();  // NULL reads as ""
  u.password_hash = r.Text();
  u.role = r.Text();
  u.status = r.Text();
  u.created_at = r.Time();
  u.updated_at = r.Time();
  if (!r.status().ok()) return core::Status::Wrap("读取用户失败：", r.status());
  return auth::NormalizeUser(std::move(u));
}

}  // namespace

// The driver name is trimmed and lowercased so that " MySQL " compares equal to a lowercase
// constant; a blank name falls back to SQLite.
SQLUserRepository::SQLUserRepository(std::shared_ptr<database::Pool> db, const std::string& driver, core::Env* env)
    : db_(std::move(db)), driver_(core::ToLower(core::TrimSpace(driver))), env_(env) {
  if (driver_.empty()) driver_ = database::kDriverSQLite;
}

// An empty email becomes NULL on MySQL and stays "" on other drivers. Each write of the email
// column must go through here, or the two forms would mix in one table.
database::Value SQLUserRepository::EmailValue(const std::string& email) const {
  if (email.empty() && driver_ == database::kDriverMySQL) return database::Null();
  return email;
}

// Role and status are forced whatever the caller passes, so a disabled or demoted account is
// restored by this call.
core::Status SQLUserRepository::EnsureSuperAdmin(const core::Context& ctx, const auth::User& in) {
  if (!db_) return NoPool();
  auth::User u = in;
  u.role = auth::kRoleSuperAdmin;
  u.status = auth::kStatusActive;
  u = auth::NormalizeUser(std::move(u));
  // Filled in before validation, so that the check sees the final record. DeleteUser protects this
  // same id.
  if (u.id.empty()) u.id = auth::kPrimarySuperAdminID;
  KELPO_RETURN_IF_ERROR(auth::ValidateUser(u));
  if (core::Status s = Upsert(ctx, u); !s.ok()) return core::Status::Wrap("同步超级管理员失败：", s);
  return core::Status::OK();
}

// Tries the UPDATE first and inserts only if no row matched, so an existing account keeps its
// created_at. Errors return bare because EnsureSuperAdmin adds the prefix.
core::Status SQLUserRepository::Upsert(const core::Context& ctx, const auth::User& u) {
  const core::TimePoint now = env_->Now();
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE users SET username = ?, email = ?, password_hash = ?, role = ?, status = ?, updated_at = ? "
      "WHERE id = ?",
      {u.username, EmailValue(u.email), u.password_hash, u.role, u.status, now, u.id});
  if (!r.ok()) return r.status();
  if (*r > 0) return core::Status::OK();
  // Used on the insert path alone; an unset creation time becomes the same instant as updated_at.
  const core::TimePoint created = u.created_at != core::TimePoint{} ? u.created_at : now;
  return db_->Exec(ctx,
                   "INSERT INTO users (id, username, email, password_hash, role, status, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {u.id, u.username, EmailValue(u.email), u.password_hash, u.role, u.status, created, now})
      .status();
}

// Accepts a username or an email in one argument. SQL lowercases just the columns, so a match
// relies on NormalizeIdentifier returning lowercase text.
core::Result<auth::User> SQLUserRepository::FindByIdentifier(const core::Context& ctx, const std::string& identifier) {
  if (!db_) return NoPool();
  core::Result<std::string> id = auth::NormalizeIdentifier(identifier);
  if (!id.ok()) return id.status();
  // The same value is bound twice, once for each column. Rows without an email can match by
  // username only.
  core::Result<database::Row> row = db_->QueryRow(
      ctx, std::string(kColumns) + "WHERE LOWER(username) = ? OR (email IS NOT NULL AND LOWER(email) = ?) LIMIT 1",
      {*id, *id});
  if (!row.ok()) return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取用户失败：", row.status());
  return ScanUser(*row);
}

// The id as last sort key keeps the order fixed for equal names. A single unreadable row fails the
// whole list.
core::Result<std::vector<auth::User>> SQLUserRepository::ListUsers(const core::Context& ctx) {
  if (!db_) return NoPool();
  core::Result<database::Rows> rows = db_->Query(ctx, std::string(kColumns) + "ORDER BY role, username, id");
  if (!rows.ok()) return core::Status::Wrap("查询用户失败：", rows.status());
  std::vector<auth::User> out;
  for (const database::Row& row : *rows) {
    core::Result<auth::User> u = ScanUser(row);
    if (!u.ok()) return u.status();
    out.push_back(std::move(*u));
  }
  return out;
}

// "No rows" passes through unwrapped, so callers can tell an unknown id from a database failure.
core::Result<auth::User> SQLUserRepository::GetUserByID(const core::Context& ctx, const std::string& raw) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw);
  if (id.empty()) return core::Status::Error("用户 ID 不能为空", core::ErrorKind::kInvalidArgument);
  core::Result<database::Row> row = db_->QueryRow(ctx, std::string(kColumns) + "WHERE id = ?", {id});
  if (!row.ok()) return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取用户失败：", row.status());
  return ScanUser(*row);
}

// Unlike EnsureSuperAdmin, this supplies no default id, role or status; what normalization leaves
// must pass validation.
core::Status SQLUserRepository::CreateUser(const core::Context& ctx, const auth::User& in) {
  if (!db_) return NoPool();
  const auth::User u = auth::NormalizeUser(in);
  KELPO_RETURN_IF_ERROR(auth::ValidateUser(u));
  const core::TimePoint created = u.created_at != core::TimePoint{} ? u.created_at : env_->Now();
  // Without an explicit value, updated_at equals created_at, marking the account as never
  // modified.
  const core::TimePoint updated = u.updated_at != core::TimePoint{} ? u.updated_at : created;
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "INSERT INTO users (id, username, email, password_hash, role, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {u.id, u.username, EmailValue(u.email), u.password_hash, u.role, u.status, created, updated});
  if (!r.ok()) return core::Status::Wrap("保存用户失败：", r.status());
  return core::Status::OK();
}

// Writes the full record, password hash included, so callers should load the user, change it and
// pass it back whole. Only created_at is ignored, and updated_at comes from the clock.
core::Status SQLUserRepository::UpdateUser(const core::Context& ctx, const auth::User& in) {
  if (!db_) return NoPool();
  const auth::User u = auth::NormalizeUser(in);
  KELPO_RETURN_IF_ERROR(auth::ValidateUser(u));
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE users SET username = ?, email = ?, password_hash = ?, role = ?, status = ?, updated_at = ? WHERE id = ?",
      {u.username, EmailValue(u.email), u.password_hash, u.role, u.status, env_->Now(), u.id});
  if (!r.ok()) return core::Status::Wrap("更新用户失败：", r.status());
  // No matching id is reported as "no rows"; this never creates an account.
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

core::Status SQLUserRepository::DeleteUser(const core::Context& ctx, const std::string& raw) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw);
  if (id.empty()) return core::Status::Error("用户 ID 不能为空", core::ErrorKind::kInvalidArgument);
  // Compared after trimming, so the protected id is recognized even with spaces around it, and the
  // refusal comes before any SQL runs.
  if (id == auth::kPrimarySuperAdminID) return auth::ErrSuperAdminProtected();
  core::Result<int64_t> r = db_->Exec(ctx, "DELETE FROM users WHERE id = ?", {id});
  if (!r.ok()) return core::Status::Wrap("删除用户失败：", r.status());
  // Deleting an id a second time therefore gives "no rows", not success.
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

}  // namespace kelpo::repository
