// Client protocol behaviour against a scripted CA: pacing, nonces, Retry-After
// and problem documents, with a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "backend/internal/core/base64.h"
#include "backend/internal/acme/client.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::acme {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kDir[] = "https://ca.test/dir";

// Builds an ACME problem document from the short error name, so "badNonce" becomes
// "urn:ietf:params:acme:error:badNonce". It has no nonce header; ScriptedCA::Do adds one when it
// serves the answer.
httpclient::Response Problem(long status, const std::string& type, const std::string& detail) {
  httpclient::Response r;
  r.status = status;
  r.body = nlohmann::json{{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}}.dump();
  return r;
}

// Serves the directory and nonces; POSTs to newAccount are answered from a queue
// (then with a created account). Every response but the directory's carries a fresh nonce.
class ScriptedCA : public httpclient::Client {
 public:
  core::Result<httpclient::Response> Do(const core::Context&, const httpclient::Request& req) override {
    const std::string& method = req.method;
    const std::string& url = req.url;
    const std::string& body = req.body;
    requests.push_back(method + " " + url);
    httpclient::Response r;
    if (url == kDir) {
      r.status = 200;
      r.body = R"({"newNonce": "https://ca.test/nonce", "newAccount": "https://ca.test/acct",
                   "newOrder": "https://ca.test/order"})";
    } else if (method == "HEAD") {
      r.status = 200;
    } else {
      // Whatever is neither the directory nor a HEAD must be a signed request: a body that is not
      // JSON makes parse throw and the test fail. The signature itself is not checked, only the
      // nonce is read from the protected header.
      auto jws = nlohmann::json::parse(body);
      auto header = nlohmann::json::parse(core::Base64URLDecode(jws["protected"].get<std::string>()).value());
      used_nonces.push_back(header["nonce"]);
      if (!script.empty()) {
        r = script.front();
        script.pop_front();
      } else {
        r.status = 201;
        r.headers.emplace("location", "https://ca.test/acct/1");
        r.body = R"({"status": "valid"})";
      }
    }
    // The counter rises by one for each answer, so "nonce-1" comes first and no value is issued
    // twice. A repeated entry in used_nonces can then only come from the client.
    if (url != kDir) r.headers.emplace("replay-nonce", "nonce-" + std::to_string(++issued));
    return r;
  }
  std::deque<httpclient::Response> script;
  std::vector<std::string> requests;
  std::vector<std::string> used_nonces;
  int issued = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  // Each call builds a new Client, which has to fetch the directory and a first nonce again, while
  // the scripted CA and the account key stay the same. The resolver is null because registering an
  // account involves no DNS challenge.
  core::Result<Registration> Register(ClientOptions options = {}) {
    options.directory_url = kDir;
    Client client(options, &ca_, env_.get(), nullptr, key_.get());
    return client.Register(core::Context::Background(), "ops@example.com");
  }
  ScriptedCA ca_;
  std::unique_ptr<core::FakeEnv> env_ = std::make_unique<core::FakeEnv>();
  EvpKeyPtr key_ = GenerateP256Key().value();
};

TEST_F(ProtocolTest, RequestsArePacedAndNoncesNeverReused) {
  // Each rejection brings a fresh nonce that the next attempt can use. The HEAD answer gives
  // nonce-1 and the three rejections give nonce-2 to nonce-4, so four POSTs spend four different
  // nonces without another HEAD.
  for (int i = 0; i < 3; ++i) ca_.script.push_back(Problem(400, "badNonce", "stale"));
  auto reg = Register();
  ASSERT_TRUE(reg.ok()) << reg.status().message();
  EXPECT_EQ(reg->account_url, "https://ca.test/acct/1");
  // directory, nonce, three rejected attempts, success
  EXPECT_EQ(ca_.requests.size(), 6u);
  EXPECT_EQ(std::set<std::string>(ca_.used_nonces.begin(), ca_.used_nonces.end()).size(), 4u);
  // Every request after the first waited for its 1/18 s slot on the fake clock.
  const auto sleeps = env_->Sleeps();
  // Six requests have five gaps between them. 1/18 s is not a whole number of clock ticks, hence
  // the tolerance in the comparison.
  ASSERT_EQ(sleeps.size(), 5u);
  for (auto d : sleeps) EXPECT_NEAR(std::chrono::duration<double>(d).count(), 1.0 / 18, 1e-6);
}

TEST_F(ProtocolTest, FailureResponses) {
  httpclient::Response throttled = Problem(503, "rateLimited", "busy");
  throttled.headers.emplace("retry-after", "7");
  httpclient::Response throttled_long = throttled;
  // The copied header has to go first, since emplace would not replace the existing value of 7.
  throttled_long.headers.clear();
  throttled_long.headers.emplace("retry-after", "3600");
  struct Case {
    const char* name;
    std::vector<httpclient::Response> script;
    std::string want;  // empty: success
    int max_bad_nonce_retries = 20;
    std::optional<std::chrono::milliseconds> retry_after{};  // what the error tells the caller to wait
  };
  // The first case queues two throttled answers, after which the empty queue gives a created
  // account. The long wait of 3600 s is handed back in the error instead of being slept through.
  // With two nonce retries allowed, the first attempt and both retries use up exactly the three
  // queued rejections; a fourth attempt would have succeeded.
  const std::vector<Case> cases = {
      {"retry-after-honoured", {throttled, throttled}, ""},
      {"retry-after-too-long", {throttled_long}, "busy", 20, std::chrono::milliseconds(3600s)},
      {"problem-detail", {Problem(403, "unauthorized", "account blocked by policy")},
       "ACME 服务器返回错误（HTTP 403）：urn:ietf:params:acme:error:unauthorized :: account blocked by policy"},
      {"bad-nonce-exhausted", std::vector<httpclient::Response>(3, Problem(400, "badNonce", "stale nonce")), "stale nonce", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ca_.script.assign(c.script.begin(), c.script.end());
    env_ = std::make_unique<core::FakeEnv>();  // fresh clock per case
    ClientOptions options;
    options.max_bad_nonce_retries = c.max_bad_nonce_retries;
    auto reg = Register(options);
    if (c.want.empty()) {
      ASSERT_TRUE(reg.ok()) << reg.status().message();
      const auto sleeps = env_->Sleeps();
      // One 7 s sleep for each of the two throttled answers; the shorter pacing sleeps are in the
      // same list, so exact matches are counted.
      EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), core::Duration(7s)), 2);
    } else {
      ASSERT_FALSE(reg.ok());
      EXPECT_THAT(reg.status().message(), HasSubstr(c.want));
      // Only the throttled case expects a wait, so the other failures must carry neither a retry
      // time nor the rate-limit kind.
      EXPECT_EQ(reg.status().RetryAfter(), c.retry_after);
      EXPECT_EQ(reg.status().Has(core::ErrorKind::kRateLimited), c.retry_after.has_value());
    }
    ca_.script.clear();
  }
}

}  // namespace
}  // namespace kelpo::acme
