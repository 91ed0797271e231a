// The window's web view reaches the core through its own scheme
// (kelpo://app/...). The bridge makes each such request look like what the
// core expects from a browser on this machine: the page's own origin becomes
// the local origin, and the cookies the core sets are kept here and sent
// back, because WebKit keeps none for a scheme answered in-process.
#pragma once

#include <memory>
#include <string_view>

#include "backend/internal/httpapi/http.h"
#include "desktop/cookie_jar.h"

namespace kelpo::desktop {

// The one origin the window loads pages from.
inline constexpr std::string_view kWindowOrigin = "kelpo://app";
// What that origin stands for towards the core: a page served from this machine.
inline constexpr std::string_view kWindowLocalOrigin = "http://localhost";
inline constexpr std::string_view kWindowLocalHost = "localhost";

// True for "kelpo://app" and every URL below it.
bool IsWindowURL(std::string_view url);

// Wraps `inner` for the window: sets the peer to loopback and Host to the
// local host, maps the page's own Origin and Referer to the local origin
// (any other origin is passed on unchanged, so the core refuses it), replaces
// whatever Cookie header came with the request by the jar's, and moves the
// answer's Set-Cookie headers into the jar. A streamed body is gathered into
// the answer, since the web view takes whole bodies.
httpapi::Handler WindowBridge(httpapi::Handler inner, std::shared_ptr<CookieJar> jar);

}  // namespace kelpo::desktop
