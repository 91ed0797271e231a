// The six DNS API clients, built through the factory, against local servers
// that speak each service's wire format and check every signature: records
// written and removed, parallel challenges kept apart, and every kind of bad
// answer turned into a clear error that names the service and the step and
// carries no secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/internal/acme/jws.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"

namespace kelpo::dnsprovider {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::ErrorKind;
using testing::Fault;
using testing::FakeAPI;
using testing::FakeZones;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Created on the first call and then shared, so the key in the credentials and the key given to
// the fake match however often Services() is called.
const testing::TestServiceAccount& Account() {
  static const testing::TestServiceAccount account = testing::NewTestServiceAccount("kelpo-test");
  return account;
}

// A fake service and the credentials and endpoints that reach it.
struct Running {
  // Owns the server behind `endpoints`, so a Running has to outlive the use of a provider built
  // from it. The tests declare it before the provider, which is therefore destroyed first.
  std::unique_ptr<FakeAPI> api;
  Credentials credentials;
  Endpoints endpoints;
};

// One row of the table the tests loop over. Each call of `start` sets up a new fake on the zones
// it is given, so no server state passes from one case to the next.
struct Service {
  const char* provider_id;
  const char* shown_as;  // the service's name in messages
  int ttl;
  bool signs_requests;  // bearer-token services have no signature to tamper with
  // `accepted` false: the fake account knows other secrets than the credentials carry.
  std::function<Running(FakeZones*, bool accepted)> start;
  // Texts that must not turn up in an error message; ExpectNoSecret looks for them.
  std::vector<std::string> secrets;
};

Endpoints At(const std::string& url) {
  Endpoints e;
  e.cloudflare = e.aliyun = e.dnspod = e.huaweicloud = e.route53 = e.googlecloud = url;
  e.googlecloud_token = url + "/token";
  return e;
}

Running Started(std::unique_ptr<FakeAPI> api, Credentials credentials) {
  // The URL is read before `api` is moved into the result; afterwards the pointer would be null.
  Endpoints endpoints = At(api->url());
  return {std::move(api), std::move(credentials), std::move(endpoints)};
}

std::vector<Service> Services() {
  // Two provider ids share this setup and differ only in the extra credentials. `extra` is
  // captured by value because the returned function is called after Services() has returned.
  auto dnspod = [](Credentials extra) {
    return [extra](FakeZones* zones, bool accepted) {
      Credentials c{{"secret_id", "AKIDtest"}, {"secret_key", "dnspod-secret-key"}, {"session_token", "tc-session"}};
      c.insert(extra.begin(), extra.end());
      return Started(testing::NewFakeDNSPod(zones, "AKIDtest", accepted ? "dnspod-secret-key" : "other-key", "tc-session"),
                     c);
    };
  };
  return {
      {"cloudflare", "Cloudflare", 120, false,
       [](FakeZones* zones, bool accepted) {
         // With `accepted` false only the API token differs; the zone token still matches what the
         // credentials carry.
         return Started(testing::NewFakeCloudflare(zones, accepted ? "cf-api-token" : "other", "cf-zone-token"),
                        {{"api_token", "cf-api-token"}, {"zone_token", "cf-zone-token"}});
       },
       {"cf-api-token", "cf-zone-token"}},
      {"aliyun", "阿里云 DNS", 600, true,
       [](FakeZones* zones, bool accepted) {
         // The "+", "/" and "=" in these secrets change under percent-encoding, which gives
         // ExpectNoSecret encoded forms that differ from the plain text.
         return Started(testing::NewFakeAliyun(zones, "LTAItest", accepted ? "ali+secret/key=" : "other", "sts/tok+en="),
                        {{"access_key_id", "LTAItest"}, {"access_key_secret", "ali+secret/key="},
                         {"security_token", "sts/tok+en="}});
       },
       {"ali+secret/key=", "sts/tok+en="}},
      {"dnspod", "腾讯云 DNSPod", 600, true, dnspod({}), {"dnspod-secret-key", "tc-session"}},
      {"tencentcloud", "腾讯云 DNSPod", 600, true, dnspod({{"region", "ap-guangzhou"}}),
       {"dnspod-secret-key", "tc-session"}},
      {"huaweicloud", "华为云 DNS", 60, true,
       [](FakeZones* zones, bool accepted) {
         return Started(testing::NewFakeHuaweiCloud(zones, "HWAK", accepted ? "huawei-secret" : "other"),
                        {{"access_key_id", "HWAK"}, {"secret_access_key", "huawei-secret"}, {"region", "cn-north-4"}});
       },
       {"huawei-secret"}},
      {"route53", "AWS Route 53", 60, true,
       [](FakeZones* zones, bool accepted) {
         return Started(testing::NewFakeRoute53(zones, "AKIATEST", accepted ? "aws/secret+key" : "other", "aws-token"),
                        {{"access_key_id", "AKIATEST"}, {"secret_access_key", "aws/secret+key"},
                         {"region", "us-east-1"}, {"session_token", "aws-token"}});
       },
       {"aws/secret+key", "aws-token"}},
      {"googlecloud", "Google Cloud DNS", 60, false,
       [](FakeZones* zones, bool accepted) {
         // The key file's project_id wins over the "project" field.
         auto key = accepted ? Account().key : testing::NewTestServiceAccount("x").key;
         // In the refused case the fake holds a new account's key but the same client email, so
         // the key is the one thing that does not match.
         return Started(testing::NewFakeGoogleCloud(zones, key, Account().client_email, "kelpo-test"),
                        {{"service_account_json", Account().json}, {"project", "not-this-one"}});
       },
       {"PRIVATE KEY"}},
  };
}

// Changes every request after it was built: a body gets a trailing blank, a
// body-less request an extra query parameter.
class TamperingClient : public httpclient::Client {
 public:
  // Sits between the provider and the real client, so a request is changed after it was signed and
  // the signature no longer fits what arrives.
  explicit TamperingClient(httpclient::Client* inner) : inner_(inner) {}
  core::Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& request) override {
    httpclient::Request changed = request;
    if (!changed.body.empty()) {
      changed.body += " ";
    } else {
      // A URL that already has a query gets "&extra=1", one without gets "?extra=1", so the result
      // stays well formed and the parameter really reaches the server.
      changed.url += (changed.url.find('?') == std::string::npos ? "?" : "&") + std::string("extra=1");
    }
    return inner_->Do(ctx, changed);
  }

