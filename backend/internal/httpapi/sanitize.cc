/*
 * Maps certificate task errors to fixed client sentences and masks failed deployment results in a
 * copy, leaving the caller's report intact.
 */
#include "backend/internal/httpapi/sanitize.h"

#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {

std::string CertificateTaskErrorMessage(const core::Status& err) {
  // The first matching kind decides, so busy is reported ahead of cancellation or timeout.
  if (err.Has(core::ErrorKind::kBusy)) return repository::kDomainBusyMessage;
  if (err.Has(core::ErrorKind::kCanceled)) return "证书任务已取消";
  if (err.Has(core::ErrorKind::kDeadlineExceeded)) return "证书任务执行超时";
  return "证书申请或部署失败";
}

deployment::Report SanitizeDeploymentReport(const deployment::Report& report) {
  deployment::Report copy = report;
  for (auto& r : copy.results) {
    if (r.status == deployment::kResultFailed) r.message = "证书部署失败";
  }
  return copy;
}

}  // namespace kelpo::httpapi
