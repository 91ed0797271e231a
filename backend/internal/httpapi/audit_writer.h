// Audit entries written by the endpoints: a failed write never fails the
// request, it is only logged at warning level.
#pragma once

#include "backend/internal/core/context.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {

struct AuditWriter {
  repository::AuditRepository* audit = nullptr;  // absent: nothing is written
  logging::Logger* logger = nullptr;

  // Writes `entry` within `ctx`; a failure is logged as `failure_log`.
  void Write(const core::Context& ctx, const repository::AuditLog& entry, const char* failure_log) const;
};

}  // namespace kelpo::httpapi
