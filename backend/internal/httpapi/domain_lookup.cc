/*
 * Looks up a domain for an endpoint and writes the error answer itself when that fails. After a
 * false result the response is already written, so the caller should simply return.
 */
#include "backend/internal/httpapi/domain_lookup.h"

#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {

bool DomainExists(repository::DomainRepository& domains, logging::Logger* logger, const Request& req, Response& res,
                  const std::string& id) {
  auto d = domains.GetByID(req.ctx, id);
  if (d.ok()) return true;
  // Only a missing row is a 404; other repository failures become a 500.
  if (repository::IsNotFound(d.status())) {
    WriteError(logger, req, res, 404, "域名不存在", d.status());
  } else {
    WriteError(logger, req, res, 500, "读取域名失败", d.status());
  }
  return false;
}

void DomainsNotConfigured(logging::Logger* logger, const Request& req, Response& res) {
  WriteError(logger, req, res, 501, "域名管理接口尚未配置", core::Status::Error("域名仓储未配置"));
}

}  // namespace kelpo::httpapi
