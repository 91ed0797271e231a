// The online credential test's stages, waiting and clean-up, with a scripted
// provider and public DNS (no real waiting: the FakeEnv's sleep moves its clock).
#include "backend/internal/setup/tester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/logging/memory_logger.h"
#include "backend/internal/setup/testing_fakes.h"

namespace kelpo::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Script;

const dnsprovider::Credentials kCloudflare{{"api_token", "tok"}};

// Flattens each stage to "name:status", for tests that do not care about the message.
std::vector<std::string> Statuses(const DNSVerificationReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.stages) out.push_back(s.name + ":" + s.status);
  return out;
}

// The factory keeps pointers to script_ and dns_, so it is declared after them: members are built
// in order of declaration. Script_ steers the fake provider and records its calls, which lets a
// test arrange a failure before Run and read the calls afterwards.
class TesterTest : public ::testing::Test {
 protected:
  TestOutcome Run(const std::string& domain = "example.com",
                  const dnsprovider::Credentials& credentials = kCloudflare,
                  const core::Context& ctx = core::Context::Background(), const std::string& provider = "cloudflare") {
    // Builds a new tester for each run with a timeout of 10 s, an interval of 2 s and no logger.
    // Tests that need a logger or a missing factory build their own.
    Tester tester(&factory_, &dns_, 10s, 2s, &env_);
    return tester.Verify(ctx, provider, domain, credentials);
  }

  core::FakeEnv env_;
  Script script_;
  testing::FakePublicDNS dns_;
  testing::ScriptedFactory factory_{&script_, &dns_};
};

TEST_F(TesterTest, PassingTestCreatesWaitsAndCleansUp) {
  // Spaces, capitals and the trailing dot must all be gone before the name reaches the provider or
  // the report.
  const TestOutcome out = Run("  Example.COM. ");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_FALSE(out.verification_error);
  EXPECT_EQ(out.report.record_name, "_acme-challenge.example.com.");
  ASSERT_EQ(out.report.stages.size(), 3u);
  EXPECT_EQ(out.report.stages[0], stages::CreateCompleted());
  EXPECT_EQ(out.report.stages[1], stages::QueryCompleted());
  EXPECT_EQ(out.report.stages[2], stages::CleanupCompleted());
  EXPECT_THAT(script_.calls, ElementsAre("present example.com", "cleanup example.com live"));
  EXPECT_TRUE(env_.Sleeps().empty()) << "visible at the first lookup";
  // Pins the JSON form of a stage, member names included, because clients read it.
  EXPECT_EQ(nlohmann::json(out.report)["stages"][0],
            nlohmann::json::parse(R"({"name":"创建记录","status":"completed","message":"已调用 DNS API 创建临时 TXT 记录。"})"));
}

