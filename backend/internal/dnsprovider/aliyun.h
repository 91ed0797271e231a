// Alibaba Cloud DNS (Alidns RPC API 2015-01-09) client: domains listed with
// DescribeDomains, records added with AddDomainRecord, found with
// DescribeDomainRecords and removed with DeleteDomainRecord, every request
// signed with the AccessKey (plus the STS token when one is given).
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct AliyunConfig {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string base_url = "https://alidns.aliyuncs.com";
  int ttl = 600;  // the smallest TTL every Alidns edition accepts
  acme::PropagationTiming timing{std::chrono::minutes(10), std::chrono::seconds(10)};
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewAliyunProvider(AliyunConfig config, ClientDeps deps);

}  // namespace kelpo::dnsprovider