 private:
  // Borrowed, not owned: the inner client must outlive this one.
  httpclient::Client* inner_;
};

class ProvidersTest : public ::testing::Test {
 protected:
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Build(const Service& service, const Running& setup,
                                                               httpclient::Client* http = nullptr) {
    // The factory is a temporary that is gone when Build returns, so the provider may rely on the
    // client, the environment and copied settings but not on the factory itself.
    return ChallengeProviderFactory(http ? http : http_.get(), &env_, setup.endpoints)
        .Create(service.provider_id, setup.credentials);
  }
  // Looks for each secret as it is, encoded once and encoded twice, because signing can encode
  // text that is already encoded. For "ali+secret/key=" the encoded forms contain "ali%2Bsecret"
  // and "ali%252Bsecret".
  void ExpectNoSecret(const Service& service, const std::string& message) {
    for (const std::string& secret : service.secrets) {
      EXPECT_THAT(message, ::testing::Not(HasSubstr(secret)));
      EXPECT_THAT(message, ::testing::Not(HasSubstr(PercentEncode(secret))));
      EXPECT_THAT(message, ::testing::Not(HasSubstr(PercentEncode(PercentEncode(secret)))));
    }
  }

  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  // Records sleeps instead of waiting and moves its own clock on, so retries and polling cost no
  // real time. One instance serves a whole test, so its sleeps add up over the cases.
  core::FakeEnv env_;
  Context ctx_ = Context::Background();
};

