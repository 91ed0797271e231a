// Cloudflare API v4 client: zones looked up by name with the zone token, TXT
// records created, listed and deleted with the API token.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct CloudflareConfig {
  std::string api_token;
  std::string zone_token;  // empty: the API token
  std::string base_url = "https://api.cloudflare.com/client/v4";
  int ttl = 120;  // Cloudflare's smallest non-automatic TTL
  acme::PropagationTiming timing{std::chrono::minutes(2), std::chrono::seconds(2)};
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewCloudflareProvider(CloudflareConfig config, ClientDeps deps);

}  // namespace kelpo::dnsprovider
