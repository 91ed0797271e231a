// JSON bodies of the mail API: compact, keys in a fixed order, and "<", ">"
// and "&" inside strings written as \u003c, \u003e and \u0026 (the signature
// of hmac_sha256 covers these exact bytes).
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/notification/content.h"

namespace kelpo::notification {

// {"from","to","subject","text","html","cc","bcc","attrs"}.
core::Result<std::string> EncodeMailPayload(const MailContent& mail);
// {"account","password"}.
core::Result<std::string> EncodeLoginBody(const std::string& account, const std::string& password);

// "<pre>" + text with HTML special characters escaped + "</pre>".
std::string HTMLBody(const std::string& text);

}  // namespace kelpo::notification
