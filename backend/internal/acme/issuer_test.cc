// The issuer end to end: account from the secret store, Pebble as the CA.
#include "backend/internal/acme/issuer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/acme/pebble_fixture.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/secretstore/store.h"

namespace kelpo::acme {
namespace {

using testing::ChallTestSrvProvider;
using testing::PebbleServers;
using testing::ShortSleepEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Leaves the environment empty, which selects production.
ObtainRequest Names(std::vector<std::string> domains) { return {std::move(domains), "", "", ""}; }

// Gives each test an HTTP client that uses the Pebble servers' TLS certificate as its CA file, a
// resolver aimed at their DNS peer, and a secret store in a temporary directory.
class IssuerTest : public testing::PebbleSuite {
 protected:
  void SetUp() override {
    PebbleSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before servers_ is used.
    if (HasFatalFailure()) return;
    http_ = httpclient::NewClient({.ca_file = servers_->TLSCertFile()});
    resolver_ = NewAresResolver({servers_->DNSResolver()});
    auto store = secretstore::Store::Open(dir_.Join("config"));
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
  }
  // Both environments point at Pebble unless a test overrides one.
  IssuerDeps Deps(core::Env* env, std::string staging = "", std::string production = "") {
    DirectoryURLs dirs{staging.empty() ? servers_->DirectoryURL() : staging,
                       production.empty() ? servers_->DirectoryURL() : production};
    return {dirs, http_.get(), resolver_.get(), env};
  }
  // Assigned to the environment a test must not contact: if the issuer picked the wrong directory,
  // Connect would fail.
  std::string Unreachable() { return "https://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/dir"; }

