/*
 * Builds a middleware that reads the live configuration on each request, so the routes close as
 * soon as setup completes, and tests setup before origin, so a remote client then gets 409, not
 * 403.
 */
#include "backend/internal/httpapi/setup_guard.h"

#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/httpapi/request_source.h"

namespace kelpo::httpapi {

Middleware AllowSetupRequest(const LiveConfig* config, logging::Logger* logger) {
  return [config, logger](Request& req, Response& res, const Handler& next) {
    if (config->Current().setup_ready) {
      return WriteError(logger, req, res, 409, "初始化已经完成，不能重复执行初始化 DNS 测试",
                        core::Status::Error("初始化已经完成", core::ErrorKind::kConflict));
    }
    if (core::Status local = CheckLocalOperator(req); !local.ok()) {
      return WriteError(logger, req, res, 403, "首次初始化接口仅允许从本机访问", local);
    }
    next(req, res);
  };
}

}  // namespace kelpo::httpapi
