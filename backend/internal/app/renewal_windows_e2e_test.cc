// Renewal by the CA's windows with real peers: the scheduler, the certificate
// service and its ACME issuer, the renewal information source and the state
// in SQLite, against Pebble behind the scripted front that adds renewal
// information (RFC 9773) and records what each order asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/acme/renewal_info.h"
#include "backend/internal/acme/scripted_front.h"
#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/renewal_info_source.h"
#include "backend/internal/certservice/service.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::app {
namespace {

using namespace std::chrono_literals;
using acme::testing::ScriptedACMEFront;

const core::Context kCtx = core::Context::Background();

// Ignores the provider name and the credentials it is given, so a domain configured for
// "cloudflare" still has its challenges answered by the provider built on the Pebble servers. The
// pointer is borrowed: the servers must outlive this factory and what it creates.
class ChallTestSrvProviders : public certservice::ProviderFactory {
 public:
  explicit ChallTestSrvProviders(const acme::testing::PebbleServers* pebble) : pebble_(pebble) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string&,
                                                                const secretstore::Values&) override {
    return std::unique_ptr<acme::ChallengeProvider>(std::make_unique<acme::testing::ChallTestSrvProvider>(pebble_));
  }

 private:
  const acme::testing::PebbleServers* pebble_;
};

// The certificate service as the scheduler's issuer (no deployment here).
class ServiceIssuer : public certservice::CertificateIssuer {
 public:
  explicit ServiceIssuer(const certservice::Service* service) : service_(service) {}
  core::Result<certservice::IssueResult> Issue(const core::Context& ctx, const std::string& id) override {
    return service_->Issue(ctx, id);
  }

 private:
  const certservice::Service* service_;
};

// Most parts hold raw pointers to parts built before them, hence the optionals: SetUp fills them
// in dependency order. Members are destroyed in reverse order of declaration, so a new member
// belongs below whatever it points to.
class RenewalWindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pebble_.ok()) << pebble_.failure();
    front_.emplace(&pebble_);
    auto store = secretstore::Store::Open(tmp_.Join("config"));
    ASSERT_TRUE(store.ok()) << store.status().message();
    secrets_ = std::move(*store);
    // The reference must match the one in cfg_.dns below, through which the service looks up the
    // credentials.
    ASSERT_TRUE(secrets_->Put(kCtx, "secret://dns/cloudflare", {{"api_token", "t"}}).ok());

    config::DatabaseConfig db_cfg{.driver = "sqlite", .dsn = tmp_.Join("data/kelpo.db"), .max_open_conns = 4};
    auto db = database::Open(kCtx, db_cfg);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(database::Migrate(kCtx, db_->DB().get(), "sqlite").ok());
    domain_repo_.emplace(db_->DB());
    domains_.emplace(&*domain_repo_);
    state_rows_.emplace(db_->DB());
    states_.emplace(&*state_rows_);
    accounts_.emplace(acme::AccountSecretStore::Of(secrets_.get()));

    // Both directory slots lead to the front, so its record of orders does not depend on which
    // ACME environment a domain names.
    const acme::DirectoryURLs front_dirs{front_->DirectoryURL(), front_->DirectoryURL()};
    // The service and the renewal information source get the same two directories; the source
    // would otherwise look for certificates where the service never saved them.
    const certificate::FileStore files{tmp_.Join("ssl"), tmp_.Join("backups")};
    cfg_.dns = {"cloudflare", "secret://dns/cloudflare", "verified"};
    cfg_.acme.account_email = "ops@example.com";
    service_.emplace(cfg_, certservice::ServiceDeps{&*domains_, secrets_.get(), &providers_, &*accounts_, files,
                                                    acme::NewIssuerFactory(30s, 1s,
                                                                           {front_dirs, http_.get(), resolver_.get(),
                                                                            &short_sleeps_})});
    issuer_.emplace(&*service_);
    source_.emplace(files, front_dirs, http_.get());
    // The scheduler runs on the real clock, so a test cannot advance time. It moves the stored
    // next_poll_at or scripts a window relative to now instead.
    scheduler_.emplace(&*domains_, &*issuer_, certservice::RenewalPolicy{}, core::Env::Default(),
                       certservice::RenewalSupport{&*source_, &*states_});
  }
  // The scheduler reaches the database through the adapters, so it goes before the pool closes.
  // TearDown also runs after a failed SetUp, when db_ may still be empty.
  void TearDown() override {
    scheduler_.reset();
    if (db_) db_->Close();
  }

  // Stores a domain that has no certificate yet, which makes it due in the next run. The returned
  // copy can be altered and written back with Update.
  domain::Domain AddDomain(const std::string& name) {
    auto created = domain::NewDomainWithOptions(name, "single", {}, true, "staging", "");
    EXPECT_TRUE(created.ok()) << created.status().message();
    EXPECT_TRUE(domain_repo_->Create(kCtx, *created).ok());
    return *created;
  }
  // Also fails the test when a domain reports an error; a test that expects one has to call
  // RunOnce itself.
  certservice::RenewalReport Run() {
    auto report = scheduler_->RunOnce(kCtx);
    EXPECT_TRUE(report.ok()) << report.status().message();
    if (!report.ok()) return {};
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(report->errors.empty()) << report->errors.front();
    return *report;
  }
  // Derives the identifier from the saved certificate file rather than from the renewal state,
  // which makes it an independent value to compare the state and the orders with.
  std::string CurrentID(const std::string& domain_id) {
    auto current = service_->Current(kCtx, domain_id);
    EXPECT_TRUE(current.ok()) << current.status().message();
    if (!current.ok()) return "";
    auto id = acme::CertificateID(testsupport::ReadAll(current->saved.certificate_path));
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : "";
  }
  // A missing row is a non-fatal failure and yields a default state, so the caller carries on to
  // its next check.
  domain::RenewalState StateOf(const std::string& domain_id) {
    auto listed = state_rows_->List(kCtx);
    EXPECT_TRUE(listed.ok());
    for (const auto& s : *listed) {
      if (s.domain_id == domain_id) return s;
    }
    ADD_FAILURE() << "no renewal state for " << domain_id;
    return {};
  }

  testsupport::TempDir tmp_;
  acme::testing::PebbleServers pebble_;
  std::optional<ScriptedACMEFront> front_;
  std::unique_ptr<secretstore::Store> secrets_;
  std::optional<database::Database> db_;
  std::optional<repository::SQLDomainRepository> domain_repo_;
  std::optional<RepositoryDomains> domains_;
  std::optional<repository::SQLRenewalStateRepository> state_rows_;
  std::optional<RepositoryRenewalStates> states_;
  std::optional<acme::AccountRepository> accounts_;
  config::Config cfg_;
  // This initializer and the two below that use pebble_ run during construction, before SetUp, so
  // pebble_ must stay declared above them.
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient({.ca_file = pebble_.TLSCertFile()});
  std::unique_ptr<acme::TXTResolver> resolver_ = acme::NewAresResolver({pebble_.DNSResolver()});
  acme::testing::ShortSleepEnv short_sleeps_;
  ChallTestSrvProviders providers_{&pebble_};
  std::optional<certservice::Service> service_;
  std::optional<ServiceIssuer> issuer_;
  std::optional<certservice::ACMERenewalInfoSource> source_;
  std::optional<certservice::RenewalScheduler> scheduler_;
};

