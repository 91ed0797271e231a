// Certificate operations end to end with real peers: the domain and its
// server in SQLite, the ACME issuer against Pebble (dns-01 answered through
// challtestsrv), the certificate file store in a temporary directory, the SSH
// deployment into a loopback sshd, the HTTPS check against a web server
// serving the files as installed, and the mail to a loopback SMTP server.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <openssl/core_names.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/key_types.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/app/workflow.h"
#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/service.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/deployment/plan.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/nginx_server.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "backend/internal/logging/daily_logger.h"
#include "backend/internal/notification/service.h"
#include "backend/internal/notification/smtp_server.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/listening_peer.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::app {
namespace {

using namespace std::chrono_literals;
using deployment::testing::NginxServer;
using testsupport::ReadAll;
using testsupport::ScopedEnv;

const core::Context kCtx = core::Context::Background();
// Distinctive strings, because the leak check searches the log and the error texts for them and a
// common word could match by chance.
constexpr char kDNSToken[] = "dns-token-5c1e9a7f3b";
constexpr char kSMTPPassword[] = "smtp-pass-8d2f6b0e4a";

// Issues ChallTestSrvProvider for the configured provider's credentials.
class ChallTestSrvProviders : public certservice::ProviderFactory {
 public:
  // Borrows the servers; the fixture declares pebble_ before providers_, so they outlive this
  // object.
  explicit ChallTestSrvProviders(const acme::testing::PebbleServers* pebble) : pebble_(pebble) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const secretstore::Values& credentials) override {
    // Shows that the provider ID from the configuration and the values behind its secret reference
    // arrive here intact. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    EXPECT_EQ(provider_id, "cloudflare");
    EXPECT_EQ(credentials.at("api_token"), kDNSToken);
    return std::unique_ptr<acme::ChallengeProvider>(std::make_unique<acme::testing::ChallTestSrvProvider>(pebble_));
  }

 private:
  const acme::testing::PebbleServers* pebble_;
};

// Stands in where App puts the background notifier. It accepts every event and keeps them in
// order. There is no lock, so the tests read `events` once the workflow call has returned.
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
  // Host and port are both ignored here, so an endpoint without a port reaches whatever port the
  // test server was given. The name to check still comes from the URL and the expected names.
  core::Result<int> Dial(const core::Context& ctx, const std::string&, const std::string&) override {
    return tcp_.Dial(ctx, "127.0.0.1", std::to_string(port_));
  }

 private:
  certificate::TcpDialer tcp_{std::chrono::seconds(10)};
  int port_;
};

// The mask drops the file type and keeps the permission and special bits: a regular file's 0100600
// becomes 0600. A missing file gives 0, so a comparison with a real mode fails instead of passing
// unnoticed.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file under `dir`, concatenated.
std::string ReadTree(const std::string& dir) {
  // Walking the whole tree avoids depending on log file names. The order of the files is
  // unspecified, so the result is fit for searching but not for comparing.
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) all += ReadAll(entry.path().string());
  }
  return all;
}

