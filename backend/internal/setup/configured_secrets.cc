/*
 * Looks up each secret reference named in a configuration and stops at the first one that is
 * missing or cannot be checked.
 */
#include "backend/internal/setup/configured_secrets.h"

#include <utility>

#include "backend/internal/core/text.h"

namespace kelpo::setup {

core::Status CheckConfiguredSecrets(const core::Context& ctx, const config::Config& cfg,
                                    secretstore::Checker* secrets) {
  // Without a store to ask, the check is skipped and counts as passed.
  if (secrets == nullptr) return core::Status::OK();
  for (const auto& [field, ref] : {std::pair{"dns.credential_ref", &cfg.dns.credential_ref},
                                   {"notification.http_credential_ref", &cfg.notification.http_credential_ref},
                                   {"notification.smtp_credential_ref", &cfg.notification.smtp_credential_ref}}) {
    const std::string reference = core::TrimSpace(*ref);
    // A blank reference means that no secret is configured, which is allowed.
    if (reference.empty()) continue;
    core::Result<bool> present = secrets->Has(ctx, reference);
    // A failed lookup is reported apart from a missing secret, which gets kNotFound below.
    if (!present.ok()) return core::Status::Wrap(std::string("检查 ") + field + " 引用的敏感凭据失败：", present.status());
    if (!*present) {
      return core::Status::Error(std::string(field) + " 引用的敏感凭据不存在", core::ErrorKind::kNotFound);
    }
  }
  return core::Status::OK();
}

}  // namespace kelpo::setup
