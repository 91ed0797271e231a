// Managed domains in the `domains` table.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/domain/renewal_candidates.h"
#include "backend/internal/repository/domain_list_query.h"

namespace kelpo::repository {

// A domain to create together with the servers it is linked to.
struct NewLinkedDomain {
  domain::Domain domain;
  std::vector<std::string> server_ids;
};

class DomainRepository {
 public:
  virtual ~DomainRepository() = default;
  virtual core::Status Create(const core::Context& ctx, const domain::Domain& d) = 0;
  virtual core::Status Update(const core::Context& ctx, const domain::Domain& d) = 0;
  // Every domain with its server links in one transaction: all or none (a
  // taken name: a conflict, as Create gives it).
  virtual core::Status CreateAll(const core::Context& ctx, const std::vector<NewLinkedDomain>& domains) = 0;
  virtual core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) = 0;
  // One page of the filtered, ordered list.
  virtual core::Result<DomainPage> ListPage(const core::Context& ctx, const DomainListQuery& query) = 0;
  // The names of the servers linked to each of `domain_ids` (by name, then
  // ID), in one query; a domain without links is absent from the answer.
  virtual core::Result<std::map<std::string, std::vector<std::string>>> ListLinkedServerNames(
      const core::Context& ctx, const std::vector<std::string>& domain_ids) = 0;
  // The domains a renewal run reads, all with auto-renew on: an expiry at
  // or before `expiring_by`, or none yet; or a renewal state that asks for
  // a look (a chosen renewal instant, a window poll or the end of a
  // back-off at or before `now`, or a certificate changed since it was
  // read). Every term and the two "next" instants are index ranges.
  virtual core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context& ctx,
                                                                        const domain::RenewalCandidateQuery& q) = 0;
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
  core::Status CreateAll(const core::Context& ctx, const std::vector<NewLinkedDomain>& domains) override;
  core::Status Update(const core::Context& ctx, const domain::Domain& d) override;
  core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) override;
  core::Result<DomainPage> ListPage(const core::Context& ctx, const DomainListQuery& query) override;
  core::Result<std::map<std::string, std::vector<std::string>>> ListLinkedServerNames(
      const core::Context& ctx, const std::vector<std::string>& domain_ids) override;
  core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context& ctx,
                                                                const domain::RenewalCandidateQuery& q) override;
  core::Status Delete(const core::Context& ctx, const std::string& id) override;
  // Also marks the domain's renewal state for a fresh look at its certificate.
  core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id, const std::string& status,
                                      std::optional<core::TimePoint> expires_at) override;
  // A domain left "issuing" by a run that ended mid-issue becomes "failed";
  // its expiry is kept (the previous certificate is still in place). Domains
  // under a live operation lease are left alone.
  // Returns how many were changed.
  core::Result<int64_t> RecoverInterruptedIssuing(const core::Context& ctx);

 private:
  core::Result<std::vector<domain::Domain>> ScanAll(const database::Rows& rows) const;

  std::shared_ptr<database::Pool> db_;
  core::Env* env_;
};

}  // namespace kelpo::repository