// The base64 lines of a PEM block: what would give a key away.
std::vector<std::string> PEMBodyLines(const std::string& pem) {
  // For "-----BEGIN X-----\nQUJD\nREVG\n-----END X-----\n" the result is {"QUJD", "REVG"}.
  // Searching line by line also finds a key that was logged only in part or with its line breaks
  // changed.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(start, end - start);
    // Empty lines have to go: searching any text for an empty string succeeds at position 0, which
    // would look like a leak.
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The peers and stores every scenario shares: Pebble, the sshd with an
// authorised deployment key, the secret store and the SQLite repositories.
class CertificateEndToEnd : public ::testing::Test {
 protected:
  // Builds from the outside in: peers, secrets, database, repositories, then the services that
  // point at them. A failed ASSERT ends the set-up, and GoogleTest then skips the test body but
  // still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(pebble_.ok()) << pebble_.failure();
    auto sshd = deployment::testing::SSHDServer::Start();
    ASSERT_TRUE(sshd.ok()) << sshd.status().message();
    sshd_ = std::move(*sshd);
    auto ssh_key = deployment::testing::GenerateKey(tmp_.path(), "deploy", "-t ed25519 -N ''");
    ASSERT_TRUE(ssh_key.ok()) << ssh_key.status().message();
    ssh_private_key_ = ssh_key->private_key;
    // The sshd must know the public key before the first deployment signs in with the private half
    // stored below.
    sshd_->Authorize(ssh_key->public_key);

    auto store = secretstore::Store::Open(tmp_.Join("config"));
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(*store);
    // The two references must match those used later: the DNS one in cfg_.dns, the SSH one in
    // AddServer.
    ASSERT_TRUE(store_->Put(kCtx, "secret://dns/cloudflare", {{"api_token", kDNSToken}}).ok());
    ASSERT_TRUE(store_->Put(kCtx, "secret://ssh/deploy", {{"private_key", ssh_private_key_}, {"passphrase", ""}}).ok());

    config::DatabaseConfig db_cfg;
    db_cfg.driver = "sqlite";
    db_cfg.dsn = tmp_.Join("data/kelpo.db");
    db_cfg.max_open_conns = 4;
    db_cfg.max_idle_conns = 2;
    auto db = database::Open(kCtx, db_cfg);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(database::Migrate(kCtx, db_->DB().get(), "sqlite").ok());
    // The members are optionals so that they can be built here, once the database is open. `&*`
    // takes the address of the object inside the optional, which stays put as long as the optional
    // is not filled again.
    domain_repo_.emplace(db_->DB());
    server_repo_.emplace(db_->DB());
    domains_.emplace(&*domain_repo_);
    servers_.emplace(&*server_repo_);

    accounts_.emplace(acme::AccountSecretStore::Of(store_.get()));
    ssh_.emplace(store_.get());
    deployment_service_.emplace(&*ssh_);
    deployer_.emplace(&*deployment_service_);
    // The provider ID and the secret reference from here are what lead to the values that
    // ChallTestSrvProviders::Create checks. cfg_ must be complete before the service is built from
    // it.
    cfg_.dns = {"cloudflare", "secret://dns/cloudflare", "verified"};
    cfg_.acme.account_email = "ops@example.com";
    // The initialisers are positional, so they must follow the field order of ServiceDeps. Both
    // directory URLs are Pebble's, so staging and production domains alike are issued there. The
    // issuer gets 30 s for DNS propagation and polls every second.
    certificates_.emplace(
        cfg_, certservice::ServiceDeps{
                  &*domains_, store_.get(), &providers_, &*accounts_,
                  certificate::FileStore{tmp_.Join("ssl"), tmp_.Join("backups")},
                  acme::NewIssuerFactory(30s, 1s,
                                         {{pebble_.DirectoryURL(), pebble_.DirectoryURL()}, http_.get(),
                                          resolver_.get(), &short_sleeps_})});
    operations_.emplace(&*certificates_);
  }

  void TearDown() override {
    // db_ is empty when SetUp stopped before opening the database.
    if (db_) db_->Close();
  }

  // The domain is stored without ever having been issued, which makes it due for the scheduler's
  // next run. The returned copy carries the ID that the other helpers need.
  domain::Domain AddDomain(const std::string& name, const std::string& type, const std::vector<std::string>& sans,
                           const std::string& environment) {
    auto created = domain::NewDomainWithOptions(name, type, sans, true, environment, "");
    EXPECT_TRUE(created.ok()) << created.status().message();
    EXPECT_TRUE(domain_repo_->Create(kCtx, *created).ok());
    return *created;
  }

  // A server reached through the loopback sshd, installing under `remote_root`.
  deployment::Server AddServer(const std::string& domain_id, const std::string& remote_root,
                               std::vector<std::string> validation, std::vector<std::string> reload) {
    // Port, user and host key fingerprint come from the sshd that is actually running, as none of
    // them is known in advance.
    deployment::Server server;
    server.id = domain::NewID();
    server.name = "web-1";
    server.address = "127.0.0.1";
    server.port = sshd_->port();
    server.username = sshd_->user();
    server.private_key_ref = "secret://ssh/deploy";
    server.host_key_fingerprint = sshd_->host_key_fingerprint();
    // The two placeholders stand for the domain name and the certificate type: for
    // shop.example.com of type san, the file becomes <remote_root>/shop.example.com/san/cert.pem.
    // The tests spell out that same path when they read the files back.
    server.certificate_path = remote_root + "/{域名}/{证书类型}/cert.pem";
    server.certificate_chain_path = remote_root + "/{域名}/{证书类型}/fullchain.pem";
    server.private_key_path = remote_root + "/{域名}/{证书类型}/key.pem";
    server.web_server = "custom";
    server.validation_command = std::move(validation);
    server.reload_command = std::move(reload);
    EXPECT_TRUE(server_repo_->CreateServer(kCtx, server).ok());
    // The server row is created first, because the link refers to its ID.
    EXPECT_TRUE(server_repo_->ReplaceDomainServers(kCtx, domain_id, {server.id}).ok());
    return server;
  }

  // nginx on a placeholder certificate at the paths the deployment writes
  // for the domain (under nginx/certs), linked to the domain as its server.
  std::unique_ptr<NginxServer> NginxFor(const domain::Domain& d) {
    const std::string remote_root = tmp_.Join("nginx/certs");
    // Must equal what AddServer's path templates expand to, or the deployment would write beside
    // the files nginx reads.
    const std::string installed = remote_root + "/" + d.name + "/" + d.certificate_type;
    std::filesystem::create_directories(installed);
    // nginx does not start without certificate files. This chain leads to a root nobody here
    // trusts, so a check against nginx fails until the issued certificate is in place.
    const auto placeholder = certificate::testcerts::MakeChain({d.name});
    testsupport::WriteAll(installed + "/cert.pem", placeholder.leaf.cert_pem);
    // nginx expects the server's own certificate first and the intermediate after it.
    testsupport::WriteAll(installed + "/fullchain.pem", placeholder.leaf.cert_pem + placeholder.intermediate.cert_pem);
    testsupport::WriteAll(installed + "/key.pem", placeholder.leaf.key_pem);
    auto nginx = std::make_unique<NginxServer>(tmp_.Join("nginx"), installed);
    nginx->Start();
    // The server is linked only if nginx came up; the tests assert ready() themselves and can then
    // show its log. The deployment validates with `nginx -t` and reloads with `nginx -s reload`.
    if (nginx->ready()) AddServer(d.id, remote_root, nginx->Command({"-t"}), nginx->Command({"-s", "reload"}));
    return nginx;
  }
  // Pebble's root in a file, to stand in for the system's trusted roots
  // (production domains: every check goes up to a trusted root).
  std::string PebbleRoots() {
    // Pebble generates its root anew at each launch, so the file is written per test and not kept
    // as a fixture.
    testsupport::WriteAll(tmp_.Join("roots.pem"), pebble_.RootPEM(0));
    return tmp_.Join("roots.pem");
  }
  // A reload is asynchronous: a worker of the old generation may still take
  // a connection for a moment, as the workflow's own check allows for.
  static core::Result<certificate::ValidationResult> ServedAfterReload(const certificate::RemoteValidator& validator,
                                                                       const std::string& name) {
    // One check at once, then up to 100 more with 100 ms between them, so about 10 s of waiting
    // plus the checks themselves. A worker still serving the placeholder fails the chain check, so
    // it cannot pass for the new certificate. When the tries run out, the last error is returned.
    auto served = validator.ValidateHTTPS(kCtx, "https://" + name, {name});
    for (int i = 0; i < 100 && !served.ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      served = validator.ValidateHTTPS(kCtx, "https://" + name, {name});
    }
    return served;
  }

  // notify_error, staging_remote_verifier, env and operations, which App also sets, keep their
  // defaults here. The first test's staging domain therefore shows up in the verifier given as
  // remote_verifier.
  WorkflowDeps Deps(notification::Notifier* notifier, RemoteVerifier verifier, logging::Logger* logger = nullptr) {
    return WorkflowDeps{.certificates = &*operations_,
                        .domains = &*domains_,
                        .servers = &*servers_,
                        .deployment = &*deployer_,
                        .notifier = notifier,
                        .remote_verifier = std::move(verifier),
                        .current_certificate = operations_->Current(),
                        .logger = logger};
  }

  // Members are destroyed in reverse order, so the directory goes last, after everything that
  // keeps files in it. pebble_ must come before http_, resolver_ and providers_, whose
  // initialisers use it.
  testsupport::TempDir tmp_;
  acme::testing::PebbleServers pebble_;
  std::unique_ptr<deployment::testing::SSHDServer> sshd_;
  std::string ssh_private_key_;
  std::unique_ptr<secretstore::Store> store_;
  std::optional<database::Database> db_;
  std::optional<repository::SQLDomainRepository> domain_repo_;
  std::optional<repository::SQLServerRepository> server_repo_;
  std::optional<RepositoryDomains> domains_;
  std::optional<RepositoryServers> servers_;
  config::Config cfg_;
  // Trusts the certificate file of Pebble's own HTTPS endpoint, which the system's roots do not
  // cover.
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient({.ca_file = pebble_.TLSCertFile()});
  // Looks up TXT records at the test DNS server, since the challenge records do not exist in
  // public DNS.
  std::unique_ptr<acme::TXTResolver> resolver_ = acme::NewAresResolver({pebble_.DNSResolver()});
  acme::testing::ShortSleepEnv short_sleeps_;
  std::optional<acme::AccountRepository> accounts_;
  ChallTestSrvProviders providers_{&pebble_};
  std::optional<certservice::Service> certificates_;
  std::optional<ServiceCertificates> operations_;
  std::optional<deployment::SSHFactory> ssh_;
  std::optional<const deployment::Service> deployment_service_;
  std::optional<ServiceDeployer> deployer_;
};

