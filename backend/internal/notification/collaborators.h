// What the delivery channels use besides the settings. The composition fills
// in the real ones; tests substitute fakes.
#pragma once

#include <functional>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpclient/client.h"
#include "backend/internal/notification/local_time.h"
#include "backend/internal/notification/tls_settings.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::notification {

// One identifier per HTTP delivery; "" when no random bytes could be had.
using RequestIDFn = std::function<std::string()>;

struct Collaborators {
  secretstore::Getter* credentials = nullptr;  // may be absent when no channel needs one
  httpclient::Client* http = nullptr;
  core::Env* env = nullptr;                    // clock, cancellable sleep, random source
  RequestIDFn request_id;
  SMTPTLSSettingsFn smtp_tls;
  UTCOffsetFn zone;
};

// 16 random bytes from `env` as 32 lower-case hexadecimal characters, or ""
// when the random source fails.
std::string NewRequestID(core::Env* env);

}  // namespace kelpo::notification
