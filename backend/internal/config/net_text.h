// Go-compatible parsing of URLs, host:port pairs and IP literals, so stored
// addresses are judged the same way whichever tool wrote them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::config {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // authority host with optional ":port", unescaped
};

// RFC 3986 reference parsing with net/url's acceptance rules (invalid ports,
// bad escapes, control characters and illegal host characters are errors).
core::Result<ParsedURL> ParseURL(std::string_view raw);

// The host of a "host[:port]" or "[v6]:port" authority without brackets, and
// its port ("" when absent or not numeric).
std::string URLHostname(std::string_view authority_host);
std::string URLPort(std::string_view authority_host);

// Percent-encodes what may not appear literally in a URL host.
std::string EscapeHost(std::string_view host);

}  // namespace kelpo::config
