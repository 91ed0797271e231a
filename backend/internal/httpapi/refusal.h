// An operation's refusal as the endpoints answer it: the HTTP status, the
// fixed public message and the cause that only the log sees.
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/request_errors.h"

namespace kelpo::httpapi {

struct Refusal {
  int code = 500;
  std::string message;
  core::Status cause;
};

inline void WriteRefusal(logging::Logger* logger, const Request& req, Response& res, const Refusal& r) {
  WriteError(logger, req, res, r.code, r.message, r.cause);
}

}  // namespace kelpo::httpapi