// One scheduler run takes the domain from never issued to installed, checked and reported; a
// manual issuance then replaces the result, to show that the earlier version is kept.
TEST_F(CertificateEndToEnd, RenewalIssuesInstallsVerifiesAndNotifies) {
  // The domain (never issued) and its server.
  const domain::Domain created = AddDomain("shop.example.com", "san", {"*.shop.example.com"}, "staging");
  const std::string remote_root = tmp_.Join("remote");
  // `test -s` succeeds only if the chain file exists and is not empty, so validation proves the
  // upload happened. The reload can be a no-op because the web server is started later, on the
  // finished files.
  AddServer(created.id, remote_root, {"test", "-s", remote_root + "/shop.example.com/san/fullchain.pem"}, {"true"});

  // The HTTPS check: a web server started on the files as installed, checked
  // against Pebble's root.
  std::vector<std::string> verified_endpoints;
  const std::string installed = remote_root + "/shop.example.com/san";
  // Runs inside the workflow, after the deployment, so the files it reads are the ones just
  // installed. Locals are captured by reference and must outlive the workflow call.
  RemoteVerifier verifier = [&](const core::Context& ctx, const std::string& endpoint,
                                const std::vector<std::string>& expected) -> core::Result<certificate::ValidationResult> {
    verified_endpoints.push_back(endpoint);
    const std::string full = ReadAll(installed + "/fullchain.pem");
    const std::string end_marker = "-----END CERTIFICATE-----\n";
    // s_server takes the leaf through -cert and the rest through -cert_chain, so the leaf is cut
    // off. The marker is 26 characters long: if it first starts at 1200, the intermediates begin
    // at 1226.
    testsupport::WriteAll(tmp_.Join("chain.pem"), full.substr(full.find(end_marker) + end_marker.size()));
    const std::string log = tmp_.Join("s_server.log");
    auto web = testsupport::StartListening("openssl s_server", log, [&](int port) {
      return std::make_unique<testsupport::Process>(
          std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                   installed + "/cert.pem", "-key", installed + "/key.pem", "-cert_chain",
                                   tmp_.Join("chain.pem"), "-www", "-quiet"},
          log);
    });
    // Returned rather than asserted, so a web server that does not start shows up as a failed
    // check in the run's report.
    if (!web.ok()) return web.status();
    // `web` and `dialer` are locals, so both last until the validation below has returned.
    LoopbackDialer dialer(web->port);
    auto roots = certificate::CertPool::FromPEM(pebble_.RootPEM(0));
    if (!roots.ok()) return roots.status();
    const certificate::RemoteValidator validator{.roots = *roots, .dialer = &dialer};
    return validator.ValidateHTTPS(ctx, endpoint, expected);
  };

  RecordingNotifier notifier;
  CertificateWorkflow workflow(Deps(&notifier, verifier));
  // Start is not called: the single RunOnce does its work before it returns, so no waiting is
  // needed afterwards.
  certservice::RenewalScheduler scheduler(&*domains_, &workflow, {});

  // The never-issued domain is renewed by one run.
  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  ASSERT_EQ(report->succeeded, 1) << (report->errors.empty() ? "" : report->errors[0]);
  EXPECT_EQ(report->checked, 1);
  EXPECT_EQ(report->selected, 1);

  auto current = certificates_->Current(kCtx, created.id);
  ASSERT_TRUE(current.ok()) << current.status().message();
  // The names are compared in sorted order: '*' sorts before letters, so the wildcard comes first.
  EXPECT_EQ(current->domains, (std::vector<std::string>{"*.shop.example.com", "shop.example.com"}));
  // Installed on the server exactly as saved.
  EXPECT_EQ(ReadAll(installed + "/cert.pem"), ReadAll(current->saved.certificate_path));
  EXPECT_EQ(ReadAll(installed + "/fullchain.pem"), ReadAll(current->saved.fullchain_path));
  EXPECT_EQ(ReadAll(installed + "/key.pem"), ReadAll(current->saved.private_key_path));
  // The private key must be readable by its owner alone.
  EXPECT_EQ(ModeOf(installed + "/key.pem"), 0600u);
  // Checked over HTTPS at the concrete name.
  EXPECT_EQ(verified_endpoints, std::vector<std::string>{"https://shop.example.com"});
  // A staging certificate passes the local check without a trusted root.
  auto validated = certificates_->ValidateCurrent(kCtx, created.id);
  EXPECT_TRUE(validated.ok()) << validated.status().message();

  auto stored = domain_repo_->GetByID(kCtx, created.id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->status, "valid");
  // Asserted before it is dereferenced. The database has to carry the expiry of the certificate
  // actually saved.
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
  // Read now, because the next issuance overwrites this file.
  const std::string first_cert = ReadAll(installed + "/cert.pem");

  // A manual issuance replaces it; the server keeps the previous files as backups.
  certservice::IssueResult second;
  deployment::Report second_report;
  // The same entry point that App offers the API for issuing, with the certificate and the
  // deployment report filled in separately.
  const core::Status manual = workflow.IssueForHTTP(kCtx, created.id, &second, &second_report);
  ASSERT_TRUE(manual.ok()) << manual.message();
  ASSERT_EQ(second_report.results.size(), 1u);
  // The backup's file name is derived from the original path and this ID, so the replaced
  // certificate can be found again.
  const std::string backup_id = second_report.results[0].backup_id;
  EXPECT_EQ(ReadAll(deployment::BackupName(installed + "/cert.pem", backup_id)), first_cert);
  EXPECT_EQ(ReadAll(installed + "/cert.pem"), ReadAll(second.saved.certificate_path));
  // Without this, the comparison above could also hold if the second issuance had changed nothing
  // in either place.
  EXPECT_NE(ReadAll(installed + "/cert.pem"), first_cert);
  EXPECT_FALSE(second.saved.backup_directory.empty());  // the store kept the first version too
  EXPECT_EQ(notifier.events.size(), 2u);
}