TEST_F(RenewalWindowsEndToEnd, PastWindowRenewsAtOnceNamingTheReplacedCertificate) {
  const domain::Domain d = AddDomain("ari.example.com");
  EXPECT_EQ(Run().succeeded, 1);  // never issued: the first certificate
  const std::string first = CurrentID(d.id);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Run().selected, 0) << "a fresh certificate without a window waits for its thresholds";

  const auto now = core::Env::Default()->Now();
  // The window ran from two hours ago to one hour ago, so it has passed entirely and the renewal
  // is due at once although the certificate is fresh.
  front_->SetWindow(first, {now - 2h, now - 1h, "https://ca.example/incident", 60});
  // The poll of the first run was answered 404 (no window then) and is
  // retried an hour later; here it is made due now.
  domain::RenewalState st = StateOf(d.id);
  // Put takes the whole state, so the row is read first and only the poll time changed; the
  // certificate identifier has to survive.
  st.next_poll_at = now;
  ASSERT_TRUE(state_rows_->Put(kCtx, st).ok());

  const certservice::RenewalReport report = Run();
  EXPECT_EQ(report.succeeded, 1);
  const std::vector<acme::testing::SeenOrder> orders = front_->Orders();
  // One order from the first run and one from the last; the run in between selected nothing and
  // ordered nothing.
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].replaces, "") << "the first certificate replaced nothing";
  EXPECT_EQ(orders[1].replaces, first);
  const std::string second = CurrentID(d.id);
  EXPECT_NE(second, first);
  // The run that renewed also recorded the new certificate, so the old window no longer applies to
  // the domain.
  EXPECT_EQ(StateOf(d.id).certificate_id, second);
}

