/*
 * Finds a named cookie in a request, and sets or expires two cookies, one sent site-wide and one
 * only under "/reset". A setter and its clearing partner take their path and flags from the same
 * helper, because a browser replaces or drops a stored cookie only when name, domain and path all
 * match. Lifetimes are worked out from the `now` the caller passes, not from a clock read here.
 * Tokens go into the header as they come, without quoting or escaping.
 */
#include "backend/internal/httpapi/cookies.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "backend/internal/core/text.h"

namespace kelpo::httpapi {
namespace {

std::string Attributes(bool secure) {
  return std::string("; Path=/; HttpOnly; SameSite=Lax") + (secure ? "; Secure" : "");
}

std::string ResetAttributes(bool secure) {
  return std::string("; Path=/reset; HttpOnly; SameSite=Strict") + (secure ? "; Secure" : "");
}

// The cast drops fractions, so 90.9 s gives 90 and 0.5 s gives 0. Zero and past times are raised
// to 1, because a Max-Age of 0 or less would delete the cookie on arrival.
int64_t MaxAgeUntil(core::TimePoint expires, core::TimePoint now) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
}

}  // namespace

std::string CookieValue(const Request& req, std::string_view name) {
  auto [begin, end] = req.headers.equal_range("Cookie");
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string pair = core::TrimSpace(rest.substr(0, semi));
      // Without a further ';' the pair above took all that was left, and emptying `rest` ends the
      // loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      // Names are compared with case, after trimming; a piece without '=' is skipped.
      if (eq == std::string::npos || core::TrimSpace(pair.substr(0, eq)) != name) continue;
      // Only the first '=' splits, so a value such as "abc==" keeps its ending.
      std::string value = core::TrimSpace(pair.substr(eq + 1));
      // The size check stops a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "";
}

std::string HTTPDate(core::TimePoint t) {
  // Fixed English names whatever the process locale is.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  // gmtime_r fills the local `tm`, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                              kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void SetSessionCookie(Response& res, const std::string& token, core::TimePoint expires, core::TimePoint now,
                      bool secure) {
  const int64_t max_age = MaxAgeUntil(expires, now);
  SetHeader(res.headers, "Set-Cookie",
            std::string(kSessionCookie) + "=" + token + Attributes(secure) + "; Expires=" + HTTPDate(expires) +
                "; Max-Age=" + std::to_string(max_age));
}

void ClearSessionCookie(Response& res, bool secure) {
  SetHeader(res.headers, "Set-Cookie", std::string(kSessionCookie) + "=" + Attributes(secure) + "; Max-Age=0");
}


void SetResetCSRFCookie(Response& res, const std::string& token, core::TimePoint expires, core::TimePoint now,
                        bool secure) {
  SetHeader(res.headers, "Set-Cookie",
            std::string(kResetCSRFCookie) + "=" + token + ResetAttributes(secure) +
                "; Max-Age=" + std::to_string(MaxAgeUntil(expires, now)));
}

void ClearResetCSRFCookie(Response& res, bool secure) {
  SetHeader(res.headers, "Set-Cookie", std::string(kResetCSRFCookie) + "=" + ResetAttributes(secure) + "; Max-Age=0");
}

}  // namespace kelpo::httpapi
