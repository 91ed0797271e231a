// Liveness, readiness, status, the metrics exposition and the frontend
// fallback.
#pragma once

#include <functional>
#include <string>

#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/metrics/metrics.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::httpapi {

struct CoreRoutes {
  const LiveConfig* config = nullptr;
  // Readiness reads the configured credentials; /metrics the bearer token.
  secretstore::Getter* secrets = nullptr;
  ReadinessCheck readiness;                    // absent: the database counts as up
  std::function<bool(Request&)> has_session;   // the status endpoint's session probe
  metrics::Registry* metrics = nullptr;        // absent: /metrics answers 501
  repository::DomainRepository* domains = nullptr;  // certificate times of /metrics
  repository::RenewalStateReader* renewal_states = nullptr;  // the CA's renewal windows of /metrics
  CertificateReader* certificates = nullptr;
  std::string frontend_dir;  // empty: no frontend
  logging::Logger* logger = nullptr;
};

// /healthz, /readyz, /metrics, /api/v1/status and the fallback for every
// unmatched request.
void RegisterCoreRoutes(Router& router, CoreRoutes deps);

class CoreHandlers {
 public:
  explicit CoreHandlers(CoreRoutes deps) : d_(std::move(deps)) {}

  void Health(Request& req, Response& res) const;
  void Ready(Request& req, Response& res) const;
  void Status(Request& req, Response& res) const;
  void Metrics(Request& req, Response& res) const;
  void Frontend(Request& req, Response& res) const;

 private:
  // OK for the local scraper or a bearer of the metrics token; else why not.
  core::Status CheckMetricsAccess(Request& req) const;

  const CoreRoutes d_;
};

}  // namespace kelpo::httpapi
