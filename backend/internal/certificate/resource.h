// The in-memory certificate resource and its checks: key pair, names and
// validity window.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::certificate {

struct Resource {
  std::vector<std::string> domains;
  std::string certificate;         // PEM, leaf first, possibly followed by the chain
  std::string issuer_certificate;  // PEM chain of the issuer; may be empty
  std::string private_key;         // PEM
  core::TimePoint not_before{};    // zero: taken from the leaf
  core::TimePoint not_after{};
};

// Certificate and key present and matching, names normalised (sorted),
// validity times filled from the leaf, issuer (if any) parseable.
core::Result<Resource> ValidateResource(Resource resource);
// ValidateResource, then: valid at env's present moment and covering every
// expected name (wildcards through a probe host).
core::Result<Resource> ValidateResourceForDomains(const std::vector<std::string>& expected, Resource resource,
                                                  core::Env* env = core::Env::Default());

}  // namespace kelpo::certificate
