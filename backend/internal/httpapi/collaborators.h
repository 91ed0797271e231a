// Narrow interfaces and operations the API server receives from composition.
// Every one may be absent; endpoints without their collaborator answer 501.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/deployment/report.h"

namespace kelpo::httpapi {

using SecretValues = std::map<std::string, std::string>;

// Stores and removes credentials under secret references.
class SecretWriter {
 public:
  virtual ~SecretWriter() = default;
  virtual core::Status Put(const core::Context& ctx, const std::string& ref, const SecretValues& values) = 0;
  virtual core::Status Delete(const core::Context& ctx, const std::string& ref) = 0;
};

// Reads credentials; readiness needs it from the secret collaborator.
class SecretReader {
 public:
  virtual ~SecretReader() = default;
  virtual core::Result<SecretValues> Get(const core::Context& ctx, const std::string& ref) = 0;
};

using ReadinessCheck = std::function<core::Status(const core::Context&)>;

// Issues, deploys, verifies and notifies for one domain; `certificate` and
// `report` are filled as far as the run got, also beside an error.
using IssueCertificateFn = std::function<core::Status(const core::Context& ctx, const std::string& domain_id,
                                                      certservice::IssueResult* certificate,
                                                      deployment::Report* report)>;

}  // namespace kelpo::httpapi
