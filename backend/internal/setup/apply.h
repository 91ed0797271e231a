// The configuration side of the first-run apply: check the request and write
// it into a copy of the running configuration.
#pragma once

#include "backend/internal/config/config.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/setup/request.h"

namespace kelpo::setup {

// Checks `req` and writes it into `copy` (admin with a fresh bcrypt digest,
// port, notification, DNS, web, HTTPS mode, setup_ready true), then
// validates the result. The caller has already put the SMTP credential
// reference it chose into `copy` and any newly created HTTP reference into
// `req.email_http_credential_ref`. On error `copy` may be partly written and
// must be dropped; the message is the one to answer with.
core::Status Apply(config::Config* copy, const Request& req, bool dns_test_passed, core::Env* env);

// Every entry split at commas, parts trimmed, blank parts and repeats dropped,
// order kept.
std::vector<std::string> SplitRecipients(const std::vector<std::string>& entries);

}  // namespace kelpo::setup
