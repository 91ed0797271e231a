// AWS Signature Version 4 for the Route 53 API (header form).
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/dnsprovider/canonical.h"

namespace kelpo::dnsprovider {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only
};

// The headers to send besides the request's own: X-Amz-Date, then
// X-Amz-Security-Token when a session token is set (signed as well), then
// Authorization. Host, the request's headers and the body are signed.
Params SignV4(const SignableRequest& request, const AWSCredentials& credentials, const std::string& region,
              const std::string& service, core::TimePoint now);

// The hex signature of a canonical request; `amz_date` is "YYYYMMDDTHHMMSSZ".
std::string SigV4Signature(const std::string& canonical_request, const std::string& secret_access_key,
                           const std::string& amz_date, const std::string& region, const std::string& service);

}  // namespace kelpo::dnsprovider
