// TXT lookups for the dns-01 propagation check, on c-ares.
#pragma once

#include <chrono>
#include <cstdint>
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
// unset too, the zone's authoritative servers (NewAuthoritativeResolver).
std::unique_ptr<TXTResolver> NewAresResolver(std::vector<std::string> resolvers = {});

struct AuthoritativeOptions {
  // Recursive resolvers ("host:port") used to find the zone and its servers,
  // and asked themselves when that fails; empty: the system's.
  std::vector<std::string> bootstrap;
  uint16_t nameserver_port = 53;  // where the zone's name servers are asked
  std::chrono::milliseconds query_timeout{2000};
  int tries = 2;
};

// Asks the authoritative name servers of the record's zone (after CNAMEs), so
// a resolver's cached answer cannot hide or fake the new value; a value counts
// only when every answering server has it.
std::unique_ptr<TXTResolver> NewAuthoritativeResolver(AuthoritativeOptions options = {});

// Splits a comma-separated resolver list, dropping blank entries.
std::vector<std::string> ParseResolverList(const std::string& text);

}  // namespace kelpo::acme
