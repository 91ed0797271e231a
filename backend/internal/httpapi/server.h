// The API server: the collaborators composition hands it, the live
// configuration and sessions every endpoint group shares, the route table
// built from the groups, and the listener it stops.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/core/env.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/httpapi/authenticator.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/metrics/metrics.h"
#include "backend/internal/repository/domain_facts_repository.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/expiry_timeline_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/repository/user_repository.h"
#include "backend/internal/secretstore/views.h"
#include "backend/internal/setup/applier.h"
#include "backend/internal/setup/dns_verification.h"
#include "backend/internal/sshkey/service.h"

namespace kelpo::httpapi {

// Answers 500 with an empty body when a handler fails unexpectedly (the
// failure is logged at error level when a logger is given); the request-ID
// header is kept.
Middleware RecoveryMiddleware(logging::Logger* logger);
void Recover(logging::Logger* logger, Request& req, Response& res, const Handler& next);

// Every collaborator may be absent; the endpoints without theirs answer 501
// (or as their group says).
struct Dependencies {
  config::Config config;
  std::string config_path;
  std::string frontend_dir;  // empty: <paths.install>/web
  logging::Logger* logger = nullptr;
  repository::DomainRepository* domains = nullptr;
  repository::RenewalStateReader* renewal_states = nullptr;  // absent: no renewal facts in views or /metrics
  repository::DomainFactsReader* domain_facts = nullptr;      // absent: the paged list has no task facts
  repository::ExpiryTimelineReader* expiry_timeline = nullptr;  // absent: the timeline answers 501
  ListProfilesFn list_profiles;  // absent: the profile list answers 501
  repository::ServerRepository* servers = nullptr;
  repository::UserRepository* users = nullptr;
  sshkey::Service* ssh_keys = nullptr;
  secretstore::Views secrets;  // each group takes the views it uses
  repository::AuditRepository* audit = nullptr;
  repository::AuditReader* audit_log = nullptr;  // GET /audit-logs
  repository::TaskRepository* tasks = nullptr;
  ReadinessCheck readiness;  // composition supplies a database ping
  IssueCertificateFn issue_certificate;
  CertificateReader* current_certificate = nullptr;
  DeployCertificateFn deploy_certificate;
  ImportCertificateFn import_certificate;
  RestoreVersionFn restore_certificate_version;
  RunRenewalFn run_renewal;
  setup::DNSVerificationManager* setup_dns = nullptr;  // online DNS test sessions
  UpdateRenewalPolicyFn update_renewal_policy;
  ApplyConfigurationFn apply_configuration;  // absent: nothing runs with the configuration but the API
  // First-run apply: the management certificate, its rollback and the host
  // firewall rule.
  setup::SetupCertificateIssuer issue_setup_certificate;
  setup::CertificateRollback rollback_setup_certificate = certificate::RollbackSavedResource;
  firewall::Manager* firewall = nullptr;
  // The password-reset state file (kelpo-admin-reset.json in paths.data);
  // empty: /reset always answers 404.
  std::string reset_state_path;
  core::Env* env = nullptr;              // clock and randomness; the real one when null
  metrics::Registry* metrics = nullptr;  // absent: /metrics answers 501
};

// Something that stops a listener within a context (the network listener).
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual core::Status Stop(const core::Context& ctx) = 0;
};

class Server {
 public:
  explicit Server(Dependencies deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router as a handler; safe for concurrent use.
  Handler GetHandler();
  // Stops and detaches the listener attached with AttachListener, if any.
  core::Status Shutdown(const core::Context& ctx);
  void AttachListener(Stoppable* listener);

  // A copy of the live configuration (taken under the read lock).
  config::Config CurrentConfig() const { return config_.Current(); }
  void ReplaceConfig(config::Config cfg) { config_.Replace(std::move(cfg)); }

  // Session probe of the status endpoint: true when the request carries a
  // live signed-in session.
  std::function<bool(Request&)> has_session;

 private:
  void RequestMiddleware(Request& req, Response& res, const Handler& next) const;
  // One step per endpoint group; each receives only what it uses.
  void RegisterRoutes(Dependencies deps);

  logging::Logger* const logger_;
  core::Env* const env_;
  LiveConfig config_;
  Authenticator sessions_;
  Router router_;
  std::mutex listener_mu_;
  Stoppable* listener_ = nullptr;
};

}  // namespace kelpo::httpapi
