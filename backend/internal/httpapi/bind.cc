#include "backend/internal/httpapi/bind.h"

namespace kelpo::httpapi {

core::Result<core::Json> BindJSON(const Request* req, int64_t limit) {
  if (req == nullptr) return core::Status::Error("请求上下文或请求体为空", core::ErrorKind::kInvalidArgument);
  return core::DecodeSingleJSON(req->body, limit);
}

std::string CertificateTaskErrorMessage(const core::Status& err) {
  if (err.Has(core::ErrorKind::kCanceled)) return "证书任务已取消";
  if (err.Has(core::ErrorKind::kDeadlineExceeded)) return "证书任务执行超时";
  return "证书申请或部署失败";
}

}  // namespace kelpo::httpapi
