/*
 * Builds the backend from one configuration and takes it down again. NewWithConfigPath opens the
 * log, the database and the secret store, clears up after the previous run, then wires the
 * services from the bottom up, ending with the API server and the audit maintenance. The services
 * reach one another through plain pointers to objects that App owns, so a build step can use just
 * what earlier steps created. API requests enter through the callbacks in httpapi::Dependencies
 * and go on to the workflow, the certificate service or the scheduler. Close stops background work
 * and the server before the database and the log they use.
 */
#include "backend/internal/app/app.h"

#include <cstdio>

#include "backend/internal/acme/issuer.h"
#include "backend/internal/admin/reset_state.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/certificate/remote_validator.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/text.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/firewall/manager_for_os.h"

namespace kelpo::app {

using namespace std::chrono_literals;

namespace {

// Stops at the first directory that cannot be made and leaves the ones made before it in place. It
// runs before there is a logger, so the failure can only travel back in the returned status.
core::Status MakeRunDirectories(const config::Config& cfg) {
  for (const std::string* dir : {&cfg.paths.install, &cfg.paths.data, &cfg.paths.log, &cfg.paths.backup}) {
    if (auto s = core::MakeDirs(*dir, 0750); !s.ok()) return core::Status::Wrap("创建运行目录失败：", s);
  }
  // Keys and secrets live below these two: owner only, tightened if looser.
  for (const std::string* dir : {&cfg.paths.certificate, &cfg.paths.config}) {
    if (auto s = core::MakePrivateDirs(*dir); !s.ok()) return core::Status::Wrap("创建运行目录失败：", s);
  }
  return core::Status::OK();
}

}  // namespace

// The order of the steps is the dependency order: a builder reads members that earlier ones
// filled, and moving one up would hand a null pointer to a service that keeps it. Validation comes
// first, so a rejected configuration leaves nothing on disk. Only the stores, the repositories and
// the recovery can fail once the log is open; the Build steps return nothing.
core::Result<std::unique_ptr<App>> App::NewWithConfigPath(const core::Context& ctx, const std::string& config_path,
                                                          const config::Config& cfg, Options options) {
  KELPO_RETURN_IF_ERROR(cfg.Validate());
  KELPO_RETURN_IF_ERROR(MakeRunDirectories(cfg));
  // Has to follow MakeRunDirectories, which creates the log directory.
  auto logger = logging::New(cfg.paths.log, logging::Level::kInfo);
  if (!logger.ok()) return core::Status::Wrap("初始化日志失败：", logger.status());

  // From here on a failing step returns and `app` closes what is open so far
  // (the database, then the log).
  std::unique_ptr<App> app(new App());
  app->config_ = cfg;
  // Kept beyond start-up: ApplyConfiguration may start the renewal loop much later and passes it
  // this context.
  app->background_ = ctx;
  // From here on env_ is not null. An injected Env is borrowed, not owned, so it has to outlive
  // the App.
  app->env_ = options.env != nullptr ? options.env : core::Env::Default();
  app->logger_ = std::move(logger).value();
  // Created before any metered wrapper, since those take the registry as a raw pointer.
  app->metrics_ = std::make_unique<metrics::Registry>(app->env_->Now());

  KELPO_RETURN_IF_ERROR(app->OpenStores(ctx, cfg));
  KELPO_RETURN_IF_ERROR(app->OpenRepositories(ctx, cfg));
  KELPO_RETURN_IF_ERROR(app->RecoverPreviousRun(ctx, cfg));
  app->BuildDNSTest(cfg);
  app->BuildCertificateServices(cfg);
  app->BuildWorkflow(cfg);
  app->firewall_ = firewall::NewManagerForOS(firewall::CurrentSystem());
  // Gets options.env as the caller gave it, not the resolved env_, so null stays null for the API
  // server.
  app->BuildHTTP(config_path, cfg, options.env);

  // The maintenance callback captures the repository rather than the App. The pointer stays good
  // because audit_ is declared before maintenance_, so it is destroyed after it, and Close stops
  // the maintenance before the database closes.
  repository::SQLAuditRepository* const audit = app->audit_.get();
  app->maintenance_ = std::make_unique<AuditMaintenance>(
      app->env_,
      [audit](const core::Context& c, core::TimePoint cutoff) { return audit->PruneExpiredAuditLogs(c, cutoff); },
      app->logger_.get());
  return app;
}

// The schema is migrated before any repository exists, so no query can meet old tables. If the
// secret store then fails to open, database_ is already set and the App's destructor closes it.
core::Status App::OpenStores(const core::Context& ctx, const config::Config& cfg) {
  auto db = database::Open(ctx, cfg.database, env_);
  if (!db.ok()) return db.status();
  database_.emplace(std::move(db).value());
  KELPO_RETURN_IF_ERROR(database::Migrate(ctx, database_->DB().get(), cfg.database.driver));

  auto store = secretstore::Store::Open(cfg.paths.config, env_);
  if (!store.ok()) return core::Status::Wrap("初始化敏感信息存储失败：", store.status());
  secret_store_ = std::move(store).value();
  return core::Status::OK();
}

// All the repositories made here share one pool and therefore the same database. The super
// administrator is written from the configuration only when setup is complete and both a user name
// and a password hash are present; before that the start goes on without one.
core::Status App::OpenRepositories(const core::Context& ctx, const config::Config& cfg) {
  const std::shared_ptr<database::Pool> pool = database_->DB();
  domains_ = std::make_unique<repository::SQLDomainRepository>(pool, env_);
  servers_ = std::make_unique<repository::SQLServerRepository>(pool, env_);
  users_ = std::make_unique<repository::SQLUserRepository>(pool, cfg.database.driver, env_);
  tasks_ = std::make_unique<repository::SQLTaskRepository>(pool, env_);
  leases_ = std::make_unique<repository::SQLLeaseRepository>(pool);
  audit_ = std::make_unique<repository::SQLAuditRepository>(pool, env_);
  if (cfg.setup_ready && !cfg.admin.username.empty() && !cfg.admin.password_hash.empty()) {
    auth::User admin;
    // The fixed ID ties the configured account to the same user on every start, even after its
    // user name in the configuration has changed.
    admin.id = auth::kPrimarySuperAdminID;
    admin.username = cfg.admin.username;
    admin.email = cfg.admin.email;
    admin.password_hash = cfg.admin.password_hash;
    if (auto s = users_->EnsureSuperAdmin(ctx, admin); !s.ok()) {
      return core::Status::Wrap("初始化超级管理员用户失败：", s);
    }
  }
  return core::Status::OK();
}

// Releasing leases comes before failing tasks. Recovery passes over tasks whose lease is still
// held, so this installation's own stale leases would otherwise shield the very tasks that have to
// be marked as failed.
core::Status App::RecoverPreviousRun(const core::Context& ctx, const config::Config& cfg) {
  logging::Logger* const log = logger_.get();
  // This run holds the installation's instance lock, so operations its
  // earlier runs held are over; other installations' leases only expire.
  const std::string installation = InstallationID(cfg.paths.config);
  // The slash closes the ID: as a prefix, "a1/" cannot match an owner under "a12/", while "a1"
  // could.
  auto released = leases_->ReleaseOwnedBy(ctx, installation + "/");
  if (!released.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", released.status());
  // Work the previous run left unfinished can no longer finish: its tasks
  // fail, and a domain it left "issuing" would otherwise stay so forever,
  // hiding it from the renewal scheduler and the operator. Tasks another
  // process sharing the database still holds a lease for are its own.
  auto recovered = tasks_->RecoverInterruptedTasks(ctx, env_->Now());
  if (!recovered.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", recovered.status());
  if (*recovered > 0) log->Warn("服务重启前未完成任务已标记为失败", {{"count", *recovered}});
  // Made after the release above, so that no lease this run takes can be among those dropped.
  operations_ = std::make_unique<DomainOperations>(leases_.get(), installation, env_, log);
  auto issuing = domains_->RecoverInterruptedIssuing(ctx);
  if (!issuing.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", issuing.status());
  if (*issuing > 0) log->Warn("服务重启前未完成申请的域名已标记为失败", {{"count", *issuing}});

  // The cutoff lies one retention period before now. Unlike the recovery steps, a failure here is
  // only logged: old audit entries do no harm to a start, and the maintenance prunes with the same
  // call later.
  auto pruned = audit_->PruneExpiredAuditLogs(ctx, env_->Now() - kAuditRetention);
  if (!pruned.ok()) {
    log->Warn("启动时清理过期审计日志失败", {logging::ErrAttr(pruned.status())});
  } else if (*pruned > 0) {
    log->Info("启动时已清理过期审计日志", {{"count", *pruned}});
  }
  return core::Status::OK();
}

// Fills dns_clients_ first, then the factory that looks clients up in it, then the tester and the
// verification manager on top of that factory.
void App::BuildDNSTest(const config::Config& cfg) {
  // One factory builds the DNS providers for the credential test and for
  // issuance; the test watches public DNS through the ACME client's resolvers.
  dns_http_ = httpclient::NewClient();
  // One counting wrapper per provider in the catalogue, all over the single dns_http_ client, so
  // calls are told apart by provider ID while connections come from one place.
  for (const dnsprovider::Descriptor& d : dnsprovider::Catalog()) {
    dns_clients_[d.id] =
        std::make_unique<MeteredHTTPClient>(dns_http_.get(), metrics_.get(), env_, metrics::Peer::kDNSAPI, d.id);
  }
  dns_providers_ = std::make_unique<dnsprovider::ChallengeProviderFactory>(
      [this](const std::string& id) -> httpclient::Client* {
        // Looked up with find because operator[] would insert a null client for an unknown ID. An
        // ID outside the catalogue gets the plain client, so its calls work but are not counted.
        const auto found = dns_clients_.find(id);
        return found != dns_clients_.end() ? found->second.get() : dns_http_.get();
      },
      env_);
  challenge_providers_ = std::make_unique<ChallengeProviders>(dns_providers_.get());
  public_dns_ = setup::NewPublicDNS();
  // The timeout and polling interval are the same two settings the issuer factory receives, so the
  // credential test waits for a DNS record as long as a real issuance would.
  dns_tester_ = std::make_unique<setup::Tester>(
      dns_providers_.get(), public_dns_.get(), std::chrono::seconds(cfg.acme.propagation_timeout_secs),
      std::chrono::seconds(cfg.acme.propagation_polling_interval_secs), env_, logger_.get());
  dns_verification_ = std::make_unique<setup::DNSVerificationManager>(dns_tester_.get(), secret_store_.get(), env_);
}

// Needs the repositories, the secret store and the challenge providers from the earlier steps. It
// builds three groups: issuance with its adapters, deployment over SSH, and notification.
void App::BuildCertificateServices(const config::Config& cfg) {
  secretstore::Store* const secrets = secret_store_.get();
  acme_transport_ = httpclient::NewClient();
  acme_http_ = std::make_unique<MeteredHTTPClient>(acme_transport_.get(), metrics_.get(), env_, metrics::Peer::kACME,
                                                   cfg.acme.ca);
  logging::Logger* const log = logger_.get();
  ssh_keys_ = std::make_unique<sshkey::Service>(sshkey::SecretAccess::Of(secrets), env_);
  accounts_ = std::make_unique<acme::AccountRepository>(acme::AccountSecretStore::Of(secrets));
  domain_state_ = std::make_unique<RepositoryDomains>(domains_.get());
  domain_servers_ = std::make_unique<RepositoryServers>(servers_.get());
  // The service keeps pointers to its collaborators, so they must live longer than it does. The
  // order of the members in the class sees to that, as members are destroyed in reverse order of
  // declaration.
  certificates_ = std::make_unique<certservice::Service>(
      cfg, certservice::ServiceDeps{
               .repository = domain_state_.get(),
               .credentials = secrets,
               .providers = challenge_providers_.get(),
               .accounts = accounts_.get(),
               .store = certificate::FileStore{cfg.paths.certificate, cfg.paths.backup},
               .new_issuer = acme::NewIssuerFactory(std::chrono::seconds(cfg.acme.propagation_timeout_secs),
                                                    std::chrono::seconds(cfg.acme.propagation_polling_interval_secs),
                                                    acme::IssuerDeps{.http = acme_http_.get(), .env = env_, .logger = log}),
           });
  certificate_operations_ = std::make_unique<ServiceCertificates>(certificates_.get());

  ssh_factory_ = std::make_unique<deployment::SSHFactory>(secrets);
  deployment_ = std::make_unique<deployment::Service>(ssh_factory_.get(), env_, log);
  deployer_ = std::make_unique<ServiceDeployer>(deployment_.get());

  notifier_http_ = httpclient::NewClient();
  // Copied to a local so that the request ID callback captures the pointer itself instead of
  // `this`.
  core::Env* const env = env_;
  notifier_ = std::make_unique<notification::Service>(
      cfg.notification, notification::Collaborators{
                            .credentials = secrets,
                            .http = notifier_http_.get(),
                            .env = env,
                            .request_id = [env] { return notification::NewRequestID(env); },
                            .smtp_tls = notification::DefaultTLSSettings,
                            .zone = notification::SystemUTCOffset,
                        });
  // Wraps notifier_, which ApplyConfiguration keeps updating in place, so new mail settings reach
  // background mails without rebuilding this object.
  background_notifier_ =
      std::make_unique<notification::BackgroundNotifier>(notifier_.get(), LogNotificationFailure(log));
}

void App::BuildWorkflow(const config::Config& cfg) {
  logging::Logger* const log = logger_.get();
  // KELPO_HTTPS_CHECK_ADDRESS ("host:port") sends the post-deployment HTTPS
  // check to one address while still checking the domain's name, for sites
  // whose public name does not lead to the web server from this machine
  // (split DNS, a test bed).
  const certificate::RemoteValidator https_check{.dial_address =
                                                     core::GetEnv("KELPO_HTTPS_CHECK_ADDRESS").value_or("")};
  // The workflow sees only this wrapper, so deployments it starts are timed and counted whichever
  // operation led to them.
  metered_deployer_ = std::make_unique<MeteredDeployer>(deployer_.get(), metrics_.get(), env_);
  // Production and staging certificates get separate verifiers, because a staging certificate does
  // not lead to a publicly trusted root. Both use the same https_check, so the address override
  // applies to either.
  workflow_ = std::make_unique<CertificateWorkflow>(WorkflowDeps{
      .certificates = certificate_operations_.get(),
      .domains = domain_state_.get(),
      .servers = domain_servers_.get(),
      .deployment = metered_deployer_.get(),
      .notifier = background_notifier_.get(),
      .notify_error = LogNotificationFailure(log),
      .remote_verifier = MeteredVerifier(HTTPSVerifier(https_check), metrics_.get(), env_),
      .staging_remote_verifier = MeteredVerifier(StagingHTTPSVerifier(https_check), metrics_.get(), env_),
      .env = env_,
      .current_certificate = certificate_operations_->Current(),
      .logger = log,
      .operations = operations_.get(),
  });
  // Only the scheduler goes through this wrapper. An issuance asked for over the API calls
  // workflow_ directly and is counted by its own span in AddCertificateOperations, so neither kind
  // is counted as the other.
  metered_renewals_ = std::make_unique<MeteredRenewals>(workflow_.get(), metrics_.get(), env_);
  renewal_state_rows_ = std::make_unique<repository::SQLRenewalStateRepository>(database_->DB());
  domain_facts_ = std::make_unique<repository::SQLDomainFactsRepository>(database_->DB());
  expiry_timeline_ = std::make_unique<repository::SQLExpiryTimelineRepository>(database_->DB());
  renewal_states_ = std::make_unique<RepositoryRenewalStates>(renewal_state_rows_.get());
  // Reads the same certificate and backup directories as the certificate service and shares its
  // metered ACME client, so these requests are counted with the issuance traffic.
  renewal_info_ = std::make_unique<certservice::ACMERenewalInfoSource>(
      certificate::FileStore{cfg.paths.certificate, cfg.paths.backup},
      acme::DirectoryURLs::FromEnvironment(config::ProcessEnv()), acme_http_.get(), env_);
  // Only builds the scheduler. Start is called from ApplyConfiguration, or by whoever obtains the
  // scheduler through Renewal().
  renewal_ = std::make_unique<certservice::RenewalScheduler>(
      domain_state_.get(), metered_renewals_.get(), certservice::RenewalPolicyFromConfig(cfg.acme), env_,
      certservice::RenewalSupport{renewal_info_.get(), renewal_states_.get()});
}

// The callbacks capture raw pointers to the services, not the App. They live inside http_, which
// is declared after those services and so is destroyed before them.
void App::AddCertificateOperations(httpapi::Dependencies& deps) {
  CertificateWorkflow* const workflow = workflow_.get();
  deps.issue_certificate = [workflow, registry = metrics_.get(), env = env_](
                               const core::Context& c, const std::string& domain_id,
                               certservice::IssueResult* certificate, deployment::Report* report) {
    // The span covers the whole workflow call, and Done passes on whether it succeeded.
    const MeteredSpan span(registry, env, metrics::Operation::kIssue);
    core::Status s = workflow->IssueForHTTP(c, domain_id, certificate, report);
    span.Done(s.ok());
    return s;
  };
  // The workflow's result split into the two parts the endpoints answer with.
  const auto split = [](const core::Status& s, const CertificateWorkflowResult& out,
                        certservice::IssueResult* certificate, deployment::Report* report) {
    *certificate = out.certificate;
    *report = out.deployment;
    return s;
  };
  deps.deploy_certificate = [workflow, split](const core::Context& c, const std::string& domain_id,
                                              certservice::IssueResult* certificate, deployment::Report* report) {
    // Both parts are copied out before the status is returned, whatever that status is, so what
    // the workflow had filled in before a failure still reaches the endpoint.
    CertificateWorkflowResult out;
    const core::Status s = workflow->DeployCurrent(c, domain_id, &out);
    return split(s, out, certificate, report);
  };
  deps.import_certificate = [workflow, split](const core::Context& c, const certservice::ImportRequest& request,
                                              certservice::IssueResult* certificate, deployment::Report* report) {
    CertificateWorkflowResult out;
    const core::Status s = workflow->Import(c, request, &out);
    return split(s, out, certificate, report);
  };
  certservice::Service* const certificates = certificates_.get();
  certificate_reader_ = std::make_unique<httpapi::CertificateReaderOf<certservice::Service>>(certificates);
  deps.current_certificate = certificate_reader_.get();
  const DomainOperations* const operations = operations_.get();
  deps.restore_certificate_version = [certificates, operations](const core::Context& c, const std::string& domain_id,
                                                                const std::string& version)
      -> core::Result<certservice::IssueResult> {
    // Restoring bypasses the workflow, so it takes the domain's hold itself. The trimmed ID makes
    // " 42 " and "42" compete for the same hold. `hold` stays in scope until the restore has
    // returned, and the restore runs under the hold's context.
    auto hold = operations->Begin(c, core::TrimSpace(domain_id));
    if (!hold.ok()) return hold.status();
    return certificates->RestoreVersion((*hold)->ctx(), domain_id, version);
  };
  certservice::RenewalScheduler* const renewal = renewal_.get();
  deps.run_renewal = [renewal](const core::Context& c) { return renewal->RunOnce(c); };
  deps.update_renewal_policy = [renewal](const certservice::RenewalPolicy& policy) { renewal->UpdatePolicy(policy); };
  // Goes straight to the certificate service: the workflow's deployment, HTTPS check and
  // notification are not involved.
  deps.issue_setup_certificate = [certificates](const core::Context& c,
                                                const certservice::SetupCertificateRequest& request) {
    return certificates->IssueForSetup(c, request);
  };
}

void App::BuildHTTP(const std::string& config_path, const config::Config& cfg, core::Env* injected_env) {
  httpapi::Dependencies deps;
  deps.config = cfg;
  deps.config_path = config_path;
  deps.logger = logger_.get();
  deps.domains = domains_.get();
  deps.renewal_states = renewal_state_rows_.get();
  deps.domain_facts = domain_facts_.get();
  deps.expiry_timeline = expiry_timeline_.get();
  deps.list_profiles = [info = renewal_info_.get()](const core::Context& c, const std::string& environment) {
    return info->Profiles(c, environment);
  };
  deps.servers = servers_.get();
  deps.users = users_.get();
  deps.ssh_keys = ssh_keys_.get();
  deps.secrets = secretstore::Views::Of(secret_store_.get());
  deps.audit = audit_.get();
  deps.audit_log = audit_.get();
  deps.tasks = tasks_.get();
  // The callback owns a share of the pool, so the pointer it pings stays valid on its own account.
  deps.readiness = [pool = database_->DB()](const core::Context& c) { return pool->Ping(c); };
  // Also creates certificate_reader_, and must run before deps is moved into the server below.
  AddCertificateOperations(deps);
  deps.apply_configuration = [this](const config::Config& next, std::function<void()> released) {
    ApplyConfiguration(next, std::move(released));
  };
  deps.setup_dns = dns_verification_.get();
  deps.firewall = firewall_.get();
  deps.reset_state_path = admin::StatePath(cfg.paths.data);
  deps.env = injected_env;
  deps.metrics = metrics_.get();
  http_ = std::make_unique<httpapi::Server>(std::move(deps));
}

// Also runs for a partly built App when a start-up step fails, which is why Close tests each
// service before using it.
App::~App() {
  // The logger is closed by now: stderr is the only place left to report to.
  if (const core::Status s = Close(); !s.ok()) std::fprintf(stderr, "关闭 Kelpo 核心服务失败：%s\n", s.message().c_str());
}

// Updates the running services in place, so the pointers other services hold to them stay valid.
void App::ApplyConfiguration(const config::Config& next, std::function<void()> released) {
  certificates_->UpdateConfig(next, std::move(released));
  notifier_->UpdateSettings(next.notification);
  // Setup completed while running: renewals begin now, not at the next start.
  if (next.setup_ready && !closing_) renewal_->Start(background_);
}

core::Status App::Close() {
  // Set before waiting for the lock, so that a configuration applied from now on does not start
  // the renewal loop again.
  closing_ = true;
  // A second caller waits here until the first has finished closing.
  std::lock_guard<std::mutex> lock(close_mu_);
  if (renewal_) renewal_->Stop();
  if (maintenance_) maintenance_->Stop();
  core::Status first;
  if (http_) {
    // A fresh context rather than background_, which may already be cancelled at shutdown and
    // would leave running requests no time to finish.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
    first = http_->Shutdown(ctx);
    cancel();
  }
  // After the scheduler, the maintenance and the server, since all of them work on the database.
  // The log goes last, so the steps before it can still write to it.
  if (database_) database_->Close();
  if (logger_) {
    core::Status s = logger_->Close();
    // An earlier shutdown error wins: if both the server and the log fail, the caller gets the
    // server's status.
    if (first.ok()) first = s;
  }
  return first;
}

}  // namespace kelpo::app
