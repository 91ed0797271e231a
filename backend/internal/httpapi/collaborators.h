// Narrow interfaces and operations the API server receives from composition.
// Every one may be absent; endpoints without their collaborator answer 501.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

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

}  // namespace kelpo::httpapi
