// Verification sessions: what a passing test stores, and how its token is
// checked, used up and expires.
#include "backend/internal/setup/dns_verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/setup/testing_fakes.h"

namespace kelpo::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// In-memory secret store that keeps the last values put under each reference. When a test sets
// `fail` to an error, Put returns it and stores nothing.
class MemoryPutter : public secretstore::Putter {
 public:
  core::Status Put(const core::Context&, const std::string& reference, const secretstore::Values& values) override {
    if (!fail.ok()) return fail;
    stored[reference] = values;
    return core::Status::OK();
  }
  std::map<std::string, secretstore::Values> stored;
  core::Status fail;
};

// Wires a real Tester and manager to scripted DNS fakes, a shared fake clock and the in-memory
// store. Members are built in declaration order and the later ones take pointers to the earlier
// ones, so the order must stay.
class DNSVerificationTest : public ::testing::Test {
 protected:
  DNSVerificationOutcome Verify(DNSVerificationInput input) {
    return manager_.Verify(core::Context::Background(), input);
  }

  core::FakeEnv env_;
  testing::Script script_;
  testing::FakePublicDNS dns_;
  testing::ScriptedFactory factory_{&script_, &dns_};
  Tester tester_{&factory_, &dns_, 10s, 2s, &env_};
  MemoryPutter secrets_;
  DNSVerificationManager manager_{&tester_, &secrets_, &env_};
  // Has outer spaces, mixed case, a trailing dot and a blank value, so the tidy values expected in
  // the tests come from the clean-up on the way through Verify.
  const DNSVerificationInput input_{" CloudFlare ", "Example.COM.", {{" api_token ", " tok "}, {"zone_token", "  "}}};
};

TEST_F(DNSVerificationTest, PassingTestStoresTheCredentialsAndOpensASession) {
  const core::TimePoint now = env_.Now();
  const DNSVerificationOutcome out = Verify(input_);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  const DNSVerificationResult& r = out.result;
  // 32 random bytes are 256 bits; at 6 bits a character, unpadded Base64 needs 43 characters.
  EXPECT_THAT(r.verification_token, MatchesRegex("[A-Za-z0-9_-]{43}"));
  // 18 bytes are 144 bits, exactly 24 characters. The provider in the path is the normalised one.
  EXPECT_THAT(r.credential_ref, MatchesRegex("secret://dns/cloudflare/[A-Za-z0-9_-]{24}"));
  EXPECT_EQ(r.expires_at, now + 15min);
  EXPECT_EQ(r.test_report.stages.size(), 3u);
  // Keys and values trimmed, empty values kept; the test got the cleaned form.
  EXPECT_EQ(secrets_.stored.at(r.credential_ref),
            (secretstore::Values{{"api_token", "tok"}, {"zone_token", ""}}));
  // The blank zone_token is in the store, yet it is missing from what the factory received.
  EXPECT_EQ(factory_.last_credentials, (dnsprovider::Credentials{{"api_token", "tok"}}));
  EXPECT_EQ(script_.calls.front(), "present example.com");

  // The spelling given to Verify matches the stored, normalised one.
  EXPECT_TRUE(manager_.Check(" " + r.verification_token + " ", "CLOUDFLARE", " " + r.credential_ref, "Example.COM.").ok());
  EXPECT_EQ(manager_.Check(r.verification_token, "cloudflare", "secret://dns/cloudflare/other", "example.com").message(),
            "DNS 验证结果与当前配置不匹配，请重新测试");
  // A mismatching Consume must not erase the session, or the matching one further down would fail.
  EXPECT_EQ(manager_.Consume(r.verification_token, "aliyun", r.credential_ref, "example.com").message(),
            "DNS 验证结果与当前配置不匹配，请重新测试");
  EXPECT_EQ(manager_.Check(r.verification_token, "cloudflare", r.credential_ref, "other.com").message(),
            "DNS 验证结果与当前配置不匹配，请重新测试");
  // A mismatch leaves the session; the right spelling uses it up once.
  EXPECT_TRUE(manager_.Consume(r.verification_token, "cloudflare", r.credential_ref, "example.com").ok());
  // The first Consume erased the session, so the same token is now unknown.
  EXPECT_EQ(manager_.Consume(r.verification_token, "cloudflare", r.credential_ref, "example.com").message(),
            "DNS 验证令牌无效或已经过期，请重新测试");
  // A blank token is turned away before any lookup, hence a different message from that of a
  // used-up token.
  EXPECT_EQ(manager_.Check("  ", "cloudflare", r.credential_ref, "example.com").message(), "必须先完成 DNS API 在线验证");
}

