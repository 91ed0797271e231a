// What the renewal scheduler keeps per domain between runs: the facts of the
// certificate it last looked at, the CA's renewal window (RFC 9773) with the
// instant chosen inside it, and the back-off of failed renewals.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/core/env.h"

namespace kelpo::domain {

struct RenewalState {
  std::string domain_id;
  // The certificate these facts belong to; a domain whose expiry no longer
  // matches `not_after` has a new certificate to look at.
  std::string certificate_id;  // RFC 9773 ID; empty when the certificate has none
  std::optional<core::TimePoint> not_before;
  std::optional<core::TimePoint> not_after;
  // The CA's suggested window, the instant chosen in it and why (a URL).
  std::optional<core::TimePoint> window_start;
  std::optional<core::TimePoint> window_end;
  std::optional<core::TimePoint> renew_at;
  std::string explanation_url;
  std::optional<core::TimePoint> next_poll_at;
  // Consecutive failed renewals, and when the next one may start.
  int failures = 0;
  std::optional<core::TimePoint> retry_at;
  // The scheduler's last renewal of the domain: when, and its whole cause
  // when it failed (empty after a success).
  std::optional<core::TimePoint> last_attempt_at;
  std::string last_error;
  // The domain's certificate changed outside the scheduler (or was never
  // looked at): these facts must be read again. Cleared by every save.
  bool recheck = false;
  bool operator==(const RenewalState&) const = default;
};

}  // namespace kelpo::domain
