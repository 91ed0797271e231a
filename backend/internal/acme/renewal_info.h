// ACME Renewal Information (RFC 9773): the certificate identifier a CA knows a
// certificate by, and the suggested renewal window it answers for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

// "<base64url(AKI keyIdentifier)>.<base64url(serial number octets)>" of the
// first certificate in `pem`. Fails when the certificate has no Authority Key
// Identifier with a key identifier (no CA that offers renewal information
// issues such a certificate).
core::Result<std::string> CertificateID(std::string_view pem);

struct RenewalInfo {
  core::TimePoint window_start;
  core::TimePoint window_end;
  std::string explanation_url;  // may be empty
  core::TimePoint next_poll;    // now + Retry-After (clamped), else now + the default
  bool operator==(const RenewalInfo&) const = default;
};

// Without a Retry-After the window is asked for again after 12 hours.
inline constexpr core::Duration kDefaultRenewalInfoPoll = std::chrono::hours(12);

// Parses a renewalInfo answer body (at most 64 KiB) and its Retry-After
// value. A window whose end is not after its start is malformed.
core::Result<RenewalInfo> ParseRenewalInfo(std::string_view body, std::string_view retry_after, core::TimePoint now);

// One instant of [start, end) from `env`'s random source; the start when the
// window is empty or the source fails.
core::TimePoint PickRenewalInstant(const RenewalInfo& info, core::Env* env);

}  // namespace kelpo::acme
