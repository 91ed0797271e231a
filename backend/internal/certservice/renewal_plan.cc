/*
 * Decides from stored data and a given time what each domain needs now and when to look again.
 * PlanRenewals filters the domains, calls Decide for each one left and folds their next instants
 * into one wake-up time. Decide and the two instant queries share TimingOf, so the planned time
 * shown elsewhere agrees with what a run does. Stored facts count only if Fresh ties them to the
 * current certificate; otherwise the plain policy thresholds apply. RetryAfterFailures computes
 * the back-off instant that Decide later honours as retry_at.
 */
#include "backend/internal/certservice/renewal_plan.h"

#include <algorithm>

namespace kelpo::certservice {
namespace {

using std::chrono::hours;

constexpr core::Duration kFirstBackoff = hours(1);
constexpr core::Duration kLongestBackoff = hours(24);
// Near expiry a failed renewal is not held back longer than this.
constexpr core::Duration kUrgentBackoff = hours(1);

// The stored facts describe the certificate the domain now has (expiry
// instants agree to the second; the database may keep no finer).
bool Fresh(const domain::Domain& d, const domain::RenewalState* state) {
  if (state == nullptr || !state->not_after || !d.expires_at) return false;
  // Checked in both directions, since either side may be the rounded one. A difference of exactly
  // one second already means another certificate.
  const core::Duration diff = *state->not_after - *d.expires_at;
  return diff < std::chrono::seconds(1) && diff > -std::chrono::seconds(1);
}

struct Timing {
  core::TimePoint due;
  core::TimePoint urgent_at;
};

// Thresholds before expiry; a short-lived certificate is due at half its
// lifetime and urgent at a quarter (or the urgent threshold, if shorter).
Timing TimingOf(const domain::Domain& d, const domain::RenewalState* fresh, const RenewalPolicy& policy) {
  // Callers must have checked that expires_at is set.
  const core::TimePoint expires = *d.expires_at;
  Timing t{expires - policy.renewal_threshold, expires - policy.urgent_threshold};
  if (fresh != nullptr && fresh->not_before && fresh->not_after) {
    const core::Duration lifetime = *fresh->not_after - *fresh->not_before;
    // A six-day certificate is due three days before expiry and, with a three-day urgent
    // threshold, urgent 36 hours before it. Exactly ten days is not short, and a zero or negative
    // lifetime falls back to the thresholds.
    if (lifetime > core::Duration::zero() && lifetime < kShortLifetime) {
      t.due = expires - lifetime / 2;
      t.urgent_at = expires - std::min(policy.urgent_threshold, lifetime / 4);
    }
  }
  // The CA's window can only bring the renewal forward, never postpone it, and it leaves urgent_at
  // alone.
  if (policy.ari_enabled && fresh != nullptr && fresh->renew_at) t.due = std::min(t.due, *fresh->renew_at);
  return t;
}

void Earliest(std::optional<core::TimePoint>& into, std::optional<core::TimePoint> t, core::TimePoint now) {
  // Instants already reached are acted on in this run; keeping them would make the scheduler wake
  // for the past.
  if (!t || *t <= now) return;
  if (!into || *t < *into) into = t;
}

}  // namespace

std::optional<core::TimePoint> PlannedRenewalAt(const domain::Domain& d, const domain::RenewalState* state,
                                                const RenewalPolicy& policy) {
  if (!d.expires_at) return std::nullopt;
  return TimingOf(d, Fresh(d, state) ? state : nullptr, policy).due;
}

std::optional<core::TimePoint> UrgentAt(const domain::Domain& d, const domain::RenewalState* state,
                                        const RenewalPolicy& policy) {
  if (!d.expires_at) return std::nullopt;
  return TimingOf(d, Fresh(d, state) ? state : nullptr, policy).urgent_at;
}

core::TimePoint RetryAfterFailures(int failures, core::TimePoint now, std::optional<core::TimePoint> urgent_at) {
  core::Duration wait = kFirstBackoff;
  // One failure waits 1 h, four wait 8 h, and six would give 32 h, cut to 24 h. Stopping at the
  // cap also keeps a large failure count from overflowing the duration.
  for (int i = 1; i < failures && wait < kLongestBackoff; ++i) wait *= 2;
  wait = std::min(wait, kLongestBackoff);
  if (urgent_at && *urgent_at <= now) return now + std::min(wait, kUrgentBackoff);
  core::TimePoint retry = now + wait;
  // After four failures with urgency three hours away, the retry comes in three hours instead of
  // eight. urgent_at lies ahead here, so the result does too.
  if (urgent_at) retry = std::min(retry, *urgent_at);
  return retry;
}

RenewalDecision Decide(const domain::Domain& d, const domain::RenewalState* state, const RenewalPolicy& policy,
                       core::TimePoint now) {
  RenewalDecision out;
  // A back-off counts only while it lies ahead, and it holds even when the stored facts belong to
  // an earlier certificate.
  const std::optional<core::TimePoint> retry_at =
      state != nullptr && state->retry_at && *state->retry_at > now ? state->retry_at : std::nullopt;
  if (!d.expires_at) {
    out.renew = !retry_at;
    out.backing_off = retry_at.has_value();
    out.next = retry_at;
    return out;
  }
  const domain::RenewalState* fresh = Fresh(d, state) ? state : nullptr;
  out.inspect = fresh == nullptr || (state != nullptr && state->recheck);
  out.near_expiry = *d.expires_at - now <= policy.near_expiry_threshold;
  const Timing t = TimingOf(d, fresh, policy);
  out.urgent = now >= t.urgent_at;
  out.renew = now >= t.due;
  // backing_off is set only for a domain that is due. Urgency does not lift the back-off;
  // RetryAfterFailures has already shortened it for that case.
  if (out.renew && retry_at) {
    out.renew = false;
    out.backing_off = true;
  }
  Earliest(out.next, t.due, now);
  Earliest(out.next, retry_at, now);
  // The window is asked for by certificate ID, so stale facts or a missing ID rule out a poll.
  // With no poll time stored, the first poll is due at once.
  if (policy.ari_enabled && fresh != nullptr && !fresh->certificate_id.empty()) {
    out.poll = !fresh->next_poll_at || *fresh->next_poll_at <= now;
    Earliest(out.next, fresh->next_poll_at, now);
  }
  return out;
}

RenewalPlan PlanRenewals(std::span<const domain::Domain> domains,
                         const std::unordered_map<std::string, domain::RenewalState>& states,
                         const RenewalPolicy& policy, core::TimePoint now) {
  RenewalPlan plan;
  plan.considered.reserve(domains.size());
  for (size_t i = 0; i < domains.size(); ++i) {
    const domain::Domain& d = domains[i];
    if (!d.auto_renew) continue;
    // Domains being issued add no wake-up time. Those without automatic renewal are passed over
    // before this and do not count as skipped.
    if (d.status == domain::kStatusIssuing) {
      ++plan.skipped;
      continue;
    }
    auto it = states.find(d.id);
    RenewalDecision decision = Decide(d, it == states.end() ? nullptr : &it->second, policy, now);
    Earliest(plan.wake_at, decision.next, now);
    // The index is kept because passed-over domains make positions in `considered` differ from
    // those in `domains`.
    plan.considered.push_back({i, decision});
  }
  return plan;
}

}  // namespace kelpo::certservice
