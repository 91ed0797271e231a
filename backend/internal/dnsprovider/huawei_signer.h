// Huawei Cloud API Gateway AK/SK signing (SDK-HMAC-SHA256).
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/dnsprovider/canonical.h"

namespace kelpo::dnsprovider {

// The headers to send besides the request's own: X-Sdk-Date and
// Authorization. Host, X-Sdk-Date, the request's headers and the body are signed.
Params SignHuawei(const SignableRequest& request, const std::string& access_key, const std::string& secret_key,
                  core::TimePoint now);

// The path as the gateway canonicalises it: segments encoded, ending in "/".
std::string HuaweiCanonicalURI(std::string_view path);
// The hex signature of a canonical request; `sdk_date` is "YYYYMMDDTHHMMSSZ".
std::string HuaweiSignature(const std::string& canonical_request, const std::string& secret_key,
                            const std::string& sdk_date);

}  // namespace kelpo::dnsprovider