  // Declared before store_, so the directory outlives the store opened inside it.
  testsupport::TempDir dir_;
  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<TXTResolver> resolver_;
  std::unique_ptr<secretstore::Store> store_;
};

// Walks the account through its whole life: created, registered during Obtain, saved, loaded again
// and used for a second certificate.
TEST_F(IssuerTest, FirstStagingIssuanceRegistersAndTheSavedAccountIsReused) {
  AccountRepository accounts(AccountSecretStore::Of(store_.get()));
  auto user = accounts.LoadOrCreate(ctx_, "staging", "ops@example.com");
  ASSERT_TRUE(user.ok());
  // The secret already exists after LoadOrCreate, but it has no registration until Obtain has run
  // and Save has written it.
  EXPECT_EQ(store_->Get(ctx_, "secret://acme/letsencrypt/staging")->count("registration"), 0u);
  ShortSleepEnv env;
  ChallTestSrvProvider provider(servers_);
  // Production is unreachable, so success shows that the staging directory was used.
  ACMEIssuer issuer(&*user, &provider, "staging", 30s, 1s, Deps(&env, "", Unreachable()));
  auto resource = issuer.Obtain(ctx_, {{"B.Example.com.", "a.example.com"}, "ops@example.com", " Staging ", ""});
  ASSERT_TRUE(resource.ok()) << resource.status().message();
  // Normalized names are lower-case, without the trailing dot, and sorted, although the request
  // listed b first.
  EXPECT_EQ(resource->domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_GT(resource->not_after, resource->not_before);
  ASSERT_TRUE(user->GetRegistration());
  // Obtain changed the user in memory; this call makes the registration persistent.
  ASSERT_TRUE(accounts.Save(ctx_, "staging", &*user).ok());
  auto stored = nlohmann::json::parse(store_->Get(ctx_, "secret://acme/letsencrypt/staging")->at("registration"));
  EXPECT_EQ(stored["accountURL"], user->GetRegistration()->account_url);
  EXPECT_EQ(stored["status"], "valid");

  // A second issuance with the stored account does not register again.
  auto reloaded = accounts.LoadOrCreate(ctx_, "staging", "");
  ASSERT_TRUE(reloaded.ok());
  // Zero timing is not wrapped, so the provider's own propagation timing is used here.
  ACMEIssuer second(&*reloaded, &provider, "staging", 0s, 0s, Deps(&env, "", Unreachable()));
  ASSERT_TRUE(second.Obtain(ctx_, {{"c.example.com"}, "", "staging", ""}).ok());
  // The reloaded user has its URL from the store, so equality also covers the round trip through
  // Save.
  EXPECT_EQ(reloaded->GetRegistration()->account_url, user->GetRegistration()->account_url);
}

TEST_F(IssuerTest, EmptyEnvironmentUsesProduction) {
  // release gives up the unique owner, so the shared_ptr needs EVP_PKEY_free as its deleter.
  AccountUser user{"", std::shared_ptr<EVP_PKEY>(GenerateP256Key()->release(), EVP_PKEY_free), std::nullopt};
  ShortSleepEnv env;
  ChallTestSrvProvider provider(servers_);
  // Here staging is the unreachable one, which proves that an empty environment goes to
  // production.
  ACMEIssuer issuer(&user, &provider, "", 30s, 1s, Deps(&env, Unreachable(), ""));
  auto resource = issuer.Obtain(ctx_, {{"prod.example.com"}, "", "", ""});
  EXPECT_TRUE(resource.ok()) << resource.status().message();
}

TEST_F(IssuerTest, FailureMessages) {
  core::FakeEnv env;
  auto key = std::shared_ptr<EVP_PKEY>(GenerateP256Key()->release(), EVP_PKEY_free);
  // With publishing off the TXT record does not appear, so orders end in a propagation timeout.
  // The provider's own 20s differs from the configured 120s, so the message tells which timing was
  // in force.
  ChallTestSrvProvider silent(servers_, PropagationTiming{20s, 5s}, /*publish=*/false);
  struct Case {
    const char* name;
    core::Duration timeout, interval;
    std::string environment;
    bool unreachable;
    std::string want_prefix;
  };
  // The first case reports 2m0s from the wrapped timing. The next two have an unusable interval
  // (0s, or 10s above a 5s timeout), so they report the provider's 20s and leave out the timing
  // note. The last two stop earlier, at the environment check and at the directory fetch.
  const Case cases[] = {
      {"wrapped-timing", 120s, 10s, "production", false,
       "申请证书失败（DNS 传播等待时间 2m0s，检测间隔 10s）：等待 DNS 记录 _acme-challenge.slow.example.com. 生效超时（2m0s）"},
      {"zero-interval-uses-provider-timing", 120s, 0s, "production", false,
       "申请证书失败：等待 DNS 记录 _acme-challenge.slow.example.com. 生效超时（20s）"},
      {"interval-above-timeout", 5s, 10s, "production", false,
       "申请证书失败：等待 DNS 记录 _acme-challenge.slow.example.com. 生效超时（20s）"},
      {"unknown-environment", 120s, 10s, "dev", false, "ACME 环境无效：dev"},
      {"ca-unreachable", 120s, 10s, "staging", true, "创建 ACME 客户端失败：获取 ACME 目录失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user for each case keeps a registration from leaking into the next one, although the
    // key is shared.
    AccountUser user{"", key, std::nullopt};
    // The override replaces the staging URL alone, which is why the unreachable case asks for
    // "staging".
    ACMEIssuer issuer(&user, &silent, "", c.timeout, c.interval,
                      Deps(&env, c.unreachable ? Unreachable() : ""));
    auto result = issuer.Obtain(ctx_, {{"slow.example.com"}, "", c.environment, ""});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.status().message(), StartsWith(c.want_prefix));
  }
  // A failed order must still clean up the challenge for its domain.
  EXPECT_THAT(silent.cleaned, ::testing::Each("slow.example.com"));

  // The factory's issuers carry its timing.
  AccountUser factory_user{"", key, std::nullopt};
  auto issuer = NewIssuerFactory(120s, 10s, Deps(&env))(&factory_user, &silent, "production");
  EXPECT_THAT(issuer->Obtain(ctx_, Names({"slow.example.com"})).status().message(),
              StartsWith("申请证书失败（DNS 传播等待时间 2m0s，检测间隔 10s）："));

  // Obtain checks the user and key first, then the provider, then the names, so each issuer below
  // has just one thing wrong and fails before any connection is made.
  AccountUser no_key;
  ACMEIssuer without_key(&no_key, &silent, "", 0s, 0s, Deps(&env));
  EXPECT_EQ(without_key.Obtain(ctx_, Names({"a.example.com"})).status().message(), "ACME 账户未配置");
  ACMEIssuer without_user(nullptr, &silent, "", 0s, 0s, Deps(&env));
  EXPECT_EQ(without_user.Obtain(ctx_, Names({"a.example.com"})).status().message(), "ACME 账户未配置");
  AccountUser user{"", key, std::nullopt};
  ACMEIssuer without_provider(&user, nullptr, "", 0s, 0s, Deps(&env));
  EXPECT_EQ(without_provider.Obtain(ctx_, Names({"a.example.com"})).status().message(), "DNS 验证服务商未配置");
  ACMEIssuer bad_names(&user, &silent, "", 0s, 0s, Deps(&env));
  // Rejected while the domains are normalized, with that step's own message.
  EXPECT_FALSE(bad_names.Obtain(ctx_, Names({"not a name"})).ok());
}

}  // namespace
}  // namespace kelpo::acme
