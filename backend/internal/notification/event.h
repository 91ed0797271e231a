// What the certificate workflow reports after an issue, import, renewal or
// deployment: the notifier turns one Event into one mail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/deployment/report.h"

namespace kelpo::notification {

struct Event {
  // "certificate_issue", "certificate_import" and "certificate_renewal" have
  // titles of their own; anything else (e.g. "certificate_deploy") the generic one.
  std::string type;
  std::string status;  // "success", "failed", "failure", "error", ...
  std::string domain_id;
  std::string domain;
  std::vector<std::string> domains;  // every name on the certificate
  std::optional<core::TimePoint> expires_at;
  std::string certificate_serial;
  deployment::Report deployment;  // total 0: nothing was deployed
  std::string management_url;
  std::string error;
};

}  // namespace kelpo::notification
