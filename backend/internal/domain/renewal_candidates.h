// What a renewal run reads: the domains that need it now, how many there
// are in all, and when the others can next need a run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::domain {

struct RenewalCandidateQuery {
  core::TimePoint expiring_by;  // an expiry at or before this: due or near expiry
  core::TimePoint now;          // a stored state's instant at or before this: due now
};

struct RenewalCandidates {
  std::vector<Domain> domains;  // automatic renewal on; ordered by name
  int64_t total = 0;            // every domain, automatic renewal or not
  // For the domains not listed: the earliest stored instant after `now` (a
  // chosen renewal instant, a window poll, the end of a back-off) and the
  // earliest expiry after `expiring_by` of an automatically renewed one.
  std::optional<core::TimePoint> next_state_instant;
  std::optional<core::TimePoint> next_expiry;
};

}  // namespace kelpo::domain
