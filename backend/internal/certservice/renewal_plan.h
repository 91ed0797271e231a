// When each domain needs its certificate renewed, its renewal window polled
// or its certificate looked at again, and when the scheduler must wake next:
// pure functions of the domains, their stored renewal state, the policy and
// the time, so a run over many domains plans without any I/O.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/internal/certservice/renewal.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/domain/renewal_state.h"

namespace kelpo::certservice {

// Below this lifetime a certificate is renewed when half of it is left.
inline constexpr core::Duration kShortLifetime = std::chrono::hours(24 * 10);

struct RenewalDecision {
  bool inspect = false;      // the stored facts are not this certificate's
  bool poll = false;         // the CA's window is due to be asked for
  bool renew = false;
  bool urgent = false;       // retried within the run
  bool near_expiry = false;
  bool backing_off = false;  // due, but held back after failures
  // The next future instant this domain needs attention (renewal due, poll,
  // end of a back-off); none when nothing lies ahead.
  std::optional<core::TimePoint> next;
};

// `state` is null when none is stored. A domain never issued is renewed
// (unless backing off) and is never urgent.
RenewalDecision Decide(const domain::Domain& d, const domain::RenewalState* state, const RenewalPolicy& policy,
                       core::TimePoint now);

struct PlannedDomain {
  size_t index;  // into the planned domain list
  RenewalDecision decision;
};

struct RenewalPlan {
  std::vector<PlannedDomain> considered;  // automatic renewal, not "issuing"
  int skipped = 0;                        // "issuing": another operation is on it
  std::optional<core::TimePoint> wake_at;
};

RenewalPlan PlanRenewals(std::span<const domain::Domain> domains,
                         const std::unordered_map<std::string, domain::RenewalState>& states,
                         const RenewalPolicy& policy, core::TimePoint now);

// The back-off after `failures` consecutive failed renewals (1 h doubling
// up to 24 h), ending no later than the instant the certificate turns
// urgent while that lies ahead.
core::TimePoint RetryAfterFailures(int failures, core::TimePoint now, std::optional<core::TimePoint> urgent_at);

// The instant the domain's certificate is planned to be renewed: the chosen
// instant in the CA's window when that comes first, else when the threshold
// (half the lifetime of a short-lived certificate) is reached; none without
// an expiry. A back-off after failures is not included.
std::optional<core::TimePoint> PlannedRenewalAt(const domain::Domain& d, const domain::RenewalState* state,
                                                const RenewalPolicy& policy);

// The instant a certificate turns urgent under the policy (lifetime-aware).
std::optional<core::TimePoint> UrgentAt(const domain::Domain& d, const domain::RenewalState* state,
                                        const RenewalPolicy& policy);

}  // namespace kelpo::certservice
