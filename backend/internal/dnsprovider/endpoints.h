// Where each DNS API client sends its requests. Composition starts from the
// services' real endpoints; KELPO_DNS_API_BASE_<SERVICE> (and
// KELPO_DNS_API_TOKEN_URL_GOOGLECLOUD) replace them for the whole program,
// so an installation can be pointed at a local server.
#pragma once

#include <string>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/status.h"

namespace kelpo::dnsprovider {

struct Endpoints {
  std::string cloudflare = "https://api.cloudflare.com/client/v4";
  std::string aliyun = "https://alidns.aliyuncs.com";
  std::string dnspod = "https://dnspod.tencentcloudapi.com";         // "dnspod" and "tencentcloud"
  std::string huaweicloud = "https://dns.{region}.myhuaweicloud.com";  // {region} from the credentials
  std::string route53 = "";  // empty: the Route 53 endpoint of the region's partition
  std::string googlecloud = "https://dns.googleapis.com/dns/v1";
  std::string googlecloud_token = "https://oauth2.googleapis.com/token";

  // The real endpoints with the variables that are set (and not blank) applied.
  static Endpoints FromEnvironment(const core::EnvLookup& lookup);
};

// The variable names, in the order above.
inline constexpr const char* kEndpointVariables[] = {
    "KELPO_DNS_API_BASE_CLOUDFLARE",  "KELPO_DNS_API_BASE_ALIYUN",      "KELPO_DNS_API_BASE_DNSPOD",
    "KELPO_DNS_API_BASE_HUAWEICLOUD", "KELPO_DNS_API_BASE_ROUTE53",     "KELPO_DNS_API_BASE_GOOGLECLOUD",
    "KELPO_DNS_API_TOKEN_URL_GOOGLECLOUD"};

// An http(s) URL with a host, returned without trailing slashes; else
// "API 地址无效：<url>". Plain http is refused later by the HTTP client unless
// the host is a loopback address.
core::Result<std::string> CheckBaseURL(const std::string& url);
// CheckBaseURL in place.
core::Status UseBaseURL(std::string* url);

// A region name fit to be put into a host name ("cn-north-4").
bool ValidRegion(const std::string& region);

}  // namespace kelpo::dnsprovider
