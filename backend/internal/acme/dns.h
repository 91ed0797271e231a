// TXT lookups for the dns-01 propagation check, on c-ares.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

class TXTResolver {
 public:
  virtual ~TXTResolver() = default;
  // The TXT strings visible for `fqdn`, CNAMEs followed; a name without
  // records answers an empty list rather than an error.
  virtual core::Result<std::vector<std::string>> LookupTXT(const core::Context& ctx, const std::string& fqdn) = 0;
};

// `resolvers` are "host:port" (or "host") entries asked directly; empty uses the
// KELPO_DNS_RESOLVERS environment variable (comma-separated) and, when that is
// unset too, the system's resolver configuration.
std::unique_ptr<TXTResolver> NewAresResolver(std::vector<std::string> resolvers = {});

// Splits a comma-separated resolver list, dropping blank entries.
std::vector<std::string> ParseResolverList(const std::string& text);

}  // namespace kelpo::acme