// Uses the real notifier, logger and nginx together, then searches everything they wrote for the
// secrets that passed through.
TEST_F(CertificateEndToEnd, NginxServesTheIssuedCertificateAndTheMailArrivesWithoutLeakingSecrets) {
  // Mail through SMTP with a password from the secret store.
  notification::testing::SMTPTestServer smtp({.mode = "plain", .user = "mailer", .password = kSMTPPassword});
  ASSERT_TRUE(smtp.ok()) << "aiosmtpd did not start";
  ASSERT_TRUE(store_->Put(kCtx, "secret://notify/smtp", {{"username", "mailer"}, {"password", kSMTPPassword}}).ok());
  config::NotificationConfig mail;
  mail.smtp_enabled = true;
  mail.smtp_host = "127.0.0.1";
  mail.smtp_port = smtp.port();
  mail.smtp_mode = "plain";
  mail.smtp_credential_ref = "secret://notify/smtp";
  mail.smtp_allow_plaintext_auth = true;
  mail.sender_email = "kelpo@example.com";
  mail.recipients = std::vector<std::string>{"ops@example.com"};
  mail.timeout_secs = 10;
  notification::Service notifier(mail, notification::Collaborators{.credentials = store_.get(), .env = core::Env::Default()});

  // A real log on disk, since the leak check at the end reads the files themselves.
  auto logger = logging::New(tmp_.Join("logs"), logging::Level::kInfo);
  ASSERT_TRUE(logger.ok()) << logger.status().message();

  const domain::Domain created = AddDomain("www.example.com", "single", {}, "production");
  const std::string installed = tmp_.Join("nginx/certs") + "/www.example.com/single";
  std::unique_ptr<NginxServer> nginx = NginxFor(created);
  ASSERT_TRUE(nginx->ready()) << nginx->Log();
  // A production domain is checked against the system's trusted roots. OpenSSL takes them from
  // SSL_CERT_FILE, so the variable must be set before the first check and stay set for the whole
  // test.
  const ScopedEnv trusted("SSL_CERT_FILE", PebbleRoots());
  // The check as composed, only pointed at nginx.
  const certificate::RemoteValidator validator{.dial_address = "127.0.0.1:" + std::to_string(nginx->port())};
  // Collects the messages an operator could get to see, to be searched for secrets at the end.
  std::vector<std::string> errors;
  // The check must fail first, and at the certificate chain. Otherwise a later success would not
  // prove that the issued certificate is the one being served.
  auto placeholder_check = validator.ValidateHTTPS(kCtx, "https://www.example.com", {"www.example.com"});
  EXPECT_THAT(placeholder_check.status().message(), ::testing::StartsWith("证书链校验失败："));

  CertificateWorkflow workflow(Deps(&notifier, HTTPSVerifier(validator), logger->get()));
  certservice::RenewalScheduler scheduler(&*domains_, &workflow, {});
  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  errors.insert(errors.end(), report->errors.begin(), report->errors.end());
  ASSERT_EQ(report->succeeded, 1) << (report->errors.empty() ? "" : report->errors[0]) << "\n" << nginx->Log();

  // nginx now presents the issued certificate.
  auto current = certificates_->Current(kCtx, created.id);
  ASSERT_TRUE(current.ok()) << current.status().message();
  auto served = ServedAfterReload(validator, "www.example.com");
  ASSERT_TRUE(served.ok()) << served.status().message();
  EXPECT_EQ(served->not_after, current->saved.not_after);
  EXPECT_EQ(served->domains, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(ReadAll(installed + "/key.pem"), ReadAll(current->saved.private_key_path));
  auto validated = certificates_->ValidateCurrent(kCtx, created.id);
  ASSERT_TRUE(validated.ok()) << validated.status().message();
  // Equal fingerprints tie the certificate nginx presents to the one in the local store, which
  // equal expiry dates alone would not.
  EXPECT_EQ(validated->fingerprint_sha256, served->fingerprint_sha256);

  // The mail arrived, signed in with the stored password.
  auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The login is the user name the SMTP server accepted, so the password from the store was the
  // right one.
  EXPECT_EQ(messages[0].envelope["login"], "mailer");
  EXPECT_EQ(messages[0].envelope["rcpt_tos"], nlohmann::json({"ops@example.com"}));
  EXPECT_NE(messages[0].data.find("www.example.com"), std::string::npos);

  // A redeployment whose mail is refused: the failure goes to the log.
  ASSERT_TRUE(store_->Put(kCtx, "secret://notify/smtp", {{"username", "mailer"}, {"password", "wrong-9e4c2a"}}).ok());
  CertificateWorkflowResult redeployed;
  // Must succeed although its mail cannot be sent: a refused notification does not turn a finished
  // deployment into a failure. The existing notifier meets the changed password, so it reads the
  // credential anew when sending.
  const core::Status redeploy = workflow.DeployCurrent(kCtx, created.id, &redeployed);
  ASSERT_TRUE(redeploy.ok()) << redeploy.message();
  // Still the one message from the renewal; the second was refused.
  EXPECT_EQ(smtp.Messages().size(), 1u);
  // Closed before the files are read, so nothing is still being written when the search starts.
  ASSERT_TRUE((*logger)->Close().ok());
  const std::string log = ReadTree(tmp_.Join("logs"));
  // Proves that the failed mail was logged at all; a search for secrets in an empty log would pass
  // without meaning anything.
  EXPECT_NE(log.find("发送邮件通知失败"), std::string::npos) << log;
  for (const auto& r : redeployed.deployment.results) errors.push_back(r.message);

  // No secret in the log or in any error text.
  std::vector<std::string> secrets{kDNSToken, kSMTPPassword, "wrong-9e4c2a"};
  // Both the issued key and the SSH deployment key are searched for, one base64 line at a time.
  for (const std::string& pem : {ReadAll(current->saved.private_key_path), ssh_private_key_}) {
    for (const std::string& line : PEMBodyLines(pem)) secrets.push_back(line);
  }
  // Three entries are fixed, so more than four means that at least two key lines were added. An
  // unreadable key file would otherwise leave the keys unchecked without notice.
  ASSERT_GT(secrets.size(), 4u);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "log holds " << secret;
    for (const std::string& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

// A domain that chose an ECDSA P-384 key: issued with one, stored with it,
// installed, and served by nginx.
TEST_F(CertificateEndToEnd, ECDSAP384CertificateIsIssuedStoredDeployedAndServed) {
  domain::Domain d = AddDomain("p384.example.com", "single", {}, "production");
  d.key_type = acme::kKeyECP384;
  // AddDomain takes no key type, so it is set afterwards and saved before the scheduler loads the
  // domain.
  ASSERT_TRUE(domain_repo_->Update(kCtx, d).ok());
  std::unique_ptr<NginxServer> nginx = NginxFor(d);
  ASSERT_TRUE(nginx->ready()) << nginx->Log();
  const ScopedEnv trusted("SSL_CERT_FILE", PebbleRoots());
  const certificate::RemoteValidator validator{.dial_address = "127.0.0.1:" + std::to_string(nginx->port())};
  RecordingNotifier notifier;
  CertificateWorkflow workflow(Deps(&notifier, HTTPSVerifier(validator)));
  certservice::RenewalScheduler scheduler(&*domains_, &workflow, {});

  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  ASSERT_EQ(report->succeeded, 1) << (report->errors.empty() ? "" : report->errors[0]) << "\n" << nginx->Log();

  auto current = certificates_->Current(kCtx, d.id);
  ASSERT_TRUE(current.ok()) << current.status().message();
  // Inspects the stored key itself instead of trusting the domain's setting.
  auto key = certificate::ParsePrivateKey(ReadAll(current->saved.private_key_path));
  ASSERT_TRUE(key.ok()) << key.status().message();
  ASSERT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_EC);
  char group[64] = {0};
  size_t len = 0;
  // Returns 1 on success and sets len to the name's length without the terminator. OpenSSL's name
  // for P-384 is secp384r1.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len), 1);
  EXPECT_EQ(std::string(group, len), "secp384r1");
  auto leaf = certificate::ParseLeafCertificate(ReadAll(current->saved.certificate_path));
  ASSERT_TRUE(leaf.ok());
  // The certificate's public key must have the chosen size too, not just the key file.
  // X509_get0_pubkey lends its result, so there is nothing to free.
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf->get())), 384);

  auto served = ServedAfterReload(validator, "p384.example.com");
  ASSERT_TRUE(served.ok()) << served.status().message();
  // The certificate nginx serves is the stored one; the comparison below shows the same for the
  // key.
  EXPECT_EQ(served->fingerprint_sha256, current->saved.fingerprint_sha256);
  EXPECT_EQ(ReadAll(tmp_.Join("nginx/certs/p384.example.com/single/key.pem")),
            ReadAll(current->saved.private_key_path));
}

}  // namespace
}  // namespace kelpo::app
