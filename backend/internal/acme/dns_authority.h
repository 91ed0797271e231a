// Where a dns-01 record really lives and which servers answer for it with
// authority, found through recursive ("bootstrap") resolvers: CNAMEs at the
// record name are followed, the zone comes from SOA, its servers from NS.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/acme/dns_exchange.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

struct Authority {
  std::string name;  // the record's name once CNAMEs are followed
  std::string zone;
  std::vector<std::vector<std::string>> servers;  // the addresses of each name server, IPv4 first
};

// Any failure to learn one of the parts is an error of kind kUnavailable (or
// the context's own once it ends).
core::Result<Authority> FindAuthority(const core::Context& ctx, DnsChannel& bootstrap, const std::string& fqdn);

// `fqdn` after the CNAMEs at it are followed through `resolvers` (itself when
// it has none), canonical: lower case, no trailing dot. A failed query or a
// chain longer than a sane delegation (a loop) is an error of kind kUnavailable.
core::Result<std::string> FollowCnames(const core::Context& ctx, DnsChannel& resolvers, const std::string& fqdn);

}  // namespace kelpo::acme
