// Managed domains in the `domains` table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::repository {

class DomainRepository {
 public:
  virtual ~DomainRepository() = default;
  virtual core::Status Create(const core::Context& ctx, const domain::Domain& d) = 0;
  virtual core::Status Update(const core::Context& ctx, const domain::Domain& d) = 0;
  virtual core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) = 0;
  virtual core::Status Delete(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id,
                                              const std::string& status,
                                              std::optional<core::TimePoint> expires_at) = 0;
};

class SQLDomainRepository : public DomainRepository {
 public:
  explicit SQLDomainRepository(std::shared_ptr<database::Pool> db, core::Env* env = core::Env::Default())
      : db_(std::move(db)), env_(env) {}
  core::Status Create(const core::Context& ctx, const domain::Domain& d) override;
  core::Status Update(const core::Context& ctx, const domain::Domain& d) override;
  core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) override;
  core::Status Delete(const core::Context& ctx, const std::string& id) override;
  core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id, const std::string& status,
                                      std::optional<core::TimePoint> expires_at) override;
  // A domain left "issuing" by a run that ended mid-issue becomes "failed";
  // its expiry is kept (the previous certificate is still in place). Domains
  // under a live operation lease are left alone.
  // Returns how many were changed.
  core::Result<int64_t> RecoverInterruptedIssuing(const core::Context& ctx);

 private:
  std::shared_ptr<database::Pool> db_;
  core::Env* env_;
};

}  // namespace kelpo::repository