TEST_F(ProvidersTest, PresentAndCleanUpKeepParallelChallengesApart) {
  for (const Service& service : Services()) {
    SCOPED_TRACE(service.provider_id);
    // sub.example.com lies inside example.com, so choosing the wrong zone would show, and
    // other.org must stay untouched.
    FakeZones zones({"example.com", "sub.example.com", "other.org"});
    Running setup = service.start(&zones, true);
    auto provider = Build(service, setup);
    ASSERT_TRUE(provider.ok()) << provider.status().message();
    ASSERT_TRUE((*provider)->Timeout().has_value());

    // A name and its wildcard share one record name: both challenges at once.
    const std::string fqdn = "_acme-challenge.a.sub.example.com";
    core::Status first, second;
    // Both calls run on one provider at the same time. Where a service stores all values of a name
    // as one set, an update reads the set and writes it back, so without coordination one value
    // could overwrite the other. The two domain spellings also check that the wildcard, capitals
    // and trailing dot lead to one name.
    std::thread other([&] { second = (*provider)->Present(ctx_, "*.a.sub.example.com", "t2", "token-2.thumb"); });
    first = (*provider)->Present(ctx_, "A.Sub.Example.com.", "t1", "token-1.thumb");
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    other.join();
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(second.ok()) << second.message();
    const std::string v1 = acme::DNS01Value("token-1.thumb"), v2 = acme::DNS01Value("token-2.thumb");
    EXPECT_THAT(zones.Values(fqdn), UnorderedElementsAre(v1, v2));
    for (const auto& record : zones.Records()) {
      EXPECT_EQ(record.zone, "sub.example.com");  // the most specific zone holds the record
      EXPECT_EQ(record.ttl, service.ttl);
    }

    ASSERT_TRUE((*provider)->CleanUp(ctx_, "a.sub.example.com", "t1", "token-1.thumb").ok());
    // Removing the first challenge must leave the second one's value in place, though both share
    // the record name.
    EXPECT_THAT(zones.Values(fqdn), UnorderedElementsAre(v2));
    // Repeating a cleanup is not an error, so a caller may retry it without knowing whether the
    // first attempt got through.
    EXPECT_TRUE((*provider)->CleanUp(ctx_, "a.sub.example.com", "t1", "token-1.thumb").ok()) << "already gone";
    ASSERT_TRUE((*provider)->CleanUp(ctx_, "*.a.sub.example.com", "t2", "token-2.thumb").ok());
    EXPECT_TRUE(zones.Records().empty());
    // A retry could hide a refused request behind a good end result, so the fake's own count is
    // checked too.
    EXPECT_EQ(setup.api->Refused(), 0);
  }
}

