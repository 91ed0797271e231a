// Google Cloud DNS (API v1) client: an OAuth access token from the service
// account's signed assertion (kept until shortly before it expires), the
// managed zone given or found by DNS name, the TXT record set changed in one
// change (the old set deleted with its exact data, the new one added), and
// Present finishing once the change is done.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/dnsprovider/api_caller.h"
#include "backend/internal/dnsprovider/google_jwt.h"
#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

struct GoogleCloudConfig {
  ServiceAccount account;
  std::string project;
  std::string zone_id;  // empty: found from the record's name
  std::string base_url = "https://dns.googleapis.com/dns/v1";
  std::string token_url = "https://oauth2.googleapis.com/token";
  int ttl = 60;
  acme::PropagationTiming timing{std::chrono::minutes(3), std::chrono::seconds(5)};
  core::Duration change_timeout = std::chrono::minutes(2);
  core::Duration change_interval = std::chrono::seconds(2);
};

core::Result<std::unique_ptr<TXTRecordProvider>> NewGoogleCloudProvider(GoogleCloudConfig config, ClientDeps deps);

}  // namespace kelpo::dnsprovider
