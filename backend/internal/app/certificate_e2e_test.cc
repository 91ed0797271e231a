// A renewal end to end with real peers: the domain and its server in SQLite,
// the ACME issuer against Pebble (dns-01 answered through challtestsrv), the
// certificate file store in a temporary directory, the SSH deployment into a
// loopback sshd, and the HTTPS check against an openssl s_server that serves
// the files as installed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/app/workflow.h"
#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/service.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/deployment/plan.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::app {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;

const core::Context kCtx = core::Context::Background();

// Issues ChallTestSrvProvider for the configured provider's credentials.
class ChallTestSrvProviders : public certservice::ProviderFactory {
 public:
  explicit ChallTestSrvProviders(const acme::testing::PebbleServers* pebble) : pebble_(pebble) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const secretstore::Values& credentials) override {
    EXPECT_EQ(provider_id, "cloudflare");
    EXPECT_EQ(credentials.at("api_token"), "dns-token");
    return std::unique_ptr<acme::ChallengeProvider>(std::make_unique<acme::testing::ChallTestSrvProvider>(pebble_));
  }

 private:
  const acme::testing::PebbleServers* pebble_;
};

class RecordingNotifier : public notification::Notifier {
 public:
  std::vector<notification::Event> events;
  core::Status Send(const core::Context&, const notification::Event& event) override {
    events.push_back(event);
    return core::Status::OK();
  }
};

// Resolves every name to the loopback server, as public DNS would to the web server.
class LoopbackDialer : public certificate::Dialer {
 public:
  explicit LoopbackDialer(int port) : port_(port) {}
  core::Result<int> Dial(const core::Context& ctx, const std::string&, const std::string&) override {
    return tcp_.Dial(ctx, "127.0.0.1", std::to_string(port_));
  }

