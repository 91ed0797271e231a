// Public DNS as the credential test sees it: the TXT values of a name and
// where a name leads once its CNAMEs are followed, answered by the same
// resolvers the ACME client's propagation check uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::setup {

class PublicDNS {
 public:
  virtual ~PublicDNS() = default;
  // Every TXT value visible at `fqdn` (CNAMEs followed); none is an empty list.
  virtual core::Result<std::vector<std::string>> LookupTXT(const core::Context& ctx, const std::string& fqdn) = 0;
  // `fqdn` after the CNAMEs at it are followed (itself when it has none),
  // lower-cased and with the trailing dot.
  virtual core::Result<std::string> FollowCNAME(const core::Context& ctx, const std::string& fqdn) = 0;
};

// `resolvers` ("host:port") empty: KELPO_DNS_RESOLVERS when set, else the
// system's resolvers for CNAMEs and the zone's authoritative servers for TXT.
std::unique_ptr<PublicDNS> NewPublicDNS(std::vector<std::string> resolvers = {});

}  // namespace kelpo::setup
