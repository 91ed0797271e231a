// Alibaba Cloud RPC API signing (signature version 1.0, HMAC-SHA1).
#pragma once

#include <string>

#include "backend/internal/dnsprovider/canonical.h"

namespace kelpo::dnsprovider {

// Base64 of HMAC-SHA1(secret + "&", method + "&%2F&" + encode(sorted query))
// over every parameter except "Signature".
std::string AliyunSignature(const std::string& method, const Params& params, const std::string& access_key_secret);

}  // namespace kelpo::dnsprovider
