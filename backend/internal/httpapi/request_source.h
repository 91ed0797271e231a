// Where a request comes from: the socket peer, the client a trusted reverse
// proxy names, whether it counts as HTTPS, and whether it is the machine's
// own operator. Every throttle, request log line, cookie flag and
// loopback-only route asks here.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

// The host part of a "host:port" peer address (brackets removed), the whole
// trimmed text when it has no port, "unknown" when it is blank.
std::string PeerHost(std::string_view remote_addr);

// The peer's address is a loopback IP address (127.0.0.0/8 or ::1).
bool IsLoopbackRequest(const Request& req);

struct ClientView {
  std::string address;     // host only; "unknown" without a peer address
  bool https = false;      // over TLS, or the trusted proxy received HTTPS
  bool forwarded = false;  // `address` is the one the trusted proxy appended
};

// `https_mode` is the configured server.https_mode. Forwarded headers are
// believed only in "proxy" mode and only from a loopback peer (the proxy on
// this machine): anyone else could simply write them. Then the client is the
// right-most X-Forwarded-For entry (the one that proxy appended; earlier ones
// are the client's own claims) and HTTPS is the first X-Forwarded-Proto value.
ClientView ViewClient(const Request& req, std::string_view https_mode);

enum class OriginRule {
  kSameLoopbackOrigin,  // an Origin, when sent, is the Host's own origin
  kCallerChecks,        // the caller applies a stricter origin rule of its own
};

// OK for the operator at this machine: a loopback peer, no forwarding header
// (Forwarded, X-Forwarded-*, X-Real-IP: a proxy on this machine would make
// every client look local), a Host that names loopback when one is sent, and
// an Origin that is that same loopback origin when one is sent (a page
// reached through DNS rebinding carries its own host). The error says why
// for the log; callers answer with their own fixed message.
core::Status CheckLocalOperator(const Request& req, OriginRule origin = OriginRule::kSameLoopbackOrigin);

}  // namespace kelpo::httpapi