TEST_F(TesterTest, OnlineFailuresCarryTheStagesReached) {
  struct Case {
    const char* name;
    // Gets both fakes, so a case can break the provider's side or the public lookup.
    std::function<void(Script&, testing::FakePublicDNS&)> arrange;
    std::vector<DNSVerificationStage> stages;
    std::string message;
  };
  using namespace stages;
  // Each message is a prefix for the stage plus the cause. When the record never shows up and
  // clean-up fails as well, the cause given is the clean-up's error, and the miss is seen only in
  // the stages.
  const Case cases[] = {
      {"present fails",
       [](Script& s, auto&) { s.present_error = core::Status::Error("API 拒绝"); },
       {CreateFailed()},
       "创建 DNS 测试记录失败：API 拒绝"},
      {"never visible",
       [](Script& s, auto&) { s.publish = false; },
       {CreateCompleted(), QueryFailed(), CleanupCompletedAfterMiss()},
       "DNS 测试记录未通过公网查询：查询结果中未找到测试 TXT 值"},
      {"never visible, clean-up fails",
       [](Script& s, auto&) {
         // Present reports success, but the record never appears in public DNS.
         s.publish = false;
         s.cleanup_error = core::Status::Error("无权删除");
       },
       {CreateCompleted(), QueryFailed(), CleanupFailedAfterMiss()},
       "DNS 测试记录未通过公网查询，且自动清理失败：无权删除"},
      {"lookups fail",
       [](Script&, testing::FakePublicDNS& d) { d.lookup_error = core::Status::Error("SERVFAIL"); },
       {CreateCompleted(), QueryFailed(), CleanupCompletedAfterMiss()},
       "DNS 测试记录未通过公网查询：查询 TXT 记录失败：SERVFAIL"},
      {"visible, clean-up fails",
       [](Script& s, auto&) { s.cleanup_error = core::Status::Error("无权删除"); },
       {CreateCompleted(), QueryCompleted(), CleanupFailed()},
       "DNS 测试记录已创建并确认生效，但自动清理失败：无权删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a new value resets the script in place, so the pointer held by the factory stays
    // valid.
    script_ = Script{};
    dns_.txt.clear();
    // One case sets this error; left in place it would make the lookups of the next case fail too.
    dns_.lookup_error = core::Status::OK();
    c.arrange(script_, dns_);
    const TestOutcome out = Run();
    ASSERT_FALSE(out.error.ok());
    EXPECT_TRUE(out.verification_error);
    EXPECT_EQ(out.error.message(), c.message);
    EXPECT_EQ(out.report.stages, c.stages);
    EXPECT_EQ(out.report.record_name, "_acme-challenge.example.com.");
    // Clean-up runs in every case, also after a failed Present.
    EXPECT_EQ(script_.calls.back(), "cleanup example.com live");
  }

  // A clean-up failing after a failed Present keeps the Present error and is logged.
  script_ = Script{};
  script_.present_error = core::Status::Error("API 拒绝");
  script_.cleanup_error = core::Status::Error("无权删除");
  logging::MemoryLogger log;
  // Run passes no logger, so this part needs its own tester to see the warning.
  Tester tester(&factory_, &dns_, 10s, 2s, &env_, &log);
  EXPECT_EQ(tester.Verify(core::Context::Background(), "cloudflare", "example.com", kCloudflare).error.message(),
            "创建 DNS 测试记录失败：API 拒绝");
  EXPECT_TRUE(log.Has(logging::Level::kWarn, "创建失败后清理 DNS 测试记录失败"));
}

TEST_F(TesterTest, WaitingLooksAtEveryIntervalUntilTheTimeout) {
  script_.publish = false;
  const core::TimePoint start = env_.Now();
  const TestOutcome out = Run();
  ASSERT_FALSE(out.error.ok());
  // The fake clock moves only by sleeping here, so the wait must use up exactly the timeout,
  // neither stopping early nor running over.
  EXPECT_EQ(env_.Now() - start, core::Duration(10s));
  // 10 s divides evenly by 2 s, so none of the five sleeps is cut short at the deadline.
  EXPECT_THAT(env_.Sleeps(), ::testing::Each(core::Duration(2s)));
  // At once, then at 2, 4, 6, 8 and 10 seconds.
  EXPECT_EQ(dns_.lookups.size(), 6u);

  // A record that shows up late ends the wait at that look.
  int looks = 0;
  // Answers from a counter instead of a record table, so the value turns up at a chosen look
  // whatever the clock says.
  struct LateDNS : testing::FakePublicDNS {
    int* looks;
    std::string value;
    core::Result<std::vector<std::string>> LookupTXT(const core::Context&, const std::string&) override {
      // The first two answers are successful but empty and must not end the wait. The third also
      // holds a foreign value, so the match has to be found anywhere in the list.
      return ++*looks >= 3 ? std::vector<std::string>{"other", value} : std::vector<std::string>{};
    }
  } dns;
  dns.looks = &looks;
  dns.value = "expected";
  core::FakeEnv env;
  EXPECT_TRUE(WaitForTXT(core::Context::Background(), &dns, &env, "n.", "expected", 10s, 2s).ok());
  // Looks at 0, 2 and 4 s: the wait ends at the first match and leaves the rest of the 10 s
  // unused.
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(WaitForTXT(core::Context::Background(), nullptr, &env, "n.", "x", 1s, 1s).message(),
            "TXT 查询服务未初始化");
}

TEST_F(TesterTest, TimingRules) {
  struct Case {
    core::Duration timeout, interval, want_timeout, want_interval;
  };
  // The interval is judged against the corrected timeout: -5 s with 10 s keeps the 10 s, because
  // the timeout has already become 30 s. An interval of 10 s above a timeout of 5 s falls to 2 s,
  // and with a timeout of 1 s the fallback is 1 s, as 2 s would exceed it.
  const Case cases[] = {
      {0s, 0s, 30s, 2s},     {-5s, 10s, 30s, 10s},  {-5s, 40s, 30s, 2s},  {900s, 10s, 900s, 10s},
      {1s, 0s, 1s, 1s},      {5s, 10s, 5s, 2s},     {60s, -1s, 60s, 2s},
  };
  for (const Case& c : cases) {
    const WaitTiming t = NormalizeWaitTiming(c.timeout, c.interval);
    EXPECT_EQ(t.timeout, c.want_timeout);
    EXPECT_EQ(t.interval, c.want_interval);
  }
}

TEST_F(TesterTest, RecordStillVisibleAfterCleanUpIsAWarning) {
  // Clean-up succeeds, yet the record stays visible, as with an answer still held in a cache.
  script_.unpublish = false;
  const TestOutcome out = Run();
  // The credentials did their work, so the run passes and only the last stage tells of the
  // leftover.
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.report.stages.back(), stages::CleanupStillVisible());
  EXPECT_EQ(out.report.stages.back().status, "warning");
}

