// Tencent Cloud DNSPod (API 3.0, version 2021-03-23) client, used for both
// "dnspod" and "tencentcloud": domains listed with DescribeDomainList,
// records created with CreateRecord, found with DescribeRecordList and
// removed with DeleteRecord; requests signed with TC3-HMAC-SHA256.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct DNSPodConfig {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
  std::string base_url = "https://dnspod.tencentcloudapi.com";
  int ttl = 600;  // the smallest TTL of DNSPod's free plan
  acme::PropagationTiming timing{std::chrono::minutes(10), std::chrono::seconds(10)};
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewDNSPodProvider(DNSPodConfig config, ClientDeps deps);

}  // namespace kelpo::dnsprovider
