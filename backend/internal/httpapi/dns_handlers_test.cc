// DNS provider list and online test, for administrators and for the setup
// wizard, over a real verification manager with scripted DNS stand-ins.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/dnsprovider/errors.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/setup/testing_fakes.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Notes how much time the request left the test when it started creating
// its record.
class DeadlineProvider : public acme::ChallengeProvider {
 public:
  // `left` is borrowed, so the factory that owns it must outlive every provider it creates.
  DeadlineProvider(std::unique_ptr<acme::ChallengeProvider> inner, std::optional<core::Duration>* left)
      : inner_(std::move(inner)), left_(left) {}
  core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    // Measured against the context's own clock, not the fake environment's. Without a deadline
    // nothing is written, and a test that reset the value beforehand sees it still empty.
    if (auto d = ctx.Deadline()) *left_ = *d - core::Context::Clock::now();
    return inner_->Present(ctx, domain, token, key_auth);
  }
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    return inner_->CleanUp(ctx, domain, token, key_auth);
  }

 private:
  std::unique_ptr<acme::ChallengeProvider> inner_;
  std::optional<core::Duration>* left_;
};

// The scripted factory, with the real "not available yet" failure for the
// providers that have no adapter.
class Factory : public dnsprovider::ProviderFactory {
 public:
  // Both pointers go on to the scripted factory; a test changes the DNS behaviour through the
  // script it shares.
  Factory(setup::testing::Script* script, setup::testing::FakePublicDNS* dns) : scripted_(script, dns) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(
      const std::string& provider_id, const dnsprovider::Credentials& credentials) const override {
    // Refused here before the script is asked, with the same error mark the handler looks for when
    // it chooses 501 over 422.
    if (provider_id == "other") {
      return dnsprovider::MarkedError(dnsprovider::ErrProviderUnavailable(), "DNS 服务商适配器尚未开放：其他服务商");
    }
    auto p = scripted_.Create(provider_id, credentials);
    if (!p.ok()) return p.status();
    // Each provider is wrapped, so any test that reaches Present records its remaining time in
    // `left`.
    return std::unique_ptr<acme::ChallengeProvider>(new DeadlineProvider(std::move(*p), &left));
  }
  // Mutable because Create is const but has to hand out a writable pointer to it. It holds the
  // value of the latest Present only.
  mutable std::optional<core::Duration> left;

 private:
  setup::testing::ScriptedFactory scripted_;
};

using testing::MemorySecrets;

class DNSEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before Start is called on it.
    EndpointTest::SetUp();
    Start([this](Dependencies& d) { d.setup_dns = &manager_; });
  }
  static std::string DNSBody(const std::string& provider, const Json& credentials,
                              const std::string& domain = "example.com") {
    // The domain defaults to a valid one, so a case that leaves it out fails or passes on its
    // provider and credentials alone.
    return Json{{"provider", provider}, {"test_domain", domain}, {"credentials", credentials}}.dump();
  }

  // The members below take the addresses of earlier ones, so the order of declaration matters:
  // script and DNS before the factory, the factory before the tester, tester and secrets before
  // the manager. Destruction then runs in reverse, users first.
  core::FakeEnv env_;
  setup::testing::Script script_;
  setup::testing::FakePublicDNS dns_;
  Factory factory_{&script_, &dns_};
  setup::Tester tester_{&factory_, &dns_, 10s, 2s, &env_};
  MemorySecrets secrets_;
  setup::DNSVerificationManager manager_{&tester_, &secrets_, &env_};
};

TEST_F(DNSEndpointsTest, ProvidersInCatalogueOrder) {
  Response res = Do("GET", "/api/v1/dns/providers");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), (Json{{"items", dnsprovider::Catalog()}}));
  // The comparison above takes both sides from the same catalogue and would not notice a lost
  // entry; the fixed count does.
  EXPECT_EQ(Body(res)["items"].size(), 9u);
}

