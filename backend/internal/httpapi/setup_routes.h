// The first-run setup wizard's status and apply endpoints.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/secretstore/views.h"
#include "backend/internal/setup/applier.h"
#include "backend/internal/setup/dns_verification.h"

namespace kelpo::httpapi {

struct SetupRoutes {
  LiveConfig* config = nullptr;
  std::string config_path;
  setup::DNSVerificationManager* verification = nullptr;  // the DNS test session the apply consumes
  // The new notification credentials; absent: they cannot be stored.
  secretstore::Putter* secret_putter = nullptr;
  secretstore::Deleter* secret_deleter = nullptr;
  secretstore::Checker* secret_checker = nullptr;  // absent: referenced secrets are not checked
  // The management certificate, its rollback and the host firewall rule.
  setup::SetupCertificateIssuer issue_certificate;
  setup::CertificateRollback rollback_certificate = certificate::RollbackSavedResource;
  firewall::Manager* firewall = nullptr;
  ApplyConfigurationFn apply_configuration;  // absent: nothing else runs with the configuration
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /api/v1/setup/status and POST /api/v1/setup.
void RegisterSetupRoutes(Router& router, SetupRoutes deps);

// The HTTP status that answers a refused apply.
int RefusalStatus(setup::RefusalKind kind);

class SetupHandlers {
 public:
  explicit SetupHandlers(SetupRoutes deps) : d_(std::move(deps)) {}

  void Status(Request& req, Response& res) const;
  // Holds the configuration's write lock from start to answer, so sign-in,
  // the guards and the status wait for it and a second apply finds setup
  // complete.
  void Apply(Request& req, Response& res) const;

 private:
  const SetupRoutes d_;
};

}  // namespace kelpo::httpapi
