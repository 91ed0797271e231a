// Which request paths belong to the backend rather than to the web
// interface, shared by the API server's frontend fallback, the desktop web
// view and the network listener.
#pragma once

#include <string_view>

namespace kelpo::httpapi {

// Compared byte for byte, without cleaning: "/api", "/api/...", "/healthz",
// "/reset" and "/reset/...". The web view's notion of a core path.
bool IsCorePath(std::string_view path);
// IsCorePath, "/readyz" or "/metrics": every route the backend answers itself.
bool IsBackendPath(std::string_view path);

}  // namespace kelpo::httpapi
