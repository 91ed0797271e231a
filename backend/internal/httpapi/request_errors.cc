/*
 * Keeps the cause of a failure apart from its public text: the cause goes to the log with the
 * request ID, while the client gets only `message`.
 */
#include "backend/internal/httpapi/request_errors.h"

#include "backend/internal/httpapi/request_id.h"

namespace kelpo::httpapi {

void LogRequestError(logging::Logger* logger, const Request& req, const std::string& message,
                     const core::Status& cause) {
  // Without a logger WriteError still answers.
  if (logger == nullptr) return;
  logging::Attrs attrs{logging::ErrAttr(cause)};
  // Ties the record to the request's own "HTTP 请求完成" line.
  if (std::string id = RequestIDFromContext(req.ctx); !id.empty()) attrs.push_back({"request_id", std::move(id)});
  logger->Error(message, attrs);
}

void WriteError(logging::Logger* logger, const Request& req, Response& res, int status, const std::string& message,
                const core::Status& cause) {
  // `cause` goes no further than this call; the body below is built from `message` alone.
  LogRequestError(logger, req, message, cause);
  WriteJSON(res, status, {{"error", message}});
}

}  // namespace kelpo::httpapi
