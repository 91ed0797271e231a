/*
 * Keeps cookies in a vector guarded by one mutex, between responses that set them and requests
 * that need them. Store parses each Set-Cookie line into a cookie before taking the lock, then
 * replaces, removes or appends it. HeaderFor picks the cookies whose path covers the request and
 * joins them. Both purge expired cookies through DropExpired, which relies on its caller holding
 * the lock.
 */
#include "desktop/cookie_jar.h"

#include <algorithm>
#include <charconv>

#include "backend/internal/core/text.h"

namespace kelpo::desktop {
namespace {

// RFC 6265 path-match.
bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The index is in range because equal strings returned above. Cookie path "/api" covers
  // "/api/v1" but not "/apix", where the next character is "x".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// RFC 6265 default-path: the request path up to its last "/", or "/".
std::string DefaultPath(std::string_view request_path) {
  const size_t slash = request_path.rfind('/');
  // "/api/v1/login" gives "/api/v1"; "/login" has its only slash at 0 and gives "/".
  if (!request_path.starts_with('/') || slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(request_path.substr(0, slash));
}

}  // namespace

void CookieJar::Store(std::string_view request_path, httpapi::Response& res) {
  auto [begin, end] = res.headers.equal_range("Set-Cookie");
  for (auto it = begin; it != end; ++it) StoreOne(request_path, it->second);
  // Erased only after the loop, since StoreOne reads the header values through views.
  res.headers.erase(begin, end);
}

void CookieJar::StoreOne(std::string_view request_path, std::string_view line) {
  std::vector<std::string> parts = core::Split(line, ';');
  if (parts.empty()) return;
  const size_t eq = parts[0].find('=');
  // Only the first "=" splits, so "a=b=c" is name "a" with value "b=c".
  if (eq == std::string::npos) return;
  Cookie c;
  c.name = core::TrimSpace(std::string_view(parts[0]).substr(0, eq));
  c.value = core::TrimSpace(std::string_view(parts[0]).substr(eq + 1));
  if (c.name.empty() || c.name.size() + c.value.size() > kMaxCookieBytes) return;
  c.path = DefaultPath(request_path);
  bool remove = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string attr = core::TrimSpace(parts[i]);
    const size_t aeq = attr.find('=');
    const std::string key = core::ToLower(attr.substr(0, aeq));
    const std::string value = aeq == std::string::npos ? "" : core::TrimSpace(attr.substr(aeq + 1));
    if (key == "path" && value.starts_with('/')) {
      c.path = value;
    } else if (key == "max-age") {
      long long secs = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      // The whole value must be a number in range: "60s", an empty value or an overflow leaves the
      // cookie as it was.
      if (ec != std::errc() || ptr != value.data() + value.size()) continue;  // ignored, as a browser does
      if (secs <= 0) {
        remove = true;
      } else {
        c.session = false;
        // Lifetimes are capped at 400 days, or 34,560,000 seconds.
        c.expires = env_->Now() + std::chrono::seconds(std::min<long long>(secs, 400LL * 24 * 3600));
      }
    }
  }
  std::lock_guard lock(mu_);
  // Name and path together identify a cookie. The old one goes before the size check, so a full
  // jar can still replace one of its own.
  std::erase_if(cookies_, [&](const Cookie& o) { return o.name == c.name && o.path == c.path; });
  if (remove) return;
  DropExpired();
  if (cookies_.size() >= kMaxCookies) return;
  cookies_.push_back(std::move(c));
}

void CookieJar::DropExpired() {
  const core::TimePoint now = env_->Now();
  std::erase_if(cookies_, [&](const Cookie& c) { return !c.session && c.expires <= now; });
}

std::string CookieJar::HeaderFor(std::string_view path) {
  std::lock_guard lock(mu_);
  DropExpired();
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    if (PathMatches(path, c.path)) matching.push_back(&c);
  }
  // The pointers stay valid because the lock is held until return. The stable sort leaves paths of
  // equal length in stored order.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name + "=" + c->value;
  }
  return header;
}

}  // namespace kelpo::desktop
