// The whole chain with real peers: our Cloudflare client → a local
// Cloudflare-wire server → pebble-challtestsrv's DNS → our propagation check
// and Pebble's validation. A certificate is issued, the online credential
// test passes, and CNAME delegation writes under the delegated domain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/internal/acme/issuer.h"
#include "backend/internal/acme/jws.h"
#include "backend/internal/acme/pebble_fixture.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"
#include "backend/internal/setup/tester.h"

namespace kelpo::setup {
namespace {

using namespace std::chrono_literals;
using acme::testing::ShortSleepEnv;

class LiveDNSTest : public acme::testing::PebbleSuite {
 protected:
  void SetUp() override {
    PebbleSuite::SetUp();
    if (HasFatalFailure()) return;
    // Every change the fake API takes is mirrored into challtestsrv's DNS. A
    // change that did not get there fails here, not as a record never seen.
    zones_.on_change = [](const std::string& fqdn, const std::vector<std::string>& values) {
      const core::Status mirrored = servers_->SetTXT(fqdn, values);
      EXPECT_TRUE(mirrored.ok()) << mirrored.message();
    };
    api_ = dnsprovider::testing::NewFakeCloudflare(&zones_, "cf-token", "cf-token");
    endpoints_.cloudflare = api_->url();
    http_ = httpclient::NewClient({.ca_file = servers_->TLSCertFile()});
    dns_ = NewPublicDNS({servers_->DNSResolver()});
  }

  dnsprovider::ChallengeProviderFactory Factory() { return dnsprovider::ChallengeProviderFactory(http_.get(), &env_, endpoints_); }

  dnsprovider::testing::FakeZones zones_{{"example.com", "example.net"}};
  std::unique_ptr<dnsprovider::testing::FakeAPI> api_;
  dnsprovider::Endpoints endpoints_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<PublicDNS> dns_;
  ShortSleepEnv env_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(LiveDNSTest, IssuesACertificateThroughTheCloudflareClient) {
  auto provider = Factory().Create("cloudflare", {{"api_token", "cf-token"}});
  ASSERT_TRUE(provider.ok()) << provider.status().message();
  // release() gives up the key's first owner, and the shared_ptr then frees it with EVP_PKEY_free.
  acme::AccountUser user{"ops@example.com", std::shared_ptr<EVP_PKEY>(acme::GenerateP256Key()->release(), EVP_PKEY_free),
                         std::nullopt};
  auto resolver = acme::NewAresResolver({servers_->DNSResolver()});
  // Both directory URLs point at Pebble, so the "staging" choice below ends up there too.
  acme::IssuerDeps deps{{servers_->DirectoryURL(), servers_->DirectoryURL()}, http_.get(), resolver.get(), &env_};
  acme::ACMEIssuer issuer(&user, provider->get(), "staging", 30s, 1s, deps);
  // A wildcard is validated through the same name as its base domain,
  // _acme-challenge.live.example.com. The client and the fake zone therefore have to cope with two
  // TXT values for that one name.
  auto resource = issuer.Obtain(ctx_, {{"live.example.com", "*.live.example.com"}, "", "staging", ""});
  ASSERT_TRUE(resource.ok()) << resource.status().message();
  // The expected order is not the requested one: '*' sorts before 'l' in byte order.
  EXPECT_EQ(resource->domains, (std::vector<std::string>{"*.live.example.com", "live.example.com"}));
  EXPECT_TRUE(zones_.Records().empty()) << "every challenge record was removed";
  // No request was refused, so the token was accepted throughout and no failed call was hidden by
  // a retry.
  EXPECT_EQ(api_->Refused(), 0);
}

TEST_F(LiveDNSTest, OnlineCredentialTestPasses) {
  auto factory = Factory();
  Tester tester(&factory, dns_.get(), 20s, 1s, &env_);
  // The domain is given in mixed case, while the reported record name is lower-cased and ends in a
  // dot.
  const TestOutcome out = tester.Verify(ctx_, "cloudflare", "Check.Example.com", {{"api_token", "cf-token"}});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.report.record_name, "_acme-challenge.check.example.com.");
  EXPECT_EQ(out.report.stages,
            (std::vector<DNSVerificationStage>{stages::CreateCompleted(), stages::QueryCompleted(),
                                               stages::CleanupCompleted()}));
  // The cleanup stage is checked against the zone itself, not only by its reported text.
  EXPECT_TRUE(zones_.Records().empty());

  // Credentials the service refuses fail at the first stage.
  const TestOutcome refused = tester.Verify(ctx_, "cloudflare", "check.example.com", {{"api_token", "wrong"}});
  // Only the start is compared: the tester's text, then the Cloudflare client's, then the HTTP
  // status.
  EXPECT_THAT(refused.error.message(), ::testing::StartsWith("创建 DNS 测试记录失败：Cloudflare 查询 DNS 区域失败：HTTP 403"));
  // No record was created, so there is no query or cleanup stage.
  EXPECT_EQ(refused.report.stages, (std::vector<DNSVerificationStage>{stages::CreateFailed()}));
}

TEST_F(LiveDNSTest, CNAMEDelegationWritesUnderTheDelegatedDomain) {
  ASSERT_TRUE(servers_->Manage("/set-cname", nlohmann::json{{"host", "_acme-challenge.app.customer.org."},
                                                            {"target", "_acme-challenge.acme.example.net."}}
                                                 .dump())
                  .ok());
  auto factory = Factory();
  Tester tester(&factory, dns_.get(), 20s, 1s, &env_);
  const TestOutcome out = tester.Verify(ctx_, "cname", "app.customer.org",
                                        {{"delegated_domain", "ACME.example.net."},
                                         {"delegated_provider", "cloudflare"},
                                         {"delegated_credentials_json", R"({"api_token":"cf-token"})"}});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.report.record_name, "_acme-challenge.acme.example.net.");
  EXPECT_EQ(out.report.stages.back(), stages::CleanupCompleted());
  EXPECT_TRUE(zones_.Records().empty());
  const core::Status cleared =
      servers_->Manage("/clear-cname", nlohmann::json{{"host", "_acme-challenge.app.customer.org."}}.dump());
  EXPECT_TRUE(cleared.ok()) << cleared.message();
}

}  // namespace
}  // namespace kelpo::setup
