// Notification credentials that the setup wizard and the settings endpoints
// store in the secret store instead of the configuration file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::setup {

inline constexpr std::string_view kNotificationRefPrefix = "secret://notification/";
// The bearer token /metrics accepts from beyond this machine.
inline constexpr std::string_view kMetricsTokenRefPrefix = "secret://metrics/";

// HTTP mail API credentials with trimmed keys (blank keys dropped, values as
// sent), checked against the authentication mode (trimmed, lower-cased):
// "bearer", "session" or "hmac_sha256". Errors are kInvalidArgument with the
// message to show.
core::Result<std::map<std::string, std::string>> NormalizeHTTPCredentials(
    const std::map<std::string, std::string>& credentials, std::string_view auth_mode);

// `prefix` + 18 random bytes in unpadded URL-safe Base64: a fresh secret
// reference nobody can guess.
core::Result<std::string> NewSecretRef(core::Env* env, std::string_view prefix);

// "secret://notification/" + 18 random bytes in unpadded URL-safe Base64.
core::Result<std::string> NewNotificationCredentialRef(core::Env* env);

}  // namespace kelpo::setup