TEST_F(DNSVerificationTest, SessionsExpireAfterFifteenMinutes) {
  const DNSVerificationOutcome first = Verify(input_);
  ASSERT_TRUE(first.error.ok());
  const auto& r = first.result;
  // One second before the end the session still counts.
  env_.Advance(15min - 1s);
  EXPECT_TRUE(manager_.Check(r.verification_token, "cloudflare", r.credential_ref, "example.com").ok());
  // Now exactly fifteen minutes have passed, and the expiry instant itself is already too late.
  env_.Advance(1s);
  EXPECT_EQ(manager_.Check(r.verification_token, "cloudflare", r.credential_ref, "example.com").message(),
            "DNS 验证令牌无效或已经过期，请重新测试");

  // Each session has its own token and reference.
  const DNSVerificationOutcome a = Verify(input_), b = Verify(input_);
  // Both come from the same input, so only the random parts can tell the two sessions apart.
  ASSERT_TRUE(a.error.ok() && b.error.ok());
  EXPECT_NE(a.result.verification_token, b.result.verification_token);
  EXPECT_NE(a.result.credential_ref, b.result.credential_ref);
  // Using up one session must leave the other, although provider and domain are the same.
  EXPECT_TRUE(manager_.Consume(a.result.verification_token, "cloudflare", a.result.credential_ref, "example.com").ok());
  EXPECT_TRUE(manager_.Check(b.result.verification_token, "cloudflare", b.result.credential_ref, "example.com").ok());
}

// A session whose secret is deleted ends with it; others stay.
TEST_F(DNSVerificationTest, RevokeEndsTheSessionsOfAReference) {
  const DNSVerificationOutcome a = Verify(input_), b = Verify(input_);
  ASSERT_TRUE(a.error.ok() && b.error.ok());
  // The spaces show that Revoke trims the reference before comparing.
  manager_.Revoke(" " + a.result.credential_ref + " ");
  EXPECT_EQ(manager_.Check(a.result.verification_token, "cloudflare", a.result.credential_ref, "example.com").message(),
            "DNS 验证令牌无效或已经过期，请重新测试");
  EXPECT_TRUE(manager_.Check(b.result.verification_token, "cloudflare", b.result.credential_ref, "example.com").ok());
}

TEST_F(DNSVerificationTest, FailuresStoreNothing) {
  // The test record is created but the public lookup does not find it, so create, query and
  // cleanup are all reported and the test still fails.
  script_.publish = false;
  const DNSVerificationOutcome failed = Verify(input_);
  EXPECT_TRUE(failed.verification_error);
  EXPECT_EQ(failed.error.message(), "DNS 测试记录未通过公网查询：查询结果中未找到测试 TXT 值");
  EXPECT_EQ(failed.result.test_report.stages.size(), 3u);
  // Verify returns before it makes a token when the online test fails.
  EXPECT_TRUE(failed.result.verification_token.empty());
  // Needed again below: the store failure can only show once the online test passes.
  script_.publish = true;

  struct Case {
    DNSVerificationInput input;
    std::string message;
  };
  // Each input breaks one rule. The blank provider and the bad domain stop in the manager's own
  // checks; the unknown field x gets past those and is refused by the tester. None of them counts
  // as a failed online test, so verification_error stays false.
  const Case cases[] = {
      {{"  ", "example.com", {}}, "DNS 服务商不能为空"},
      {{"cloudflare", "bad_name", {}}, "DNS 测试域名格式无效：bad_name"},
      {{"cloudflare", "example.com", {{"api_token", "t"}, {"x", "y"}}}, "DNS 凭据字段无效：x"},
  };
  for (const Case& c : cases) {
    const DNSVerificationOutcome out = Verify(c.input);
    EXPECT_EQ(out.error.message(), c.message);
    EXPECT_FALSE(out.verification_error);
  }

  // The online test passes here, so the error comes from the store, with Verify's own text in
  // front of it.
  secrets_.fail = core::Status::Error("磁盘已满");
  EXPECT_EQ(Verify(input_).error.message(), "加密保存 DNS 凭据失败：磁盘已满");
  // Covers the whole test: no earlier failure stored anything either.
  EXPECT_TRUE(secrets_.stored.empty());

  // A missing tester is answered before the input is looked at.
  DNSVerificationManager unwired(nullptr, &secrets_, &env_);
  EXPECT_EQ(unwired.Verify(core::Context::Background(), input_).error.message(), "DNS 在线验证服务未初始化");
}

}  // namespace
}  // namespace kelpo::setup