// Runs each fault against each service, checks the error Present returns, then lifts the fault and
// checks that CleanUp leaves no record behind.
TEST_F(ProvidersTest, BadAnswersBecomeClearErrorsAndCleanUpStillRuns) {
  enum class Expect { kFails, kSucceeds };
  struct Case {
    const char* name;
    bool accepted;           // the service knows the credentials
    const char* domain;
    Fault fault;
    // Passed to SetFault as the number of times the fault applies: 2 is few enough for the retries
    // to get past, 1000 is meant to outlast them.
    int times;
    const char* retry_after;
    Expect expect;
    const char* in_message;  // also: the service's name always leads the message
    std::optional<ErrorKind> kind;
  };
  // Wrong credentials and an unknown zone need no fault, as the setup alone makes them fail. Where
  // services fail at different steps or with different kinds, the expected text is just "失败：" and
  // the kind is left open.
  const Case cases[] = {
      {"credentials refused", false, "a.example.com", Fault::kNone, 0, "", Expect::kFails, "失败：", std::nullopt},
      {"no such zone", true, "a.unknown.net", Fault::kNone, 0, "", Expect::kFails, "_acme-challenge.a.unknown.net",
       ErrorKind::kNotFound},
      {"value rejected", true, "a.example.com", Fault::kRejectValue, 1000, "", Expect::kFails, "创建 TXT 记录失败：", std::nullopt},
      {"rate limited, then served", true, "a.example.com", Fault::kRateLimit, 2, "3", Expect::kSucceeds, "", std::nullopt},
      {"rate limited past the budget", true, "a.example.com", Fault::kRateLimit, 1000, "3600", Expect::kFails,
       "请求过于频繁", ErrorKind::kUnavailable},
      {"malformed answer", true, "a.example.com", Fault::kMalformed, 1000, "", Expect::kFails, "失败：", std::nullopt},
      {"oversized answer", true, "a.example.com", Fault::kOversized, 1000, "", Expect::kFails, "响应体过大",
       std::nullopt},
      {"hangs until the request is cancelled", true, "a.example.com", Fault::kHang, 1000, "", Expect::kFails, "已中止",
       ErrorKind::kCanceled},
  };
  for (const Service& service : Services()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(service.provider_id) + ": " + c.name);
      FakeZones zones({"example.com"});
      Running setup = service.start(&zones, c.accepted);
      auto provider = Build(service, setup);
      ASSERT_TRUE(provider.ok()) << provider.status().message();
      setup.api->SetFault(c.fault, c.times, c.retry_after);
      // The environment is shared by all cases, so only sleeps recorded after this point belong to
      // the current one.
      const size_t sleeps_before = env_.Sleeps().size();

      auto [ctx, cancel] = Context::WithCancel(ctx_);
      std::thread canceller;
      if (c.fault == Fault::kHang) {
        // The thread gets its own copy of `cancel` through the init-capture; C++17 does not let a
        // lambda capture a structured binding directly.
        canceller = std::thread([&, cancel = cancel] {
          // Waits until the fake is holding a request, so the cancellation hits a call in flight
          // and not one that has yet to start.
          setup.api->WaitHanging();
          cancel();
        });
      }
      const core::Status presented = (*provider)->Present(ctx, c.domain, "tok", "tok.thumb");
      // Has to come before the ASSERT below, which could otherwise leave the test with the thread
      // still joinable.
      if (canceller.joinable()) canceller.join();
      // Lets go of requests the fake still holds, so that none is left hanging when CleanUp runs
      // or the server shuts down.
      setup.api->Release();
      cancel();

      if (c.expect == Expect::kSucceeds) {
        EXPECT_TRUE(presented.ok()) << presented.message();
        // Two waits: Retry-After's 3 s, or the growing pause after a throttling code without one.
        const std::vector<core::Duration> sleeps = env_.Sleeps();
        const std::vector<core::Duration> waited(sleeps.begin() + sleeps_before, sleeps.end());
        // The fault applies twice, so exactly two waits are expected in either form; a third would
        // mean an extra retry.
        EXPECT_THAT(waited, ::testing::AnyOf(::testing::ElementsAre(3s, 3s), ::testing::ElementsAre(1s, 2s)));
      } else {
        ASSERT_FALSE(presented.ok());
        // The space belongs to the check: the name is followed by the step, as in "Cloudflare 查询
        // DNS 区域失败：".
        EXPECT_THAT(presented.message(), StartsWith(std::string(service.shown_as) + " "));
        EXPECT_THAT(presented.message(), HasSubstr(c.in_message));
        if (c.kind) {
          EXPECT_TRUE(presented.Has(*c.kind)) << presented.message();
        }
        ExpectNoSecret(service, presented.message());
      }
      if (!c.accepted) {
        EXPECT_GT(setup.api->Refused(), 0);
        // The fake would turn down CleanUp with these credentials as well, so there is nothing
        // further to check.
        continue;
      }
      // Whatever Present left behind, CleanUp removes once the service behaves.
      setup.api->SetFault(Fault::kNone);
      // Uses ctx_, because `ctx` was cancelled above and would stop the cleanup at once.
      const core::Status cleaned = (*provider)->CleanUp(ctx_, c.domain, "tok", "tok.thumb");
      if (std::string(c.domain) == "a.unknown.net") {
        // CleanUp has to find the zone too, so for a domain without one it fails just as Present
        // did.
        EXPECT_FALSE(cleaned.ok());
      } else {
        EXPECT_TRUE(cleaned.ok()) << cleaned.message();
      }
      EXPECT_TRUE(zones.Records().empty());
    }
  }
}

