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

// net.SplitHostPort: "host:port" or "[host]:port"; the port is required.
core::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// Percent-encodes what may not appear literally in a URL host.
std::string EscapeHost(std::string_view host);

enum class IPKind { kNone, kV4, kV6 };
// kV4 also for IPv4-mapped IPv6 literals; zones are not accepted.
IPKind ClassifyIP(std::string_view text);

}  // namespace kelpo::config
