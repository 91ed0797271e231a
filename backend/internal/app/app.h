// Composition: builds the backend from one validated configuration and owns
// every long-lived service until Close.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/internal/acme/account.h"
#include "backend/internal/app/maintenance.h"
#include "backend/internal/app/metered.h"
#include "backend/internal/app/challenge_providers.h"
#include "backend/internal/app/workflow.h"
#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/renewal_info_source.h"
#include "backend/internal/certservice/service.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/database/database.h"
#include "backend/internal/deployment/service.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/httpclient/client.h"
#include "backend/internal/logging/daily_logger.h"
#include "backend/internal/notification/background_notifier.h"
#include "backend/internal/notification/service.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/lease_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/repository/user_repository.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/setup/dns_verification.h"
#include "backend/internal/setup/public_dns.h"
#include "backend/internal/sshkey/service.h"

namespace kelpo::app {

// Composition's clock, randomness and cancellable pauses; tests inject fakes.
struct Options {
  core::Env* env = nullptr;  // null: the real one
};

class App {
 public:
  // Validates the configuration, creates the run directories, opens the log,
  // the database and the secret store, repairs what an interrupted previous
  // run left behind, wires the services and the API server, and starts the
  // audit maintenance. `ctx` bounds the start-up database work.
  static core::Result<std::unique_ptr<App>> NewWithConfigPath(const core::Context& ctx,
                                                              const std::string& config_path,
                                                              const config::Config& cfg, Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const config::Config& Config() const { return config_; }
  httpapi::Server* HTTP() { return http_.get(); }
  logging::Logger* Logger() { return logger_.get(); }
  metrics::Registry* Metrics() { return metrics_.get(); }
  certservice::RenewalScheduler* Renewal() { return renewal_.get(); }
  repository::SQLTaskRepository* Tasks() { return tasks_.get(); }
  repository::SQLDomainRepository* Domains() { return domains_.get(); }
  repository::SQLUserRepository* Users() { return users_.get(); }
  repository::SQLAuditRepository* Audit() { return audit_.get(); }
  setup::DNSVerificationManager* DNSVerification() { return dns_verification_.get(); }

  // Hands a configuration saved while running (settings, completed setup)
  // to the certificate service and the notifier, and starts the renewal
  // scheduler once setup is complete. `released` runs once no certificate
  // operation works with the previous configuration.
  void ApplyConfiguration(const config::Config& next, std::function<void()> released);

  // Stops the renewal scheduler and the audit maintenance, shuts the API
  // server down (5 s at most), closes the database and the log. Every step
  // runs even after an earlier failure; the first error is returned.
  // Idempotent.
  core::Status Close();

 private:
  App() = default;

  // The steps of NewWithConfigPath, in order; each builds on the ones before.
  core::Status OpenStores(const core::Context& ctx, const config::Config& cfg);
  core::Status OpenRepositories(const core::Context& ctx, const config::Config& cfg);
  // Marks what the previous run left unfinished as failed and prunes old audit entries.
  core::Status RecoverPreviousRun(const core::Context& ctx, const config::Config& cfg);
  void BuildDNSTest(const config::Config& cfg);
  void BuildCertificateServices(const config::Config& cfg);
  void BuildWorkflow(const config::Config& cfg);
  void BuildHTTP(const std::string& config_path, const config::Config& cfg, core::Env* injected_env);
  // The certificate operations of the API, over the workflow and the services.
  void AddCertificateOperations(httpapi::Dependencies& deps);

  config::Config config_;
  core::Env* env_ = nullptr;
  // The runtime's context, which the renewal loop runs under.
  core::Context background_ = core::Context::Background();
  std::atomic<bool> closing_{false};
  std::unique_ptr<logging::DailyLogger> logger_;
  std::unique_ptr<metrics::Registry> metrics_;  // outlives everything that records into it
  std::optional<database::Database> database_;
  std::unique_ptr<secretstore::Store> secret_store_;
  std::unique_ptr<repository::SQLDomainRepository> domains_;
  std::unique_ptr<repository::SQLServerRepository> servers_;
  std::unique_ptr<repository::SQLUserRepository> users_;
  std::unique_ptr<repository::SQLTaskRepository> tasks_;
  std::unique_ptr<repository::SQLAuditRepository> audit_;
  std::unique_ptr<repository::SQLLeaseRepository> leases_;
  std::unique_ptr<DomainOperations> operations_;
  std::unique_ptr<sshkey::Service> ssh_keys_;
  std::unique_ptr<acme::AccountRepository> accounts_;
  std::unique_ptr<httpclient::Client> dns_http_;
  // dns_http_ as each DNS provider uses it, counted for /metrics.
  std::map<std::string, std::unique_ptr<MeteredHTTPClient>> dns_clients_;
  std::unique_ptr<httpclient::Client> acme_transport_;  // the CA's connections, reused across orders
  std::unique_ptr<MeteredHTTPClient> acme_http_;
  std::unique_ptr<dnsprovider::ChallengeProviderFactory> dns_providers_;
  std::unique_ptr<ChallengeProviders> challenge_providers_;
  std::unique_ptr<setup::PublicDNS> public_dns_;
  std::unique_ptr<setup::Tester> dns_tester_;
  std::unique_ptr<setup::DNSVerificationManager> dns_verification_;
  std::unique_ptr<RepositoryDomains> domain_state_;
  std::unique_ptr<RepositoryServers> domain_servers_;
  std::unique_ptr<certservice::Service> certificates_;
  std::unique_ptr<ServiceCertificates> certificate_operations_;
  std::unique_ptr<deployment::SSHFactory> ssh_factory_;
  std::unique_ptr<deployment::Service> deployment_;
  std::unique_ptr<ServiceDeployer> deployer_;
  std::unique_ptr<httpclient::Client> notifier_http_;
  std::unique_ptr<notification::Service> notifier_;
  // The workflow's mails go out from here, after the operation has answered.
  std::unique_ptr<notification::BackgroundNotifier> background_notifier_;
  std::unique_ptr<MeteredDeployer> metered_deployer_;
  std::unique_ptr<MeteredRenewals> metered_renewals_;
  std::unique_ptr<CertificateWorkflow> workflow_;
  std::unique_ptr<repository::SQLRenewalStateRepository> renewal_state_rows_;
  std::unique_ptr<repository::SQLDomainFactsRepository> domain_facts_;
  std::unique_ptr<repository::SQLExpiryTimelineRepository> expiry_timeline_;
  std::unique_ptr<RepositoryRenewalStates> renewal_states_;
  std::unique_ptr<certservice::ACMERenewalInfoSource> renewal_info_;
  std::unique_ptr<certservice::RenewalScheduler> renewal_;
  std::unique_ptr<firewall::Manager> firewall_;
  std::unique_ptr<httpapi::CertificateReaderOf<certservice::Service>> certificate_reader_;
  std::unique_ptr<httpapi::Server> http_;
  std::unique_ptr<AuditMaintenance> maintenance_;
  std::mutex close_mu_;
};

}  // namespace kelpo::app
