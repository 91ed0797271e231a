/*
 * Picks a credential value by trying field names in the caller's order and passing over missing or
 * blank ones, so that order is the precedence.
 */
#include "backend/internal/notification/credentials.h"

#include "backend/internal/core/text.h"

namespace kelpo::notification {

std::string FirstNonBlank(const secretstore::Values& values, std::initializer_list<std::string_view> fields) {
  for (const std::string_view field : fields) {
    const auto it = values.find(std::string(field));
    if (it == values.end()) continue;
    std::string v = core::TrimSpace(it->second);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace kelpo::notification
