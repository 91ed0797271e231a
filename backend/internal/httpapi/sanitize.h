// Response sanitisers: internal causes of task and deployment failures stay
// in the log; clients see fixed sentences.
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/deployment/report.h"

namespace kelpo::httpapi {

// "证书任务已取消", "证书任务执行超时" or "证书申请或部署失败" for a task error.
std::string CertificateTaskErrorMessage(const core::Status& err);
// A copy whose failed results say only "证书部署失败"; counters unchanged.
deployment::Report SanitizeDeploymentReport(const deployment::Report& report);

}  // namespace kelpo::httpapi
