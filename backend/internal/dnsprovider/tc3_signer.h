// Tencent Cloud API 3.0 signing (TC3-HMAC-SHA256) of a JSON POST to "/".
#pragma once

#include <cstdint>
#include <string>

namespace kelpo::dnsprovider {

struct TC3Request {
  std::string host;     // "dnspod.tencentcloudapi.com"
  std::string service;  // "dnspod"
  std::string content_type = "application/json; charset=utf-8";
  std::string payload;
  int64_t timestamp = 0;  // Unix seconds, also sent as X-TC-Timestamp
};

// "TC3-HMAC-SHA256 Credential=<id>/<date>/<service>/tc3_request, SignedHeaders=content-type;host, Signature=<hex>".
std::string TC3Authorization(const TC3Request& request, const std::string& secret_id, const std::string& secret_key);

}  // namespace kelpo::dnsprovider
