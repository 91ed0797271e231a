/*
 * Turns a request body, held in memory or read from a source, into one JSON value within a size
 * limit, and lets a caller pick typed fields from it.
 */
#include "backend/internal/httpapi/bind.h"

namespace kelpo::httpapi {

core::Result<core::Json> BindJSON(const Request* req, int64_t limit) {
  if (req == nullptr) return core::Status::Error("请求上下文或请求体为空", core::ErrorKind::kInvalidArgument);
  if (req->body_source == nullptr) return core::DecodeSingleJSON(req->body, limit);
  // One byte past the limit is enough to tell that it was passed.
  const size_t max = limit > 0 ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
  auto body = ReadBodyUpTo(*req, max);
  if (!body.ok()) return body.status();
  return core::DecodeSingleJSON(*body, limit);
}

core::Status BindObject(const Request* req, int64_t limit, const std::function<void(core::StrictObject&)>& read) {
  auto body = BindJSON(req, limit);
  if (!body.ok()) return body.status();
  auto obj = core::StrictObject::From(*body);
  if (!obj.ok()) return obj.status();
  read(*obj);
  // read returns nothing, so its errors surface only here. Callers must not use their fields
  // unless this status is ok.
  return obj->Finish();
}

}  // namespace kelpo::httpapi