TEST_F(ProvidersTest, ChangesThatNeverSyncFailPresentButAreCleanedUp) {
  for (const Service& service : Services()) {
    // Only these two are tested here because they report a change as pending and have to be
    // polled; Huawei's WriteSet, for one, returns an empty string since its changes apply at once.
    if (std::string(service.provider_id) != "route53" && std::string(service.provider_id) != "googlecloud") continue;
    SCOPED_TRACE(service.provider_id);
    FakeZones zones({"example.com"});
    Running setup = service.start(&zones, true);
    auto provider = Build(service, setup);
    ASSERT_TRUE(provider.ok()) << provider.status().message();
    setup.api->SetFault(Fault::kPending);
    const core::TimePoint before = env_.Now();
    const core::Status presented = (*provider)->Present(ctx_, "a.example.com", "tok", "tok.thumb");
    ASSERT_FALSE(presented.ok());
    EXPECT_THAT(presented.message(), HasSubstr("等待记录变更生效失败"));
    EXPECT_TRUE(presented.Has(ErrorKind::kDeadlineExceeded));
    // Two minutes is Google's default change_timeout. The time is measured on the fake clock,
    // which moves on with the sleeps between polls.
    EXPECT_GE(env_.Now() - before, core::Duration(2min)) << "waited through the injected sleep";
    // The record was written even though Present failed, so a caller has to run CleanUp after a
    // failed Present as well.
    EXPECT_EQ(zones.Values("_acme-challenge.a.example.com").size(), 1u);

    ASSERT_TRUE((*provider)->CleanUp(ctx_, "a.example.com", "tok", "tok.thumb").ok());
    EXPECT_TRUE(zones.Records().empty());
  }
}

TEST_F(ProvidersTest, SignaturesCoverWhatIsSent) {
  for (const Service& service : Services()) {
    // A bearer token does not depend on the request's content, so a changed request would still be
    // accepted.
    if (!service.signs_requests) continue;
    SCOPED_TRACE(service.provider_id);
    FakeZones zones({"example.com"});
    Running setup = service.start(&zones, true);
    // Declared before the provider, which keeps a pointer to it and must be destroyed first.
    TamperingClient tampering(http_.get());
    auto provider = Build(service, setup, &tampering);
    ASSERT_TRUE(provider.ok()) << provider.status().message();
    const core::Status presented = (*provider)->Present(ctx_, "a.example.com", "tok", "tok.thumb");
    EXPECT_FALSE(presented.ok());
    // Shows that the failure came from the server rejecting the request and not from an error on
    // the client's side.
    EXPECT_GT(setup.api->Refused(), 0);
    EXPECT_TRUE(zones.Records().empty());
  }
}

TEST_F(ProvidersTest, DeadlinePassedWhileTheServiceHangs) {
  FakeZones zones({"example.com"});
  // The first row is Cloudflare, and the message expected at the end depends on that; reordering
  // Services() breaks this test.
  const Service service = Services().front();
  Running setup = service.start(&zones, true);
  auto provider = Build(service, setup);
  ASSERT_TRUE(provider.ok());
  setup.api->SetFault(Fault::kHang);
  // Nobody cancels here: the deadline itself has to end the hanging request, and the error must
  // say so with kDeadlineExceeded and not kCanceled.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 200ms);
  const core::Status presented = (*provider)->Present(ctx, "a.example.com", "tok", "tok.thumb");
  setup.api->Release();
  cancel();
  ASSERT_FALSE(presented.ok());
  EXPECT_TRUE(presented.Has(ErrorKind::kDeadlineExceeded)) << presented.message();
  EXPECT_THAT(presented.message(), StartsWith("Cloudflare 查询 DNS 区域失败："));
}

