// Per-domain operation leases in `domain_operation_leases`: at most one live
// holder per domain across every process sharing the database. A holder that
// stops renewing loses the lease when it expires; every take raises the
// row's generation, so a holder that lost its lease can no longer renew or
// release it (fencing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/database/pool.h"

namespace kelpo::repository {

struct DomainLease {
  std::string domain_id;
  std::string owner;
  int64_t generation = 0;
  core::TimePoint expires_at;
  std::string task_id;  // the holder's task, when it runs as one
  bool operator==(const DomainLease&) const = default;
};

// The text every refused take carries (kind kBusy).
inline constexpr char kDomainBusyMessage[] = "域名正在执行其他证书操作，请稍后再试";
// The context key under which a running task's identifier travels, so that
// a lease can name the task holding a domain.
inline constexpr char kTaskIDKey[] = "kelpo.task_id";

class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  // Takes the lease until `now` + `ttl` when it is free or expired; `owner`
  // names this one hold (never reused while it may be live). A live
  // holder: an error of kind kBusy naming its task in the cause.
  virtual core::Result<DomainLease> Take(const core::Context& ctx, const std::string& domain_id,
                                         const std::string& owner, const std::string& task_id, core::TimePoint now,
                                         core::Duration ttl) = 0;
  // Extends a held lease to `now` + `ttl`. Lost (expired and taken, or
  // released): an error of kind kConflict.
  virtual core::Status Renew(const core::Context& ctx, DomainLease* lease, core::TimePoint now,
                             core::Duration ttl) = 0;
  // Frees a held lease; a lease already lost is left to its new holder.
  virtual core::Status Release(const core::Context& ctx, const DomainLease& lease) = 0;
};

class SQLLeaseRepository : public LeaseStore {
 public:
  explicit SQLLeaseRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}
  core::Result<DomainLease> Take(const core::Context& ctx, const std::string& domain_id, const std::string& owner,
                                 const std::string& task_id, core::TimePoint now, core::Duration ttl) override;
  core::Status Renew(const core::Context& ctx, DomainLease* lease, core::TimePoint now, core::Duration ttl) override;
  core::Status Release(const core::Context& ctx, const DomainLease& lease) override;
  // Frees every lease whose owner begins with `owner_prefix`: the leases of
  // an earlier run of this installation, which cannot be alive any more
  // while the new run holds the installation's instance lock.
  core::Result<int64_t> ReleaseOwnedBy(const core::Context& ctx, const std::string& owner_prefix);

 private:
  core::Result<DomainLease> Read(const core::Context& ctx, const std::string& domain_id);
  std::shared_ptr<database::Pool> db_;
};

}  // namespace kelpo::repository
