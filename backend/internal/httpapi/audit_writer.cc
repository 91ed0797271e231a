/*
 * Hands an entry to the audit repository if one is set; a failure reaches only the logger, not the
 * caller.
 */
#include "backend/internal/httpapi/audit_writer.h"

namespace kelpo::httpapi {

void AuditWriter::Write(const core::Context& ctx, const repository::AuditLog& entry, const char* failure_log) const {
  if (audit == nullptr) return;
  if (auto s = audit->CreateAuditLog(ctx, entry); !s.ok() && logger != nullptr) {
    logger->Warn(failure_log, {logging::ErrAttr(s)});
  }
}

}  // namespace kelpo::httpapi
