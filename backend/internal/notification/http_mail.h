// Delivery through the external HTTP mail API: authentication modes none,
// bearer, hmac_sha256 and session (login with cookies and a CSRF cookie),
// custom headers, retries and the response limits.
#pragma once

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/notification/collaborators.h"
#include "backend/internal/notification/content.h"

namespace kelpo::notification {

// Largest response body of a send request that is accepted.
inline constexpr size_t kMaxMailAPIResponse = 64 * 1024;

// Sends `mail` through the mail API with the configured retries.
core::Status DeliverHTTP(const core::Context& ctx, const config::NotificationConfig& settings,
                         const Collaborators& deps, const MailContent& mail);

}  // namespace kelpo::notification
