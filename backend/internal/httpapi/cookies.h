// Reading request cookies and writing the session cookie.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

inline constexpr char kSessionCookie[] = "kelpo_session";
inline constexpr char kResetCSRFCookie[] = "kelpo_reset_csrf";

// The value of the first cookie named `name` in the "Cookie" headers, or "".
std::string CookieValue(const Request& req, std::string_view name);

// Path "/", HttpOnly, SameSite=Lax, Secure when `secure`; Expires at
// `expires` and Max-Age of the whole seconds until then (at least 1).
void SetSessionCookie(Response& res, const std::string& token, core::TimePoint expires, core::TimePoint now,
                      bool secure);
// The same cookie, empty, with Max-Age 0.
void ClearSessionCookie(Response& res, bool secure);

// The reset page's CSRF cookie: Path "/reset", HttpOnly, SameSite=Strict,
// Secure when `secure`, Max-Age the whole seconds until `expires` (at least 1).
void SetResetCSRFCookie(Response& res, const std::string& token, core::TimePoint expires, core::TimePoint now,
                        bool secure);
// The same cookie, empty, with Max-Age 0.
void ClearResetCSRFCookie(Response& res, bool secure);

// "Tue, 15 Dec 2026 11:27:16 GMT".
std::string HTTPDate(core::TimePoint t);

}  // namespace kelpo::httpapi