// Checks how the factory turns credentials and endpoints into providers. The fakes share one set
// of zones, so each part cleans up its records before the next one counts them.
TEST_F(ProvidersTest, FactoryWiringOfTokensProjectsDelegationAndEndpoints) {
  FakeZones zones({"example.com", "customer.org"});

  // Cloudflare with the API token alone uses it for the zone lookup as well.
  auto cloudflare = testing::NewFakeCloudflare(&zones, "only-token", "only-token");
  // The fake expects "only-token" for both of its tokens, so Present succeeds only if the single
  // token is used for zones and records alike.
  auto single = ChallengeProviderFactory(http_.get(), &env_, At(cloudflare->url()))
                    .Create("cloudflare", {{"api_token", "only-token"}});
  ASSERT_TRUE(single.ok());
  ASSERT_TRUE((*single)->Present(ctx_, "a.example.com", "t", "k").ok());
  ASSERT_TRUE((*single)->CleanUp(ctx_, "a.example.com", "t", "k").ok());

  // A key file without project_id takes the "project" field.
  const testing::TestServiceAccount bare = testing::NewTestServiceAccount("");
  // This fake serves the project "from-field", which is found nowhere in the key file, so success
  // shows that the field was used.
  auto google = testing::NewFakeGoogleCloud(&zones, bare.key, bare.client_email, "from-field");
  auto from_field = ChallengeProviderFactory(http_.get(), &env_, At(google->url()))
                        .Create("googlecloud", {{"service_account_json", bare.json}, {"project", "from-field"}});
  ASSERT_TRUE(from_field.ok()) << from_field.status().message();
  ASSERT_TRUE((*from_field)->Present(ctx_, "a.example.com", "t", "k").ok());
  EXPECT_EQ(zones.Values("_acme-challenge.a.example.com").size(), 1u);
  ASSERT_TRUE((*from_field)->CleanUp(ctx_, "a.example.com", "t", "k").ok());

  // CNAME delegation writes under the delegated domain, normalised.
  auto delegated = ChallengeProviderFactory(http_.get(), &env_, At(cloudflare->url()))
                       .Create("cname", {{"delegated_domain", " ACME.Validation.Example.com. "},
                                         {"delegated_provider", " Cloudflare "},
                                         {"delegated_credentials_json", R"({"api_token":"only-token"})"}});
  ASSERT_TRUE(delegated.ok()) << delegated.status().message();
  // Unlike the direct providers in the first test, the delegated one reports no timeout of its
  // own.
  EXPECT_FALSE((*delegated)->Timeout().has_value());
  ASSERT_TRUE((*delegated)->Present(ctx_, "www.customer.org", "t", "k").ok());
  // " ACME.Validation.Example.com. " loses its blanks, capitals and trailing dot before the
  // challenge label is put in front.
  EXPECT_THAT(zones.Values("_acme-challenge.acme.validation.example.com"), UnorderedElementsAre(acme::DNS01Value("k")));
  // The fake does serve customer.org, so a record written there by mistake would have been stored
  // and would show up here.
  EXPECT_TRUE(zones.Values("_acme-challenge.www.customer.org").empty());
  ASSERT_TRUE((*delegated)->CleanUp(ctx_, "www.customer.org", "t", "k").ok());
  EXPECT_TRUE(zones.Records().empty());

  // KELPO_DNS_API_BASE_CLOUDFLARE points the whole factory at another server.
  const Endpoints overridden =
      Endpoints::FromEnvironment(core::MapEnv({{"KELPO_DNS_API_BASE_CLOUDFLARE", " " + cloudflare->url() + "/ "}}));
  // Blanks around the value are trimmed but the trailing slash stays, so Present below also shows
  // that a base URL ending in "/" works.
  EXPECT_EQ(overridden.cloudflare, cloudflare->url() + "/");
  // Services without a variable of their own keep their default endpoint.
  EXPECT_EQ(overridden.aliyun, Endpoints().aliyun);
  auto via_env = ChallengeProviderFactory(http_.get(), &env_, overridden).Create("cloudflare", {{"api_token", "only-token"}});
  ASSERT_TRUE(via_env.ok());
  ASSERT_TRUE((*via_env)->Present(ctx_, "b.example.com", "t", "k").ok());
  ASSERT_TRUE((*via_env)->CleanUp(ctx_, "b.example.com", "t", "k").ok());
  // Covers the three providers that used this server: the single token, the delegated one and the
  // one set up from the environment.
  EXPECT_EQ(cloudflare->Refused(), 0);
}

}  // namespace
}  // namespace kelpo::dnsprovider