TEST_F(TesterTest, RecordNameFollowsTheCNAME) {
  dns_.cnames["_acme-challenge.example.com."] = "_acme-challenge.validation.example.net.";
  // The record is published only at the CNAME's target, so polling the original name would never
  // find it.
  script_.publish_at = "_acme-challenge.validation.example.net.";
  const TestOutcome out = Run();
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.report.record_name, "_acme-challenge.validation.example.net.");
  // The target is used from the very first look, not only after a miss at the original name.
  EXPECT_EQ(dns_.lookups.front(), "_acme-challenge.validation.example.net.");
}

TEST_F(TesterTest, FailuresBeforeAnyDNSCallHaveAnEmptyReport) {
  struct Case {
    const char* provider;
    std::string domain;
    dnsprovider::Credentials credentials;
    std::string message;
  };
  // The last two rows use good credentials, so only the domain can be at fault; localhost is
  // refused for having a single label. The two rows for "other" fail for different reasons: a
  // missing identifier, and an adapter that is not open yet.
  const Case cases[] = {
      {"cloudflare", "example.com", {{"api_token", "t"}, {"token", "x"}}, "DNS 凭据字段无效：token"},
      {"other", "example.com", {}, "服务商标识不能为空"},
      {"other", "example.com", {{"provider_name", "x"}, {"config_json", "{}"}}, "DNS 服务商适配器尚未开放：其他服务商"},
      {"cloudflare", "not a domain", kCloudflare, "DNS 测试域名格式无效：not a domain"},
      {"cloudflare", "localhost", kCloudflare, "DNS 测试域名格式无效：localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    factory_.created.clear();
    const TestOutcome out = Run(c.domain, c.credentials, core::Context::Background(), c.provider);
    EXPECT_EQ(out.error.message(), c.message);
    // Tells the caller that no online stage was reached and the report has nothing to show.
    EXPECT_FALSE(out.verification_error);
    EXPECT_TRUE(out.report.stages.empty());
    EXPECT_TRUE(out.report.record_name.empty());
  }
  // The calls pile up over all the cases, so this one check after the loop covers each of them.
  EXPECT_TRUE(script_.calls.empty()) << "no provider call";

  env_.FailRandom(true);
  // The first random value already fails, which stops the run before Present, so there is nothing
  // to clean up.
  EXPECT_EQ(Run().error.message(), "生成 DNS 测试标识失败：读取安全随机数失败");
  env_.FailRandom(false);

  // Verify needs the factory, the DNS service and the Env; a missing one gives an error and not a
  // crash.
  Tester missing(nullptr, &dns_, 1s, 1s, &env_);
  EXPECT_EQ(missing.Verify(core::Context::Background(), "cloudflare", "example.com", kCloudflare).error.message(),
            "DNS 验证服务未初始化");
}

TEST_F(TesterTest, CancelledRequestStillCleansUp) {
  script_.publish = false;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before Verify starts. The fake provider still creates the record, so the
  // cancellation is noticed by the wait, right after its first lookup.
  cancel();
  Tester tester(&factory_, &dns_, 10s, 2s, &env_);
  const TestOutcome out = tester.Verify(ctx, "cloudflare", "example.com", kCloudflare);
  ASSERT_FALSE(out.error.ok());
  // The kind has to survive the prefix that Verify puts before the wait's error, so callers can
  // still recognise a cancelled request.
  EXPECT_TRUE(out.error.Has(core::ErrorKind::kCanceled)) << out.error.message();
  EXPECT_THAT(Statuses(out.report), ElementsAre("创建记录:completed", "查询记录:failed", "清理记录:completed"));
  // The same text as in runs that were not cancelled: clean-up works on a context of its own.
  EXPECT_EQ(script_.calls.back(), "cleanup example.com live");
}

}  // namespace
}  // namespace kelpo::setup
