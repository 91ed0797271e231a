// Huawei Cloud DNS (API v2) client: public zones listed, the TXT record set
// of the name read, created, updated or deleted, requests signed with AK/SK
// at the region's endpoint.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct HuaweiCloudConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  // "{region}" is replaced by the region.
  std::string base_url = "https://dns.{region}.myhuaweicloud.com";
  int ttl = 60;
  acme::PropagationTiming timing{std::chrono::minutes(2), std::chrono::seconds(5)};
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewHuaweiCloudProvider(HuaweiCloudConfig config, ClientDeps deps);

}  // namespace kelpo::dnsprovider
