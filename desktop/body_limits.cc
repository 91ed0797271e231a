/*
 * Picks the body limit, the streaming mode and the 413 text for a request by walking a small route
 * table. The first row whose method and path pattern both match wins, and a request that matches
 * none gets the default limit, read whole.
 */
#include "desktop/body_limits.h"

#include <array>

namespace kelpo::desktop {
namespace {

constexpr std::string_view kTooLarge = "请求内容过大";

struct Route {
  std::string_view method;
  std::string_view path;  // "*" stands for exactly one non-empty segment
  BodyRule rule;
};

constexpr std::array kRoutes{
    Route{"POST", "/api/v1/domains/*/certificate/import", {kUploadBodyLimit, true, "上传内容超过 20 MB 限制"}},
    Route{"POST", "/api/v1/ssh-keys", {kSSHKeyBodyLimit, false, "SSH 私钥请求内容过大"}},
    Route{"POST", "/reset", {kResetBodyLimit, false, kTooLarge}},
    Route{"POST", "/api/v1/password-reset/resolve", {kResetBodyLimit, false, kTooLarge}},
};

bool Matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    const size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == path;
    if (path.substr(0, star) != pattern.substr(0, star)) return false;
    path.remove_prefix(star);
    pattern.remove_prefix(star + 1);
    const size_t segment = path.find('/');
    if (segment == 0 || path.empty()) return false;
    path.remove_prefix(segment == std::string_view::npos ? path.size() : segment);
  }
  return path.empty();
}

}  // namespace

BodyRule BodyRuleFor(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.method == method && Matches(r.path, path)) return r.rule;
  }
  return {kDefaultBodyLimit, false, kTooLarge};
}

}  // namespace kelpo::desktop
