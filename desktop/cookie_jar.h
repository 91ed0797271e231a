// The cookies of the window's own origin. WebKit keeps no cookies for a
// scheme the application answers itself, so the window keeps the ones the
// core sets and sends them back, as a browser would for its origin.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::desktop {

class CookieJar {
 public:
  // At most this many cookies, each name and value at most kMaxCookieBytes;
  // larger or further ones are dropped (the core sets two).
  static constexpr size_t kMaxCookies = 32;
  static constexpr size_t kMaxCookieBytes = 4096;

  explicit CookieJar(core::Env* env) : env_(env) {}

  // Takes every Set-Cookie header out of `res` into the jar. Max-Age decides
  // the lifetime (0 or less removes the cookie); without it the cookie lasts
  // as long as the window. A missing Path means the request path's directory.
  void Store(std::string_view request_path, httpapi::Response& res);
  // The "Cookie" header for a request to `path`, or "" when none applies;
  // longer paths first, as a browser orders them.
  std::string HeaderFor(std::string_view path);

 private:
  struct Cookie {
    std::string name, value, path;
    bool session = true;
    core::TimePoint expires;
  };
  void StoreOne(std::string_view request_path, std::string_view line);
  void DropExpired();

  core::Env* env_;
  std::mutex mu_;
  std::vector<Cookie> cookies_;
};

}  // namespace kelpo::desktop
