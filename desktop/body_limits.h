// How much body the listener reads for a request, decided from its method
// and path before any of the body is read: one table for every route.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelpo::desktop {

struct BodyRule {
  int64_t limit = 0;
  // The handler pulls the body as it arrives (an upload goes to temporary
  // files piece by piece); otherwise the listener reads it whole first.
  bool stream = false;
  // The error text of the 413 answer.
  std::string_view refusal;
};

inline constexpr int64_t kDefaultBodyLimit = 64 << 10;
inline constexpr int64_t kSSHKeyBodyLimit = 2 << 20;
inline constexpr int64_t kResetBodyLimit = 16 << 10;
inline constexpr int64_t kUploadBodyLimit = 20971520;  // 20 MB: a certificate upload

// `path` is the request path without its query, percent-decoded.
BodyRule BodyRuleFor(std::string_view method, std::string_view path);

}  // namespace kelpo::desktop
