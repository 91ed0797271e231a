// The shared error answer of the endpoints and its log record.
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::httpapi {

// The error-level record of a failed request: `message` with its cause and
// the request ID (nothing without a logger).
void LogRequestError(logging::Logger* logger, const Request& req, const std::string& message,
                     const core::Status& cause);

// Logs `cause` with `message`, answers {"error": message}.
void WriteError(logging::Logger* logger, const Request& req, Response& res, int status, const std::string& message,
                const core::Status& cause);

}  // namespace kelpo::httpapi
