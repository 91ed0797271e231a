/*
 * Keeps one lease row per domain and lets conditional SQL statements decide who holds it. Take
 * claims the row by UPDATE, falls back to INSERT when nothing changed, and reads the row back to
 * learn the outcome. Renew and Release then match on the owner and generation that Take returned,
 * so callers must keep that lease and pass it on.
 */
#include "backend/internal/repository/lease_repository.h"

#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using core::Status;

Status NoPool() { return Status::Error("数据库连接不能为空"); }

Status Busy(const DomainLease& holder) {
  std::string who = "holder " + holder.owner;
  if (!holder.task_id.empty()) who += " task " + holder.task_id;
  return Status::Wrap(std::string(kDomainBusyMessage) + "：", Status::Error(who, core::ErrorKind::kBusy));
}

}  // namespace

// Does not check `db_` itself; Take has done so before calling. Errors from the query go back
// unwrapped because Take adds the prefix.
core::Result<DomainLease> SQLLeaseRepository::Read(const core::Context& ctx, const std::string& domain_id) {
  core::Result<database::Row> row = db_->QueryRow(
      ctx, "SELECT domain_id, owner, generation, expires_at, task_id FROM domain_operation_leases WHERE domain_id = ?",
      {domain_id});
  if (!row.ok()) return row.status();
  RowReader r(*row);
  DomainLease lease;
  lease.domain_id = r.Text();
  lease.owner = r.Text();
  lease.generation = r.Int();
  lease.expires_at = FromUnixMillis(r.Int());
  lease.task_id = r.Text();
  if (!r.status().ok()) return Status::Wrap("读取域名操作租约失败：", r.status());
  return lease;
}

core::Result<DomainLease> SQLLeaseRepository::Take(const core::Context& ctx, const std::string& domain_id,
                                                   const std::string& owner, const std::string& task_id,
                                                   core::TimePoint now, core::Duration ttl) {
  if (!db_) return NoPool();
  const int64_t until = UnixMillis(now + ttl);
  // A free or expired row changes hands in one conditional statement, so of
  // two takers at most one sees a changed row.
  core::Result<int64_t> moved = db_->Exec(
      ctx,
      "UPDATE domain_operation_leases SET owner = ?, generation = generation + 1, expires_at = ?, task_id = ? "
      "WHERE domain_id = ? AND expires_at <= ?",
      {owner, until, task_id, domain_id, UnixMillis(now)});
  if (!moved.ok()) return Status::Wrap("获取域名操作租约失败：", moved.status());
  // Zero changed rows means either that the domain has no row yet or that its lease is still live.
  // The INSERT settles which: it starts a new row at generation 1, while a uniqueness conflict
  // means a row already exists and is not treated as a failure here.
  if (*moved == 0) {
    core::Result<int64_t> inserted = db_->Exec(
        ctx,
        "INSERT INTO domain_operation_leases (domain_id, owner, generation, expires_at, task_id) "
        "VALUES (?, ?, 1, ?, ?)",
        {domain_id, owner, until, task_id});
    if (!inserted.ok() && !IsConflict(inserted.status())) {
      return Status::Wrap("获取域名操作租约失败：", inserted.status());
    }
  }
  core::Result<DomainLease> held = Read(ctx, domain_id);
  if (!held.ok()) return Status::Wrap("获取域名操作租约失败：", held.status());
  // The row read back is the only evidence of who won, which is why `owner` must be unique to one
  // hold. If two callers race to insert a first row, the loser finds the other owner here and gets
  // the busy error.
  if (held->owner != owner) return Busy(*held);
  return held;
}

// The generation must match as well as the owner: if an expired row at generation 4 is taken, it
// moves to 5 and a renewal still carrying 4 changes nothing. Take accepts `expires_at` <= now and
// this requires > now, so at the exact expiry instant a lease can be taken but not renewed.
Status SQLLeaseRepository::Renew(const core::Context& ctx, DomainLease* lease, core::TimePoint now,
                                 core::Duration ttl) {
  if (!db_) return NoPool();
  const int64_t until = UnixMillis(now + ttl);
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE domain_operation_leases SET expires_at = ? "
      "WHERE domain_id = ? AND owner = ? AND generation = ? AND expires_at > ?",
      {until, lease->domain_id, lease->owner, lease->generation, UnixMillis(now)});
  if (!r.ok()) return Status::Wrap("续期域名操作租约失败：", r.status());
  if (*r == 0) return Status::Error("域名操作租约已失效", core::ErrorKind::kConflict);
  // Set only after the UPDATE succeeded, and from the stored millisecond value, so the caller's
  // copy agrees with the row.
  lease->expires_at = FromUnixMillis(until);
  return Status::OK();
}

// An expiry of 0 makes the row satisfy Take's "expired" condition at once. The number of changed
// rows is not examined, so releasing a lease that has passed to another holder still returns OK.
Status SQLLeaseRepository::Release(const core::Context& ctx, const DomainLease& lease) {
  if (!db_) return NoPool();
  // The row stays with its generation, so generations never repeat.
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE domain_operation_leases SET expires_at = 0, task_id = '' "
      "WHERE domain_id = ? AND owner = ? AND generation = ?",
      {lease.domain_id, lease.owner, lease.generation});
  if (!r.ok()) return Status::Wrap("释放域名操作租约失败：", r.status());
  return Status::OK();
}

core::Result<int64_t> SQLLeaseRepository::ReleaseOwnedBy(const core::Context& ctx, const std::string& owner_prefix) {
  if (!db_) return NoPool();
  // An empty prefix would turn the pattern into a bare "%", which matches every owner and would
  // free all leases.
  if (owner_prefix.empty()) return Status::Error("租约持有者前缀不能为空", core::ErrorKind::kInvalidArgument);
  // Rows already at 0 are skipped, so the returned count covers only leases that had not been
  // released.
  core::Result<int64_t> r = db_->Exec(
      ctx, "UPDATE domain_operation_leases SET expires_at = 0, task_id = '' WHERE expires_at > 0 AND owner LIKE ?",
      {owner_prefix + "%"});
  if (!r.ok()) return Status::Wrap("释放上次运行的域名操作租约失败：", r.status());
  return *r;
}

}  // namespace kelpo::repository
