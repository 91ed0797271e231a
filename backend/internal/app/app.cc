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

core::Result<std::unique_ptr<App>> App::NewWithConfigPath(const core::Context& ctx, const std::string& config_path,
                                                          const config::Config& cfg, Options options) {
  KELPO_RETURN_IF_ERROR(cfg.Validate());
  KELPO_RETURN_IF_ERROR(MakeRunDirectories(cfg));
  auto logger = logging::New(cfg.paths.log, logging::Level::kInfo);
  if (!logger.ok()) return core::Status::Wrap("初始化日志失败：", logger.status());

  // From here on a failing step returns and `app` closes what is open so far
  // (the database, then the log).
  std::unique_ptr<App> app(new App());
  app->config_ = cfg;
  app->background_ = ctx;
  app->env_ = options.env != nullptr ? options.env : core::Env::Default();
  app->logger_ = std::move(logger).value();
  core::Env* const env = app->env_;
  app->metrics_ = std::make_unique<metrics::Registry>(env->Now());
  logging::Logger* const log = app->logger_.get();

  auto db = database::Open(ctx, cfg.database, env);
  if (!db.ok()) return db.status();
  app->database_.emplace(std::move(db).value());
  const std::shared_ptr<database::Pool> pool = app->database_->DB();
  KELPO_RETURN_IF_ERROR(database::Migrate(ctx, pool.get(), cfg.database.driver));

  auto store = secretstore::Store::Open(cfg.paths.config, env);
  if (!store.ok()) return core::Status::Wrap("初始化敏感信息存储失败：", store.status());
  app->secret_store_ = std::move(store).value();
  secretstore::Store* const secrets = app->secret_store_.get();
  app->secrets_ = std::make_unique<StoreSecrets>(secrets);

  app->domains_ = std::make_unique<repository::SQLDomainRepository>(pool, env);
  app->servers_ = std::make_unique<repository::SQLServerRepository>(pool, env);
  app->users_ = std::make_unique<repository::SQLUserRepository>(pool, cfg.database.driver, env);
  if (cfg.setup_ready && !cfg.admin.username.empty() && !cfg.admin.password_hash.empty()) {
    auth::User admin;
    admin.id = auth::kPrimarySuperAdminID;
    admin.username = cfg.admin.username;
    admin.email = cfg.admin.email;
    admin.password_hash = cfg.admin.password_hash;
    if (auto s = app->users_->EnsureSuperAdmin(ctx, admin); !s.ok()) {
      return core::Status::Wrap("初始化超级管理员用户失败：", s);
    }
  }

  // Work the previous run left unfinished can no longer finish: its tasks
  // fail, and a domain it left "issuing" would otherwise stay so forever,
  // hiding it from the renewal scheduler and the operator.
  app->tasks_ = std::make_unique<repository::SQLTaskRepository>(pool, env);
  auto recovered = app->tasks_->RecoverInterruptedTasks(ctx, env->Now());
  if (!recovered.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", recovered.status());
  if (*recovered > 0) log->Warn("服务重启前未完成任务已标记为失败", {{"count", *recovered}});
  // This run holds the installation's instance lock, so operations its
  // earlier runs held are over; other installations' leases only expire.
  app->leases_ = std::make_unique<repository::SQLLeaseRepository>(pool);
  const std::string installation = InstallationID(cfg.paths.config);
  auto released = app->leases_->ReleaseOwnedBy(ctx, installation + "/");
  if (!released.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", released.status());
  app->operations_ = std::make_unique<DomainOperations>(app->leases_.get(), installation, env, log);
  auto issuing = app->domains_->RecoverInterruptedIssuing(ctx);
  if (!issuing.ok()) return core::Status::Wrap("恢复服务重启前未完成任务失败：", issuing.status());
  if (*issuing > 0) log->Warn("服务重启前未完成申请的域名已标记为失败", {{"count", *issuing}});

  app->audit_ = std::make_unique<repository::SQLAuditRepository>(pool, env);
  auto pruned = app->audit_->PruneExpiredAuditLogs(ctx, env->Now() - kAuditRetention);
  if (!pruned.ok()) {
    log->Warn("启动时清理过期审计日志失败", {logging::ErrAttr(pruned.status())});
  } else if (*pruned > 0) {
    log->Info("启动时已清理过期审计日志", {{"count", *pruned}});
  }

  app->ssh_keys_ = std::make_unique<sshkey::Service>(sshkey::SecretAccess::Of(secrets), env);
  app->accounts_ = std::make_unique<acme::AccountRepository>(acme::AccountSecretStore::Of(secrets));

  // One factory builds the DNS providers for the credential test and for
  // issuance; the test watches public DNS through the ACME client's resolvers.
  app->dns_http_ = httpclient::NewClient();
  app->dns_providers_ = std::make_unique<dnsprovider::ChallengeProviderFactory>(app->dns_http_.get(), env);
  app->challenge_providers_ = std::make_unique<ChallengeProviders>(app->dns_providers_.get());
  app->public_dns_ = setup::NewPublicDNS();
  app->dns_tester_ = std::make_unique<setup::Tester>(
      app->dns_providers_.get(), app->public_dns_.get(), std::chrono::seconds(cfg.acme.propagation_timeout_secs),
      std::chrono::seconds(cfg.acme.propagation_polling_interval_secs), env, log);
  app->dns_verification_ = std::make_unique<setup::DNSVerificationManager>(app->dns_tester_.get(), secrets, env);

  app->domain_state_ = std::make_unique<RepositoryDomains>(app->domains_.get());
  app->domain_servers_ = std::make_unique<RepositoryServers>(app->servers_.get());
  const config::Config service_cfg = cfg;
  app->certificates_ = std::make_unique<certservice::Service>(
      service_cfg,
      certservice::ServiceDeps{
          .repository = app->domain_state_.get(),
          .credentials = secrets,
          .providers = app->challenge_providers_.get(),
          .accounts = app->accounts_.get(),
          .store = certificate::FileStore{cfg.paths.certificate, cfg.paths.backup},
          .new_issuer = acme::NewIssuerFactory(std::chrono::seconds(service_cfg.acme.propagation_timeout_secs),
                                               std::chrono::seconds(service_cfg.acme.propagation_polling_interval_secs),
                                               acme::IssuerDeps{.env = env, .logger = log}),
      });
  app->certificate_operations_ = std::make_unique<ServiceCertificates>(app->certificates_.get());

  app->ssh_factory_ = std::make_unique<deployment::SSHFactory>(secrets);
  app->deployment_ = std::make_unique<deployment::Service>(app->ssh_factory_.get(), env, log);
  app->deployer_ = std::make_unique<ServiceDeployer>(app->deployment_.get());

  app->notifier_http_ = httpclient::NewClient();
  app->notifier_ = std::make_unique<notification::Service>(
      cfg.notification, notification::Collaborators{
                            .credentials = secrets,
                            .http = app->notifier_http_.get(),
                            .env = env,
                            .request_id = [env] { return notification::NewRequestID(env); },
                            .smtp_tls = notification::DefaultTLSSettings,
                            .zone = notification::SystemUTCOffset,
                        });

  // KELPO_HTTPS_CHECK_ADDRESS ("host:port") sends the post-deployment HTTPS
  // check to one address while still checking the domain's name, for sites
  // whose public name does not lead to the web server from this machine
  // (split DNS, a test bed).
  const certificate::RemoteValidator https_check{.dial_address =
                                                     core::GetEnv("KELPO_HTTPS_CHECK_ADDRESS").value_or("")};
  app->metered_deployer_ = std::make_unique<MeteredDeployer>(app->deployer_.get(), app->metrics_.get(), env);
  app->workflow_ = std::make_unique<CertificateWorkflow>(WorkflowDeps{
      .certificates = app->certificate_operations_.get(),
      .domains = app->domain_state_.get(),
      .servers = app->domain_servers_.get(),
      .deployment = app->metered_deployer_.get(),
      .notifier = app->notifier_.get(),
      .notify_error = LogNotificationFailure(log),
      .remote_verifier = MeteredVerifier(HTTPSVerifier(https_check), app->metrics_.get(), env),
      .staging_remote_verifier = MeteredVerifier(StagingHTTPSVerifier(https_check), app->metrics_.get(), env),
      .env = env,
      .current_certificate = app->certificate_operations_->Current(),
      .logger = log,
      .operations = app->operations_.get(),
  });
  app->metered_renewals_ = std::make_unique<MeteredRenewals>(app->workflow_.get(), app->metrics_.get(), env);
  app->renewal_state_rows_ = std::make_unique<repository::SQLRenewalStateRepository>(pool);
  app->renewal_states_ = std::make_unique<RepositoryRenewalStates>(app->renewal_state_rows_.get());
  app->renewal_info_ = std::make_unique<certservice::ACMERenewalInfoSource>(
      certificate::FileStore{cfg.paths.certificate, cfg.paths.backup},
      acme::DirectoryURLs::FromEnvironment(config::ProcessEnv()), nullptr, env);
  app->renewal_ = std::make_unique<certservice::RenewalScheduler>(
      app->domain_state_.get(), app->metered_renewals_.get(), certservice::RenewalPolicyFromConfig(cfg.acme), env,
      certservice::RenewalSupport{app->renewal_info_.get(), app->renewal_states_.get()});

  app->firewall_ = firewall::NewManagerForOS(firewall::CurrentSystem());

  httpapi::Dependencies deps;
  deps.Config = cfg;
  deps.ConfigPath = config_path;
  deps.Logger = log;
  deps.Repository = app->domains_.get();
  deps.Servers = app->servers_.get();
  deps.Users = app->users_.get();
  deps.SSHKeys = app->ssh_keys_.get();
  deps.Secrets = app->secrets_.get();
  deps.Audit = app->audit_.get();
  deps.Tasks = app->tasks_.get();
  deps.Readiness = [pool](const core::Context& c) { return pool->Ping(c); };
  CertificateWorkflow* const workflow = app->workflow_.get();
  deps.IssueCertificate = [workflow, registry = app->metrics_.get(), env](
                              const core::Context& c, const std::string& domain_id,
                              certservice::IssueResult* certificate, deployment::Report* report) {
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
  deps.DeployCertificate = [workflow, split](const core::Context& c, const std::string& domain_id,
                                             certservice::IssueResult* certificate, deployment::Report* report) {
    CertificateWorkflowResult out;
    const core::Status s = workflow->DeployCurrent(c, domain_id, &out);
    return split(s, out, certificate, report);
  };
  deps.ImportCertificate = [workflow, split](const core::Context& c, const certservice::ImportRequest& request,
                                             certservice::IssueResult* certificate, deployment::Report* report) {
    CertificateWorkflowResult out;
    const core::Status s = workflow->Import(c, request, &out);
    return split(s, out, certificate, report);
  };
  certservice::Service* const certificates = app->certificates_.get();
  app->certificate_reader_ = std::make_unique<httpapi::CertificateReaderOf<certservice::Service>>(certificates);
  deps.CurrentCertificate = app->certificate_reader_.get();
  const DomainOperations* const operations = app->operations_.get();
  deps.RestoreCertificateVersion = [certificates, operations](const core::Context& c, const std::string& domain_id,
                                                              const std::string& version)
      -> core::Result<certservice::IssueResult> {
    auto hold = operations->Begin(c, core::TrimSpace(domain_id));
    if (!hold.ok()) return hold.status();
    return certificates->RestoreVersion((*hold)->ctx(), domain_id, version);
  };
  certservice::RenewalScheduler* const renewal = app->renewal_.get();
  deps.RunRenewal = [renewal](const core::Context& c) { return renewal->RunOnce(c); };
  deps.UpdateRenewalPolicy = [renewal](const certservice::RenewalPolicy& policy) { renewal->UpdatePolicy(policy); };
  App* const running = app.get();
  deps.ApplyConfiguration = [running](const config::Config& next, std::function<void()> released) {
    running->ApplyConfiguration(next, std::move(released));
  };
  deps.SetupDNS = app->dns_verification_.get();
  deps.Firewall = app->firewall_.get();
  deps.IssueSetupCertificate = [certificates](const core::Context& c,
                                              const certservice::SetupCertificateRequest& request) {
    return certificates->IssueForSetup(c, request);
  };
  deps.ResetStatePath = admin::StatePath(cfg.paths.data);
  deps.Env = options.env;
  deps.Metrics = app->metrics_.get();
  app->http_ = std::make_unique<httpapi::Server>(std::move(deps));

  repository::SQLAuditRepository* const audit = app->audit_.get();
  app->maintenance_ = std::make_unique<AuditMaintenance>(
      env, [audit](const core::Context& c, core::TimePoint cutoff) { return audit->PruneExpiredAuditLogs(c, cutoff); },
      log);
  return app;
}

App::~App() {
  // The logger is closed by now: stderr is the only place left to report to.
  if (const core::Status s = Close(); !s.ok()) std::fprintf(stderr, "关闭 Kelpo 核心服务失败：%s\n", s.message().c_str());
}

void App::ApplyConfiguration(const config::Config& next, std::function<void()> released) {
  certificates_->UpdateConfig(next, std::move(released));
  notifier_->UpdateSettings(next.notification);
  // Setup completed while running: renewals begin now, not at the next start.
  if (next.setup_ready && !closing_) renewal_->Start(background_);
}

core::Status App::Close() {
  closing_ = true;
  std::lock_guard<std::mutex> lock(close_mu_);
  if (renewal_) renewal_->Stop();
  if (maintenance_) maintenance_->Stop();
  core::Status first;
  if (http_) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
    first = http_->Shutdown(ctx);
    cancel();
  }
  if (database_) database_->Close();
  if (logger_) {
    core::Status s = logger_->Close();
    if (first.ok()) first = s;
  }
  return first;
}

}  // namespace kelpo::app
