// Per-domain renewal state in `domain_renewal_states` (one row a domain,
// replaced whole; removed with the domain).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/domain/renewal_state.h"

namespace kelpo::repository {

// What the domain view and /metrics read.
class RenewalStateReader {
 public:
  virtual ~RenewalStateReader() = default;
  // Every stored state, in domain-ID order.
  virtual core::Result<std::vector<domain::RenewalState>> List(const core::Context& ctx) = 0;
  // One domain's state (for its view); the database's "no rows" when none is kept.
  virtual core::Result<domain::RenewalState> Get(const core::Context& ctx, const std::string& domain_id) = 0;
};

class SQLRenewalStateRepository : public RenewalStateReader {
 public:
  explicit SQLRenewalStateRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}
  core::Result<std::vector<domain::RenewalState>> List(const core::Context& ctx) override;
  core::Result<domain::RenewalState> Get(const core::Context& ctx, const std::string& domain_id) override;
  // The stored states of those of `domain_ids` that have one.
  core::Result<std::vector<domain::RenewalState>> ListFor(const core::Context& ctx,
                                                          const std::vector<std::string>& domain_ids);
  // Inserts or replaces the domain's row; `recheck` is cleared.
  core::Status Put(const core::Context& ctx, const domain::RenewalState& state);

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace kelpo::repository
