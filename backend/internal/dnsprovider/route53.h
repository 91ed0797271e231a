// AWS Route 53 (API 2013-04-01, REST/XML) client: the hosted zone given or
// found by name, the TXT record set of the name changed in one transaction
// (the old set deleted with its exact values, the new one created), and
// Present finishing once the change is INSYNC. Requests are signed with
// Signature Version 4.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct Route53Config {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  std::string hosted_zone_id;  // empty: found from the record's name
  std::string base_url;        // empty: the endpoint of the region's partition
  int ttl = 60;
  acme::PropagationTiming timing{std::chrono::minutes(2), std::chrono::seconds(4)};
  core::Duration change_timeout = std::chrono::minutes(2);  // waiting for INSYNC
  core::Duration change_interval = std::chrono::seconds(4);
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewRoute53Provider(Route53Config config, ClientDeps deps);

// Route 53 is one global service per AWS partition: its endpoint and the
// region requests are signed for follow from the configured region.
struct Route53Partition {
  std::string endpoint;
  std::string signing_region;
};
Route53Partition Route53PartitionOf(const std::string& region);

}  // namespace kelpo::dnsprovider
