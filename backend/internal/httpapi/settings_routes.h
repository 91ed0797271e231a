// Reading and changing the running configuration.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/secretstore/views.h"
#include "backend/internal/setup/dns_verification.h"

namespace kelpo::httpapi {

struct SettingsRoutes {
  LiveConfig* config = nullptr;
  std::string config_path;  // empty: changes answer 500
  // New notification credentials go in, replaced and refused ones out;
  // absent: they cannot be stored (or there is nothing to remove).
  secretstore::Putter* secret_putter = nullptr;
  secretstore::Deleter* secret_deleter = nullptr;
  secretstore::Checker* secret_checker = nullptr;  // absent: referenced secrets are not checked
  setup::DNSVerificationManager* verification = nullptr;  // vouches for a new DNS credential
  UpdateRenewalPolicyFn update_renewal_policy;
  ApplyConfigurationFn apply_configuration;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// GET and PUT /settings within `admin`.
void RegisterSettingsRoutes(RouteGroup& admin, SettingsRoutes deps);

class SettingsHandlers {
 public:
  explicit SettingsHandlers(SettingsRoutes deps) : d_(std::move(deps)) {}

  void Get(Request& req, Response& res) const;
  void Update(Request& req, Response& res) const;

 private:
  // Deletes each distinct non-blank secret reference (and ends the DNS test
  // sessions naming it), to the end even when the request is cancelled
  // (30 s at most); the failures, joined.
  core::Status RollbackCredentials(const core::Context& ctx, const std::vector<std::string>& refs) const;

  const SettingsRoutes d_;
};

}  // namespace kelpo::httpapi
