// What the ACME client needs from a DNS service: publish and remove the
// dns-01 TXT record. Providers that know their DNS service's propagation
// delay also report how long to wait for it.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

struct PropagationTiming {
  core::Duration timeout{};   // maximum wait for the record to become visible
  core::Duration interval{};  // pause between two checks
};

class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  // `domain` is the name being validated (a wildcard's base name); the record
  // is "_acme-challenge.<domain>" carrying DNS01Value(key_auth).
  virtual core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                               const std::string& key_auth) = 0;
  virtual core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                               const std::string& key_auth) = 0;
  // Absent: the client's default timing applies.
  virtual std::optional<PropagationTiming> Timeout() const { return std::nullopt; }
};

}  // namespace kelpo::acme
