#include "backend/internal/httpapi/bind.h"

namespace kelpo::httpapi {

core::Result<core::Json> BindJSON(const Request* req, int64_t limit) {
  if (req == nullptr) return core::Status::Error("请求上下文或请求体为空", core::ErrorKind::kInvalidArgument);
  return core::DecodeSingleJSON(req->body, limit);
}

}  // namespace kelpo::httpapi