TEST_F(DNSEndpointsTest, PassingTestOpensASessionAndNeverEchoesTheCredential) {
  Response res = Do("POST", "/api/v1/dns/test", DNSBody("cloudflare", {{"api_token", "tok-secret-1"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Body(res);
  EXPECT_EQ(body["verified"], true);
  EXPECT_EQ(body["message"], "DNS API 在线验证通过，凭据已加密保存。");
  // The manager runs on the fake clock, so the expiry can be compared exactly instead of within a
  // range.
  EXPECT_EQ(body["expires_at"], core::FormatRFC3339(env_.Now() + 15min));
  EXPECT_EQ(body["test_report"]["stages"].size(), 3u);
  const std::string ref = body["credential_ref"];
  EXPECT_EQ(secrets_.stored.at(ref).at("api_token"), "tok-secret-1");
  // The token is accepted together with the provider, reference and domain it was issued for.
  EXPECT_TRUE(manager_.Check(body["verification_token"], "cloudflare", ref, "example.com").ok());
  // Searches the raw body, so the secret would be found under any key and at any depth.
  EXPECT_EQ(res.body.find("tok-secret-1"), std::string::npos);
}

// The cases run from a body that does not parse to a test that starts and fails. "Oversized" is
// one byte over the 65536 limit. Leaving out config_json for "other" gives 422, not 501, which
// shows that credentials are checked before an adapter is looked for. Where no test started, the
// report has an empty record name and null stages.
TEST_F(DNSEndpointsTest, FailuresAnswerWithoutStoringAnything) {
  const struct {
    std::string name, body;
    int status;
    Json want;
  } cases[] = {
      {"malformed", "{", 400, {{"error", "DNS 测试请求参数无效"}}},
      {"unknown key", R"({"provider":"cloudflare","token":"x"})", 400, {{"error", "DNS 测试请求参数无效"}}},
      {"wrong type", R"({"provider":"cloudflare","credentials":{"api_token":1}})", 400,
       {{"error", "DNS 测试请求参数无效"}}},
      {"oversized", std::string(65537, ' '), 400, {{"error", "DNS 测试请求参数无效"}}},
      {"provider without adapter", DNSBody("other", {{"provider_name", "x"}, {"config_json", "{}"}}), 501,
       {{"error", "该 DNS 服务商在线验证适配器尚未开放"}}},
      {"credential check before the adapter", DNSBody("other", {{"provider_name", "x"}}), 422,
       {{"error", "DNS API 在线验证失败，请检查凭据、测试域名和 DNS 权限"},
        {"test_report", {{"record_name", ""}, {"stages", nullptr}}}}},
      {"invalid test domain", DNSBody("cloudflare", {{"api_token", "t"}}, "not a domain"), 422,
       {{"error", "DNS API 在线验证失败，请检查凭据、测试域名和 DNS 权限"},
        {"test_report", {{"record_name", ""}, {"stages", nullptr}}}}},
  };
  for (const auto& c : cases) {
    Response res = Do("POST", "/api/v1/dns/test", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), c.want) << c.name;
  }
  // The record never shows up: the report tells how far the test got.
  script_.publish = false;
  Response missed = Do("POST", "/api/v1/dns/test", DNSBody("cloudflare", {{"api_token", "t"}}));
  EXPECT_EQ(missed.status, 422);
  EXPECT_EQ(Body(missed)["test_report"]["record_name"], "_acme-challenge.example.com.");
  // The second stage is the one that fails when the record is never published, so the report does
  // carry stages here, unlike the cases that never started.
  EXPECT_EQ(Body(missed)["test_report"]["stages"][1]["status"], "failed");
  // Checked once at the end, so it covers every failed request above.
  EXPECT_TRUE(secrets_.stored.empty());
}

TEST_F(DNSEndpointsTest, TimeLimitFollowsThePropagationSetting) {
  const struct {
    int64_t propagation;
    core::Duration want;
  } cases[] = {{900, 930s}, {0, 45s}, {10, 45s}, {20, 50s}};
  for (const auto& c : cases) {
    config::Config cfg = server_->CurrentConfig();
    cfg.acme.propagation_timeout_secs = c.propagation;
    server_->ReplaceConfig(cfg);
    // Clears the value of the previous round; otherwise a request that never reached Present would
    // pass on old data.
    factory_.left.reset();
    ASSERT_EQ(Do("POST", "/api/v1/dns/test", DNSBody("cloudflare", {{"api_token", "t"}})).status, 200);
    ASSERT_TRUE(factory_.left.has_value());
    // Some time has passed by the time Present runs, so the remainder lies just below the limit.
    // For a setting of 20 s the limit is 50 s, and anything above 40 s and up to 50 s is accepted.
    EXPECT_LE(*factory_.left, c.want) << c.propagation;
    EXPECT_GT(*factory_.left, c.want - 10s) << c.propagation;
  }
}

TEST_F(DNSEndpointsTest, SetupRoutesOnlyFromThisMachineBeforeSetup) {
  const std::string body = DNSBody("cloudflare", {{"api_token", "t"}});
  // Setup complete: refused to anyone.
  for (const std::string target : {"/api/v1/setup/dns/providers", "/api/v1/setup/dns/test"}) {
    Response res = Do(target.ends_with("test") ? "POST" : "GET", target, body);
    EXPECT_EQ(res.status, 409) << target;
    EXPECT_EQ(Body(res), (Json{{"error", "初始化已经完成，不能重复执行初始化 DNS 测试"}}));
  }
  // Starts the server again with setup still open; the loop below needs the setup guard to let
  // requests through to the address check.
  Start([this](Dependencies& d) { d.setup_dns = &manager_; }, [](config::Config& c) { c.setup_ready = false; });
  const struct {
    std::string remote;
    int status;
  } cases[] = {{"127.0.0.1:5000", 200}, {"[::1]:5000", 200}, {"127.9.9.9:1", 200},
               {"192.168.1.5:5000", 403}, {"localhost:80", 403}, {"", 403}};
  for (const auto& c : cases) {
    for (const std::string target : {"/api/v1/setup/dns/providers", "/api/v1/setup/dns/test"}) {
      // Built by hand because the remote address is what varies. ParseTarget comes after the
      // target is assigned, since it works from that field. The table expects any 127.x address
      // and ::1 to pass, while the name "localhost" and an empty address are refused.
      Request req;
      req.method = target.ends_with("test") ? "POST" : "GET";
      req.target = target;
      req.body = body;
      req.remote_addr = c.remote;
      req.ParseTarget();
      Response res;
      handler_(req, res);
      EXPECT_EQ(res.status, c.status) << c.remote << " " << target << ": " << res.body;
      if (c.status == 403) {
        EXPECT_EQ(Body(res), (Json{{"error", "首次初始化接口仅允许从本机访问"}}));
      }
    }
  }
  // The administrator's routes stay closed until setup is complete.
  EXPECT_EQ(testing::Call(handler_, "GET", "/api/v1/dns/providers").status, 409);
}

// Start without a manager leaves the pointer null. The body is a valid one, so the 503 can only
// come from the missing manager.
TEST_F(DNSEndpointsTest, TestWithoutAManager) {
  Start();
  Response res = Do("POST", "/api/v1/dns/test", DNSBody("cloudflare", {{"api_token", "t"}}));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Body(res), (Json{{"error", "DNS 在线验证服务尚未初始化"}}));
}

}  // namespace
}  // namespace kelpo::httpapi
