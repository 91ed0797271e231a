// DNS providers and the online credential test, for administrators and for
// the first-run setup wizard.
#pragma once

#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/setup/dns_verification.h"

namespace kelpo::httpapi {

struct DNSRoutes {
  const LiveConfig* config = nullptr;                    // the propagation wait bounds a test
  setup::DNSVerificationManager* verification = nullptr;  // absent: the test answers 503
  logging::Logger* logger = nullptr;
};

// /dns/providers and /dns/test within `admin`; /api/v1/setup/dns/... behind
// `setup_only`.
void RegisterDNSRoutes(Router& router, RouteGroup& admin, const Middleware& setup_only, DNSRoutes deps);

class DNSHandlers {
 public:
  explicit DNSHandlers(DNSRoutes deps) : d_(std::move(deps)) {}

  void ListProviders(Request& req, Response& res) const;
  void Test(Request& req, Response& res) const;

 private:
  const DNSRoutes d_;
};

}  // namespace kelpo::httpapi
