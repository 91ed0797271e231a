// One certificate operation per domain at a time (issue, import, restore,
// redeploy, renewal), held as a lease in the database so that it also holds
// between processes sharing one database. While an operation runs, a
// heartbeat renews its lease; an operation whose lease was lost (its process
// stalled past the expiry and another one took over) has its context
// cancelled. A crashed holder's lease simply expires.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::app {

struct LeaseTiming {
  core::Duration ttl = std::chrono::minutes(2);
  core::Duration renew_every = std::chrono::seconds(30);
};

class DomainOperations {
 public:
  // `installation` prefixes every owner this process writes; see
  // SQLLeaseRepository::ReleaseOwnedBy. `env` gives the clock, the owner
  // identifiers and the heartbeat's pauses.
  DomainOperations(repository::LeaseStore* leases, std::string installation, core::Env* env,
                   logging::Logger* logger = nullptr, LeaseTiming timing = {});

  // The domain's operation, held until destroyed; released even when the
  // caller's context was cancelled.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // The caller's context, also cancelled when the lease is lost.
    const core::Context& ctx() const { return op_.first; }

   private:
    friend class DomainOperations;
    Hold(const DomainOperations* owner, repository::DomainLease lease, const core::Context& parent);
    void Heartbeat();

    const DomainOperations* const owner_;
    repository::DomainLease lease_;
    // The operation's context and its cancel; the heartbeat's.
    const std::pair<core::Context, core::Context::CancelFn> op_;
    const std::pair<core::Context, core::Context::CancelFn> heartbeat_ctx_;
    std::thread heartbeat_;
  };

  // Refused with an error of kind kBusy (message kDomainBusyMessage) while
  // another operation holds the domain.
  core::Result<std::unique_ptr<Hold>> Begin(const core::Context& ctx, const std::string& domain_id) const;

 private:
  repository::LeaseStore* const leases_;
  const std::string installation_;
  core::Env* const env_;
  logging::Logger* const logger_;
  const LeaseTiming timing_;
};

// The lease owner prefix of the installation whose configuration lives in
// `config_dir`: stable across restarts, different for every installation
// sharing one database.
std::string InstallationID(const std::string& config_dir);

}  // namespace kelpo::app