 private:
  certificate::TcpDialer tcp_{std::chrono::seconds(10)};
  int port_;
};

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CertificateEndToEnd, RenewalIssuesInstallsVerifiesAndNotifies) {
  testsupport::TempDir tmp;
  acme::testing::PebbleServers pebble;
  ASSERT_TRUE(pebble.ok()) << "pebble did not start";
  auto sshd = deployment::testing::SSHDServer::Start();
  ASSERT_TRUE(sshd.ok()) << sshd.status().message();
  auto ssh_key = deployment::testing::GenerateKey(tmp.path(), "deploy", "-t ed25519 -N ''");
  ASSERT_TRUE(ssh_key.ok()) << ssh_key.status().message();
  (*sshd)->Authorize(ssh_key->public_key);

  // Secrets: the DNS credential and the server's SSH key.
  auto store = secretstore::Store::Open(tmp.Join("config"));
  ASSERT_TRUE(store.ok()) << store.status().message();
  ASSERT_TRUE((*store)->Put(kCtx, "secret://dns/cloudflare", {{"api_token", "dns-token"}}).ok());
  ASSERT_TRUE((*store)->Put(kCtx, "secret://ssh/deploy", {{"private_key", ssh_key->private_key}, {"passphrase", ""}}).ok());

  // The domain (never issued) and its server in SQLite.
  config::DatabaseConfig db_cfg;
  db_cfg.driver = "sqlite";
  db_cfg.dsn = tmp.Join("data/kelpo.db");
  db_cfg.max_open_conns = 4;
  db_cfg.max_idle_conns = 2;
  auto db = database::Open(kCtx, db_cfg);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE(database::Migrate(kCtx, db->DB().get(), "sqlite").ok());
  repository::SQLDomainRepository domain_repo(db->DB());
  repository::SQLServerRepository server_repo(db->DB());
  auto created = domain::NewDomainWithOptions("shop.example.com", "san", {"*.shop.example.com"}, true, "staging", "");
  ASSERT_TRUE(created.ok()) << created.status().message();
  ASSERT_TRUE(domain_repo.Create(kCtx, *created).ok());
  const std::string remote_root = tmp.Join("remote");
  deployment::Server server;
  server.id = domain::NewID();
  server.name = "web-1";
  server.address = "127.0.0.1";
  server.port = (*sshd)->port();
  server.username = (*sshd)->user();
  server.private_key_ref = "secret://ssh/deploy";
  server.host_key_fingerprint = (*sshd)->host_key_fingerprint();
  server.certificate_path = remote_root + "/{域名}/{证书类型}/cert.pem";
  server.certificate_chain_path = remote_root + "/{域名}/{证书类型}/fullchain.pem";
  server.private_key_path = remote_root + "/{域名}/{证书类型}/key.pem";
  server.web_server = "custom";
  server.validation_command = {"test", "-s", remote_root + "/shop.example.com/san/fullchain.pem"};
  server.reload_command = {"true"};
  ASSERT_TRUE(server_repo.CreateServer(kCtx, server).ok());
  ASSERT_TRUE(server_repo.ReplaceDomainServers(kCtx, created->id, {server.id}).ok());

  // The certificate service with the real issuer, account store and file store.
  config::Config cfg;
  cfg.dns = {"cloudflare", "secret://dns/cloudflare", "verified"};
  cfg.acme.account_email = "ops@example.com";
  auto http = httpclient::NewClient({.ca_file = pebble.TLSCertFile()});
  auto resolver = acme::NewAresResolver({pebble.DNSResolver()});
  acme::testing::ShortSleepEnv short_sleeps;
  acme::AccountRepository accounts(acme::AccountSecretStore::Of(store->get()));
  ChallTestSrvProviders providers(&pebble);
  RepositoryDomains domains(&domain_repo);
  const certservice::Service certificates(
      cfg, certservice::ServiceDeps{
               &domains, store->get(), &providers, &accounts,
               certificate::FileStore{tmp.Join("ssl"), tmp.Join("backups")},
               acme::NewIssuerFactory(30s, 1s,
                                      {{pebble.DirectoryURL(), pebble.DirectoryURL()}, http.get(), resolver.get(),
                                       &short_sleeps})});

  // The HTTPS check: a web server started on the files as installed, checked
  // against Pebble's root.
  std::vector<std::string> verified_endpoints;
  const std::string installed = remote_root + "/shop.example.com/san";
  RemoteVerifier verifier = [&](const core::Context& ctx, const std::string& endpoint,
                                const std::vector<std::string>& expected) -> core::Result<certificate::ValidationResult> {
    verified_endpoints.push_back(endpoint);
    const std::string full = ReadAll(installed + "/fullchain.pem");
    const std::string end_marker = "-----END CERTIFICATE-----\n";
    testsupport::WriteAll(tmp.Join("chain.pem"), full.substr(full.find(end_marker) + end_marker.size()));
    const int port = testsupport::FreePort();
    testsupport::Process web({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              installed + "/cert.pem", "-key", installed + "/key.pem", "-cert_chain",
                              tmp.Join("chain.pem"), "-www", "-quiet"},
                             tmp.Join("s_server.log"));
    if (!testsupport::WaitForPort(port)) return core::Status::Error("s_server did not start");
    LoopbackDialer dialer(port);
    auto roots = certificate::CertPool::FromPEM(pebble.RootPEM(0));
    if (!roots.ok()) return roots.status();
    const certificate::RemoteValidator validator{.roots = *roots, .dialer = &dialer};
    return validator.ValidateHTTPS(ctx, endpoint, expected);
  };

  deployment::SSHFactory ssh(store->get());
  const deployment::Service deployment_service(&ssh);
  ServiceDeployer deployer(&deployment_service);
  RepositoryServers servers(&server_repo);
  ServiceCertificates operations(&certificates);
  RecordingNotifier notifier;
  CertificateWorkflow workflow(WorkflowDeps{.certificates = &operations,
                                            .domains = &domains,
                                            .servers = &servers,
                                            .deployment = &deployer,
                                            .notifier = &notifier,
                                            .remote_verifier = verifier,
                                            .current_certificate = operations.Current()});
  certservice::RenewalScheduler scheduler(&domains, &workflow, {});

  // The never-issued domain is renewed by one run.
  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  ASSERT_EQ(report->succeeded, 1) << (report->errors.empty() ? "" : report->errors[0]);
  EXPECT_EQ(report->checked, 1);
  EXPECT_EQ(report->selected, 1);

  auto current = certificates.Current(kCtx, created->id);
  ASSERT_TRUE(current.ok()) << current.status().message();
  EXPECT_EQ(current->domains, (std::vector<std::string>{"*.shop.example.com", "shop.example.com"}));
  // Installed on the server exactly as saved.
  EXPECT_EQ(ReadAll(installed + "/cert.pem"), ReadAll(current->saved.certificate_path));
  EXPECT_EQ(ReadAll(installed + "/fullchain.pem"), ReadAll(current->saved.fullchain_path));
  EXPECT_EQ(ReadAll(installed + "/key.pem"), ReadAll(current->saved.private_key_path));
  EXPECT_EQ(ModeOf(installed + "/key.pem"), 0600u);
  // Checked over HTTPS at the concrete name.
  EXPECT_EQ(verified_endpoints, std::vector<std::string>{"https://shop.example.com"});

  auto stored = domain_repo.GetByID(kCtx, created->id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->status, "valid");
  ASSERT_TRUE(stored->expires_at.has_value());
  EXPECT_EQ(*stored->expires_at, current->saved.not_after);

  ASSERT_EQ(notifier.events.size(), 1u);
  const notification::Event& event = notifier.events[0];
  EXPECT_EQ(event.type, "certificate_renewal");
  EXPECT_EQ(event.status, "success") << event.error;
  EXPECT_EQ(event.domain, "shop.example.com");
  EXPECT_EQ(event.domains, current->domains);
  EXPECT_EQ(event.expires_at, current->saved.not_after);
  EXPECT_EQ(event.deployment.total, 1);
  EXPECT_EQ(event.deployment.status, "success");
  const std::string first_cert = ReadAll(installed + "/cert.pem");

  // A manual issuance replaces it; the server keeps the previous files as backups.
  certservice::IssueResult second;
  deployment::Report second_report;
  const core::Status manual = workflow.IssueForHTTP(kCtx, created->id, &second, &second_report);
  ASSERT_TRUE(manual.ok()) << manual.message();
  ASSERT_EQ(second_report.results.size(), 1u);
  const std::string backup_id = second_report.results[0].backup_id;
  EXPECT_EQ(ReadAll(deployment::BackupName(installed + "/cert.pem", backup_id)), first_cert);
  EXPECT_EQ(ReadAll(installed + "/cert.pem"), ReadAll(second.saved.certificate_path));
  EXPECT_NE(ReadAll(installed + "/cert.pem"), first_cert);
  EXPECT_FALSE(second.saved.backup_directory.empty());  // the store kept the first version too
  EXPECT_EQ(notifier.events.size(), 2u);
  db->Close();
}

}  // namespace
}  // namespace kelpo::app
