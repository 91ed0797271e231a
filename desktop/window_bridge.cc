/*
 * Wraps a request handler so that page requests reach it as local HTTP ones: headers are rewritten
 * and jar cookies added before the inner call, then the body is drained and cookies stored.
 */
#include "desktop/window_bridge.h"

#include <string>

namespace kelpo::desktop {
namespace {

// "kelpo://app/x" → "http://localhost/x"; other values unchanged.
void MapOwnOrigin(httpapi::Headers& headers, std::string_view name) {
  auto [begin, end] = headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (IsWindowURL(it->second)) {
      it->second = std::string(kWindowLocalOrigin) + it->second.substr(kWindowOrigin.size());
    }
  }
}

}  // namespace

bool IsWindowURL(std::string_view url) {
  if (!url.starts_with(kWindowOrigin)) return false;
  const std::string_view rest = url.substr(kWindowOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

httpapi::Handler WindowBridge(httpapi::Handler inner, std::shared_ptr<CookieJar> jar) {
  return [inner = std::move(inner), jar = std::move(jar)](httpapi::Request& req, httpapi::Response& res) {
    req.remote_addr = "127.0.0.1:0";
    req.tls = false;
    httpapi::SetHeader(req.headers, "Host", std::string(kWindowLocalHost));
    MapOwnOrigin(req.headers, "Origin");
    MapOwnOrigin(req.headers, "Referer");
    req.headers.erase("Cookie");
    if (std::string cookies = jar->HeaderFor(req.path); !cookies.empty()) {
      req.headers.emplace("Cookie", std::move(cookies));
    }
    inner(req, res);
    // The web view takes whole bodies: a streamed answer is gathered here.
    if (core::Status s = httpapi::DrainBody(res); !s.ok()) {
      // Clearing the whole answer also drops cookies the inner handler set, so the jar stores none
      // from a failed body.
      res = {};
      httpapi::WriteJSON(res, 500, {{"error", "服务器内部错误"}});
    }
    jar->Store(req.path, res);
  };
}

}  // namespace kelpo::desktop
