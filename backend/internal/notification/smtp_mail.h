// Delivery through SMTP: plain, STARTTLS or implicit TLS, optional PLAIN
// authentication, with the same retry schedule as the HTTP channel.
#pragma once

#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/notification/collaborators.h"
#include "backend/internal/notification/content.h"

namespace kelpo::notification {

// The host as dialled: trimmed, without brackets around an IPv6 literal (the
// dialler puts them back into "[v6]:port").
std::string SMTPDialHost(const std::string& host);

core::Status DeliverSMTP(const core::Context& ctx, const config::NotificationConfig& settings,
                         const Collaborators& deps, const MailContent& mail);

}  // namespace kelpo::notification
