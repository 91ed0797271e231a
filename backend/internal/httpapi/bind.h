// The JSON request binding shared by the endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

// Decodes exactly one JSON value from the request body (limit > 0 bounds its
// size); unknown keys are refused by the caller's StrictObject reading.
core::Result<core::Json> BindJSON(const Request* req, int64_t limit);

// BindJSON of one object whose members `read` takes; unknown members refused.
core::Status BindObject(const Request* req, int64_t limit, const std::function<void(core::StrictObject&)>& read);

}  // namespace kelpo::httpapi
