// Request identifiers: accepted from X-Kelpo-Request-ID when well formed,
// otherwise made fresh; kept in the request context under "request_id".
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"

namespace kelpo::httpapi {

inline constexpr char kRequestIDHeader[] = "X-Kelpo-Request-ID";
inline constexpr char kRequestIDKey[] = "request_id";

// 8 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool IsValidRequestID(std::string_view id);
// "kelpo-" + 32 lowercase hex digits, or "kelpo-request" if randomness fails.
std::string NewRequestID(core::Env* env);
// The ID stored by the request middleware, or "".
std::string RequestIDFromContext(const core::Context& ctx);

}  // namespace kelpo::httpapi
