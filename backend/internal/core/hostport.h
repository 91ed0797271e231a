// "host:port" splitting and IP-literal tests, shared by the configuration
// rules, the listener, the TLS checks and the outbound HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::core {

// "host:port" or "[host]:port"; the port is required (its text is not
// checked here). Brackets are removed from the host.
Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// A decimal port from 0 to 65535, or -1.
int ParsePort(std::string_view text);

enum class IPKind { kNone, kV4, kV6 };
// kV4 also for IPv4-mapped IPv6 literals; zones are not accepted.
IPKind ClassifyIP(std::string_view text);
inline bool IsIPLiteral(std::string_view text) { return ClassifyIP(text) != IPKind::kNone; }

// "localhost" (any case, optional trailing dot), 127.0.0.0/8, ::1 and
// IPv4-mapped loopback addresses. Brackets around IPv6 literals are accepted.
bool IsLoopbackHost(std::string_view host);

}  // namespace kelpo::core
