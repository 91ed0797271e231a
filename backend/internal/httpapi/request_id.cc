/*
 * Checks, makes and looks up request identifiers; a made one passes the check too, since "kelpo-"
 * and 32 digits come to 38 characters.
 */
#include "backend/internal/httpapi/request_id.h"

#include <array>

#include "backend/internal/core/text.h"

namespace kelpo::httpapi {

bool IsValidRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string NewRequestID(core::Env* env) {
  std::array<uint8_t, 16> bytes{};
  // The fallback is a fixed text, so requests that get it share one ID.
  if (!env->RandomBytes(bytes).ok()) return "kelpo-request";
  return "kelpo-" + core::HexLower(bytes);
}

std::string RequestIDFromContext(const core::Context& ctx) {
  return ctx.ValueAs<std::string>(kRequestIDKey).value_or("");
}

}  // namespace kelpo::httpapi
