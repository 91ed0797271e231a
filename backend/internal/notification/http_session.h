// Session login of the mail API (authentication mode "session"): one login
// per delivery, its cookies sent back on every request.
#pragma once

#include <chrono>
#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/httpclient/client.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::notification {

// Name of the cookie whose value is sent back as X-CSRF-Token.
inline constexpr char kCSRFCookie[] = "vodra_csrf";

struct MailAPISession {
  std::string cookie;  // every cookie of the login answer, "a=1; b=2"
  std::string csrf;    // may be empty
  std::string origin;  // scheme "://" host of the login URL
};

core::Result<MailAPISession> LoginMailAPI(const core::Context& ctx, httpclient::Client* http,
                                          const config::NotificationConfig& settings,
                                          const secretstore::Values& credential, std::chrono::milliseconds timeout);

}  // namespace kelpo::notification