TEST_F(RenewalWindowsEndToEnd, RefusedReplacesIsRetriedWithoutIt) {
  const domain::Domain d = AddDomain("refused.example.com");
  ASSERT_EQ(Run().succeeded, 1);
  const std::string first = CurrentID(d.id);
  const auto now = core::Env::Default()->Now();
  front_->SetWindow(first, {now - 2h, now - 1h, "", {}});
  // Only one order is refused, which leaves the retry within the same run free to succeed.
  front_->RefuseReplaces(1);
  domain::RenewalState st = StateOf(d.id);
  st.next_poll_at = now;
  ASSERT_TRUE(state_rows_->Put(kCtx, st).ok());

  // The refusal stays inside the issue: the run counts one success and, as Run checks, no error.
  EXPECT_EQ(Run().succeeded, 1);
  const std::vector<acme::testing::SeenOrder> orders = front_->Orders();
  // In order: the first issue, the refused renewal naming the old certificate, and the retry
  // without that name.
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[1].replaces, first);
  EXPECT_TRUE(orders[1].refused);
  EXPECT_EQ(orders[2].replaces, "");
  EXPECT_FALSE(orders[2].refused);
  EXPECT_NE(CurrentID(d.id), first);
}

TEST_F(RenewalWindowsEndToEnd, OrdersNameTheDomainsProfileOnlyWhenTheDirectoryOffersIt) {
  auto offered = source_->Profiles(kCtx, "staging");
  ASSERT_TRUE(offered.ok()) << offered.status().message();
  EXPECT_EQ(*offered, ScriptedACMEFront::DefaultProfiles());

  domain::Domain offered_one = AddDomain("short.example.com");
  // AddDomain sets no profile, so it is added with an update before the run.
  offered_one.acme_profile = "shortlived";
  ASSERT_TRUE(domain_repo_->Update(kCtx, offered_one).ok());
  domain::Domain unknown = AddDomain("unknown.example.com");
  unknown.acme_profile = "longlived";
  ASSERT_TRUE(domain_repo_->Update(kCtx, unknown).ok());

  // Called directly because Run would fail on the error expected here.
  auto report = scheduler_->RunOnce(kCtx);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->succeeded, 1);
  // One domain's failure does not keep the other from being issued in the same run.
  EXPECT_EQ(report->failed, 1);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_THAT(report->errors[0], ::testing::StartsWith("unknown.example.com："));
  EXPECT_THAT(report->errors[0], ::testing::HasSubstr("ACME 服务器未提供证书配置 longlived"));
  const std::vector<acme::testing::SeenOrder> orders = front_->Orders();
  ASSERT_EQ(orders.size(), 1u) << "the unknown profile never reached the CA";
  EXPECT_EQ(orders[0].profile, "shortlived");
  EXPECT_EQ(orders[0].names, std::vector<std::string>{"short.example.com"});
}

// Counts the requests passing through.
class CountingHTTP : public httpclient::Client {
 public:
  explicit CountingHTTP(httpclient::Client* inner) : inner_(inner) {}
  core::Result<httpclient::Response> Do(const core::Context& ctx, const httpclient::Request& req) override {
    // Counted before forwarding, so a request that fails counts too.
    ++requests;
    return inner_->Do(ctx, req);
  }
  int requests = 0;

 private:
  httpclient::Client* inner_;
};

TEST_F(RenewalWindowsEndToEnd, ADirectoryWithoutRenewalInformationIsNotAskedForEveryDomain) {
  // A second front without renewal information; the fixture's source_ and scheduler still point at
  // the first one and take no part here.
  ScriptedACMEFront plain(&pebble_, {}, false);
  CountingHTTP counting(http_.get());
  // Only this source runs on the fake clock, which lets the test pass 12 hours without waiting.
  core::FakeEnv clock;
  certservice::ACMERenewalInfoSource source(certificate::FileStore{tmp_.Join("ssl"), tmp_.Join("backups")},
                                            {plain.DirectoryURL(), plain.DirectoryURL()}, &counting, &clock);
  const domain::Domain a = AddDomain("a.example.com"), b = AddDomain("b.example.com");
  // Asking for a, b and a again covers both a second domain and a repeated one; the three calls
  // together cost one request.
  for (const domain::Domain* d : {&a, &b, &a}) {
    auto window = source.Window(kCtx, *d, "AQI.EjQ");
    ASSERT_TRUE(window.ok()) << window.status().message();
    EXPECT_FALSE(window->has_value());
  }
  EXPECT_EQ(counting.requests, 1) << "one directory fetch answers for every domain";
  // 13 hours is past the 12 for which the answer is kept, so the next call raises the count from 1
  // to 2.
  clock.Advance(13h);
  ASSERT_TRUE(source.Window(kCtx, a, "AQI.EjQ").ok());
  EXPECT_EQ(counting.requests, 2) << "asked again after 12 hours";
}

}  // namespace
}  // namespace kelpo::app
