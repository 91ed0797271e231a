/*
 * Tests the renewal scheduler against fake domains, a scripted issuer and a controlled clock. The
 * RenewalTest cases call RunOnce directly and check its report, the issuer calls and the recorded
 * sleeps. The RenewalLoopTest cases start the background loop and use the environment's pauses as
 * the points where its progress can be read. Policy defaults and the planned renewal instant are
 * checked separately, the latter against the query a run sends to the repository.
 */
#include "backend/internal/certservice/renewal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>

#include "backend/internal/certservice/renewal_plan.h"
#include "backend/internal/certservice/test_fakes.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::certservice {
namespace {

using ::testing::ElementsAre;
using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeDomains;
using testing::ManualSleepEnv;
using testing::Renewable;

const core::Context kCtx = core::Context::Background();
constexpr hours kDay(24);

// Answers from a per-domain script (then success) and records the calls.
class ScriptedIssuer : public CertificateIssuer {
 public:
  // Keyed by domain ID, not name. Each call takes one status from the front; an OK status in the
  // queue is a success as well.
  std::map<std::string, std::deque<core::Status>> script;
  // Runs before each answer, e.g. to block or to cancel.
  std::function<void(const core::Context&, const std::string&)> on_issue;

  core::Result<IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) override {
    {
      // The call is recorded before the hook runs, so attempts that block or get cancelled are
      // counted too.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(domain_id);
    }
    // Runs without the mutex held, so a blocking hook does not block calls() or another domain's
    // Issue.
    if (on_issue) on_issue(ctx, domain_id);
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] adds an empty queue for an ID without a script, which changes the map; that is
    // one reason the lock is needed here.
    auto& answers = script[domain_id];
    if (answers.empty()) return IssueResult{domain_id, {}, {}};
    core::Status s = answers.front();
    answers.pop_front();
    if (s.ok()) return IssueResult{domain_id, {}, {}};
    return s;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RenewalTest : public ::testing::Test {
 protected:
  // Relative to the fake clock the scheduler also reads, so boundaries can be hit exactly; a
  // negative duration gives a certificate that has already expired.
  core::TimePoint In(core::Duration d) { return env_.Now() + d; }

  core::FakeEnv env_;
  FakeDomains domains_;
  ScriptedIssuer issuer_;
};

// With the default policy, a to e lie within the ten-day near-expiry limit, and b to e within the
// six-day renewal threshold. Adding f, which has no certificate yet, makes five selected. Only d
// and e are inside the three urgent days. The manual g appears in `checked` alone, and h is the
// one skipped.
TEST_F(RenewalTest, SelectsByExpiryAndAutoRenewal) {
  domains_.Put(Renewable("a-in-8-days.example.com", In(kDay * 8)));
  domains_.Put(Renewable("b-in-6-days.example.com", In(kDay * 6)));  // exactly at the threshold
  domains_.Put(Renewable("c-in-5-days.example.com", In(kDay * 5)));
  domains_.Put(Renewable("d-in-2-days.example.com", In(kDay * 2)));
  domains_.Put(Renewable("e-expired.example.com", In(-kDay)));
  domains_.Put(Renewable("f-never-issued.example.com", std::nullopt, true, "pending"));
  domains_.Put(Renewable("g-manual.example.com", In(kDay), false));
  domains_.Put(Renewable("h-issuing.example.com", In(-kDay), true, "issuing"));
  domains_.Put(Renewable("i-in-60-days.example.com", In(kDay * 60)));
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);

  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(*report, (RenewalReport{.checked = 9, .near_expiry = 5, .selected = 5, .urgent = 2, .succeeded = 5,
                                    .skipped = 1}));
  // The domains share one zone and therefore renew one after another, which is why the exact call
  // order can be compared.
  EXPECT_EQ(issuer_.calls(), (std::vector<std::string>{"id-b-in-6-days.example.com", "id-c-in-5-days.example.com",
                                                       "id-d-in-2-days.example.com", "id-e-expired.example.com",
                                                       "id-f-never-issued.example.com"}));
  EXPECT_TRUE(env_.Sleeps().empty());
  const nlohmann::json j = *report;
  // The whole object is compared, so this also pins that `deferred` and `errors` do not appear for
  // a run that had neither.
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"checked":9,"near_expiry":5,"selected":5,"urgent":2,"succeeded":5,"failed":0,"skipped":1})"));
}

// max_retries is the total number of attempts, not the number of extra ones: with 4, the first
// domain is tried four times and its fifth scripted failure stays unused. The third domain is due
// but has five days left, so it is not urgent and gets a single attempt.
TEST_F(RenewalTest, UrgentRenewalsRetryWithPauses) {
  const core::Status boom = core::Status::Error("申请证书失败：boom");
  domains_.Put(Renewable("a-urgent-fails.example.com", In(hours(30))));
  domains_.Put(Renewable("b-urgent-second-try.example.com", In(kDay * 2)));
  domains_.Put(Renewable("c-normal-fails.example.com", In(kDay * 5)));
  issuer_.script["id-a-urgent-fails.example.com"] = {boom, boom, boom, boom, boom};
  issuer_.script["id-b-urgent-second-try.example.com"] = {boom};
  issuer_.script["id-c-normal-fails.example.com"] = {boom};
  RenewalPolicy policy;
  policy.max_retries = 4;
  policy.retry_interval = minutes(10);
  RenewalScheduler scheduler(&domains_, &issuer_, policy, &env_);

  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->selected, 3);
  EXPECT_EQ(report->urgent, 2);
  EXPECT_EQ(report->succeeded, 1);
  EXPECT_EQ(report->failed, 2);
  EXPECT_THAT(report->errors, ElementsAre("a-urgent-fails.example.com：续期失败（已尝试 4 次）：申请证书失败：boom",
                                          "c-normal-fails.example.com：续期失败（已尝试 1 次）：申请证书失败：boom"));
  // Four attempts and three pauses, then two attempts and one pause, then one attempt.
  EXPECT_EQ(issuer_.calls().size(), 7u);
  EXPECT_EQ(env_.Sleeps(), std::vector<core::Duration>(4, minutes(10)));
}

// A domain another operation holds is skipped at once, even when urgent: no
// retries, no pause, no failure.
TEST_F(RenewalTest, DomainHeldByAnotherOperationIsSkipped) {
  // The busy kind sits on the inner status, so the scheduler has to recognise it through the
  // wrapping message.
  const core::Status busy = core::Status::Wrap("域名正在执行其他证书操作，请稍后再试：",
                                               core::Status::Error("holder x", core::ErrorKind::kBusy));
  domains_.Put(Renewable("a-urgent-busy.example.com", In(kDay)));
  domains_.Put(Renewable("b-busy.example.com", In(kDay * 5)));
  domains_.Put(Renewable("c-free.example.com", In(kDay * 5)));
  issuer_.script["id-a-urgent-busy.example.com"] = {busy};
  issuer_.script["id-b-busy.example.com"] = {busy};
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);

  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  // The issuer was called for all three, but a busy answer moves a domain from `selected` to
  // `skipped` and drops it from `urgent`. near_expiry still counts all of them.
  EXPECT_EQ(*report, (RenewalReport{.checked = 3, .near_expiry = 3, .selected = 1, .succeeded = 1, .skipped = 2}));
  EXPECT_EQ(issuer_.calls().size(), 3u);
  EXPECT_TRUE(env_.Sleeps().empty());
  EXPECT_EQ(nlohmann::json(*report)["skipped"], 2);
}

// The hook cancels the context during the first attempt, so the urgent domain fails in the pause
// before its second. The run goes on to b, whose issuer call ignores the context and succeeds, and
// RunOnce itself still returns a report.
TEST_F(RenewalTest, CancelledPauseEndsTheDomainButNotTheRun) {
  domains_.Put(Renewable("a.example.com", In(kDay)));
  domains_.Put(Renewable("b.example.com", std::nullopt));
  issuer_.script["id-a.example.com"] = {core::Status::Error("部署后 HTTPS 校验失败：x")};
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  issuer_.on_issue = [cancel = cancel](const core::Context&, const std::string&) { cancel(); };
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);

  auto report = scheduler.RunOnce(ctx);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->failed, 1);
  EXPECT_EQ(report->succeeded, 1);
  ASSERT_EQ(report->errors.size(), 1u);
  // A cancelled pause has its own message, naming the attempt that failed, in place of the usual
  // count of attempts made.
  EXPECT_EQ(report->errors[0], "a.example.com：第 1 次续期失败，等待重试被取消：" + core::CanceledError().message());
}

TEST_F(RenewalTest, RunRefusals) {
  // A missing repository or issuer is reported when a run is asked for; constructing the scheduler
  // without one is allowed.
  EXPECT_EQ(RenewalScheduler(nullptr, &issuer_, {}, &env_).RunOnce(kCtx).status().message(), "自动续期服务未初始化");
  EXPECT_EQ(RenewalScheduler(&domains_, nullptr, {}, &env_).RunOnce(kCtx).status().message(), "自动续期服务未初始化");

  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);
  domains_.FailList(true);
  EXPECT_EQ(scheduler.RunOnce(kCtx).status().message(), "查询续期域名失败：database is closed");
  domains_.FailList(false);

  // A run in progress refuses a second one at once instead of queueing it.
  domains_.Put(Renewable("a.example.com", std::nullopt));
  std::promise<void> entered, release;
  // std::function needs a copyable callable and std::future can only be moved, so the hook
  // captures a shared_future by value.
  std::shared_future<void> released = release.get_future().share();
  issuer_.on_issue = [&entered, released](const core::Context&, const std::string&) {
    entered.set_value();
    released.wait();
  };
  std::future<core::Result<RenewalReport>> first =
      std::async(std::launch::async, [&] { return scheduler.RunOnce(kCtx); });
  // Once `entered` is set, the first run is known to be inside Issue, so the second call surely
  // meets a run in progress.
  entered.get_future().wait();
  const auto second = scheduler.RunOnce(kCtx);
  EXPECT_EQ(second.status().message(), "自动续期任务正在执行");
  // Must come before first.get(), which would otherwise wait forever for the blocked hook.
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  // The domain still has no certificate and will be issued again; the old hook would then set
  // `entered` a second time, which throws.
  issuer_.on_issue = nullptr;
  EXPECT_TRUE(scheduler.RunOnce(kCtx).ok());  // the lock was released
}

TEST(RenewalPolicyTest, DefaultsAndConfiguration) {
  // In order: check interval, near-expiry, renewal and urgent thresholds, attempts, retry
  // interval, use of the CA's window, parallelism.
  const RenewalPolicy defaults{kDay * 3, kDay * 10, kDay * 6, kDay * 3, 3, minutes(30), true, 4};
  EXPECT_EQ(DefaultRenewalPolicy(), defaults);
  EXPECT_EQ(WithRenewalDefaults({}), defaults);
  // Zero and negative values are replaced by the defaults one by one, while the positive ones, an
  // hour and a minute here, are kept as given.
  EXPECT_EQ(WithRenewalDefaults({-hours(1), hours(1), {}, {}, -2, minutes(1)}),
            (RenewalPolicy{kDay * 3, hours(1), kDay * 6, kDay * 3, 3, minutes(1), true, 4}));

  // The configuration gives whole days and minutes and follows the same rule: 0 near-expiry days
  // become ten and -1 urgent days become three, while 1 and 4 days are taken over.
  config::ACMEConfig acme;
  acme.renewal_check_interval_days = 1;
  acme.renewal_near_expiry_days = 0;
  acme.renewal_threshold_days = 4;
  acme.renewal_urgent_threshold_days = -1;
  acme.renewal_max_retries = 5;
  acme.renewal_retry_interval_mins = 0;
  EXPECT_EQ(RenewalPolicyFromConfig(acme), (RenewalPolicy{kDay, kDay * 10, kDay * 4, kDay * 3, 5, minutes(30), true, 4}));
  acme.ari_enabled = false;
  acme.renewal_parallelism = 2;
  EXPECT_EQ(RenewalPolicyFromConfig(acme), (RenewalPolicy{kDay, kDay * 10, kDay * 4, kDay * 3, 5, minutes(30), false, 2}));

  core::FakeEnv env;
  FakeDomains domains;
  RenewalScheduler scheduler(&domains, nullptr, {hours(5)}, &env);
  EXPECT_EQ(scheduler.Policy().check_interval, hours(5));
  EXPECT_EQ(scheduler.Policy().max_retries, 3);
  // An update replaces the whole policy rather than merging into it, so the five-hour check
  // interval goes back to three days.
  scheduler.UpdatePolicy({});
  EXPECT_EQ(scheduler.Policy(), defaults);
}

// The loop runs on its own thread, so the tests read its counters only after AwaitPauses confirms
// that it has reached a given pause, or after Stop.
class RenewalLoopTest : public ::testing::Test {
 protected:
  ManualSleepEnv env_;
  FakeDomains domains_;
  ScriptedIssuer issuer_;
};

TEST_F(RenewalLoopTest, RunsAtOnceThenAfterTheIntervalOrAWakeUp) {
  // With 30 days left the domain is neither due nor near expiry, so the pauses follow from the
  // check interval alone.
  domains_.Put(Renewable("a.example.com", env_.Now() + kDay * 30));
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);
  scheduler.Start(kCtx);
  scheduler.Start(kCtx);  // already running: no second loop
  ASSERT_TRUE(env_.AwaitPauses(1));
  EXPECT_EQ(domains_.lists(), 1);
  EXPECT_EQ(env_.pauses(), std::vector<core::Duration>{kDay * 3});

  // The interval passes: the next run, then the next pause.
  env_.Elapse();
  ASSERT_TRUE(env_.AwaitPauses(2));
  EXPECT_EQ(domains_.lists(), 2);

  // A policy update wakes the loop at once and its interval applies next.
  scheduler.UpdatePolicy({.check_interval = hours(7)});
  ASSERT_TRUE(env_.AwaitPauses(3));
  EXPECT_EQ(domains_.lists(), 3);
  EXPECT_EQ(env_.pauses(), (std::vector<core::Duration>{kDay * 3, kDay * 3, hours(7)}));

  scheduler.Stop();
  EXPECT_EQ(domains_.lists(), 3);
  scheduler.Stop();  // stopping twice is harmless
}

// Eight days left is inside the ten-day near-expiry limit but outside the six-day threshold, so
// the loop pauses one day and issues nothing. When the listing fails, the loop falls back to the
// full check interval of three days.
TEST_F(RenewalLoopTest, NearExpiryRunsDailyAndFailedListingWaitsTheInterval) {
  domains_.Put(Renewable("a.example.com", env_.Now() + kDay * 8));  // near expiry, not yet renewed
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);
  scheduler.Start(kCtx);
  ASSERT_TRUE(env_.AwaitPauses(1));
  domains_.FailList(true);
  env_.Elapse();
  ASSERT_TRUE(env_.AwaitPauses(2));
  scheduler.Stop();
  EXPECT_EQ(env_.pauses(), (std::vector<core::Duration>{kDay, kDay * 3}));
  EXPECT_TRUE(issuer_.calls().empty());
}

// The first run is held inside Issue while three updates arrive. They merge into a single pending
// wake-up, which gives two listings in all, and the pause after them uses the last interval set,
// three hours.
TEST_F(RenewalLoopTest, UpdatesDuringARunGiveExactlyOneExtraRun) {
  domains_.Put(Renewable("a.example.com", std::nullopt));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  issuer_.on_issue = [&](const core::Context&, const std::string&) {
    // Only the first call blocks. The second run issues the same domain again and must neither
    // wait nor set the promise twice.
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);
  scheduler.Start(kCtx);
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) scheduler.UpdatePolicy({.check_interval = hours(i + 1)});
  release.set_value();
  // The pending wake-up skips the first pause: the second run follows at once.
  ASSERT_TRUE(env_.AwaitPauses(1));
  EXPECT_EQ(domains_.lists(), 2);
  EXPECT_EQ(env_.pauses(), std::vector<core::Duration>{hours(3)});
  scheduler.Stop();
  EXPECT_EQ(domains_.lists(), 2);
}

TEST_F(RenewalLoopTest, StopCancelsARunInProgressAndStartBeginsAgain) {
  domains_.Put(Renewable("a.example.com", env_.Now() + kDay));  // urgent
  std::promise<void> entered;
  // Three failures match the default number of attempts, so without the cancellation the domain
  // would be tried again after a pause.
  issuer_.script["id-a.example.com"] = {core::Status::Error("x"), core::Status::Error("x"), core::Status::Error("x")};
  bool first = true;
  issuer_.on_issue = [&](const core::Context& ctx, const std::string&) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    (void)ctx.WaitFor(hours(24 * 365));  // an ACME wait, ended by the cancellation only
  };
  RenewalScheduler scheduler(&domains_, &issuer_, {}, &env_);
  scheduler.Stop();  // never started: returns at once
  scheduler.Start(kCtx);
  entered.get_future().wait();
  // Stop has to cancel the context the hook is waiting on; if it only waited for the run to end,
  // the test would hang here.
  scheduler.Stop();
  // The cancellation also ended the urgent retry pause: one attempt, no pause.
  EXPECT_EQ(issuer_.calls().size(), 1u);
  EXPECT_TRUE(env_.pauses().empty());

  // The loop can be started again after Stop with a context that is not cancelled. The two
  // listings are the one of the cancelled run and the one of this run.
  scheduler.Start(kCtx);
  ASSERT_TRUE(env_.AwaitPauses(1));
  EXPECT_EQ(domains_.lists(), 2);
}

// The planned renewal instant the domain list shows, and the horizon a run
// asks the repository for, agree with what the run itself decides.
TEST(RenewalPlanTest, PlannedInstantAndCandidateHorizon) {
  const core::TimePoint now = *core::ParseRFC3339("2026-06-01T00:00:00Z");
  const RenewalPolicy policy = DefaultRenewalPolicy();
  const domain::Domain d = Renewable("a.example.com", now + kDay * 30);
  // Its lifetime is 60 + 30 = 90 days, well above the ten-day limit for short-lived certificates,
  // so the six-day threshold applies.
  domain::RenewalState fresh;
  fresh.domain_id = d.id;
  fresh.not_before = now - kDay * 60;
  fresh.not_after = d.expires_at;
  domain::RenewalState six_day = fresh;
  // Only the start moves, so the expiry still matches the domain and the facts stay fresh; the
  // lifetime drops to six days and the renewal to three days before expiry.
  six_day.not_before = *d.expires_at - kDay * 6;
  domain::RenewalState window = fresh;
  // Two days from now is earlier than the threshold instant, 24 days from now, so it wins.
  window.renew_at = now + kDay * 2;
  domain::RenewalState stale = window;
  // Keeps the early renew_at from `window`, so the expected result is reached only if the expiry
  // mismatch discards the whole state.
  stale.not_after = *d.expires_at - kDay;  // the facts of an earlier certificate
  struct Case {
    const char* what;
    const domain::RenewalState* state;
    core::TimePoint want;
  };
  const Case cases[] = {
      {"no state: the threshold", nullptr, *d.expires_at - kDay * 6},
      {"90-day certificate: the threshold", &fresh, *d.expires_at - kDay * 6},
      {"6-day certificate: half its life", &six_day, *d.expires_at - kDay * 3},
      {"the CA's window comes first", &window, now + kDay * 2},
      {"a window of another certificate is ignored", &stale, *d.expires_at - kDay * 6},
  };
  for (const Case& c : cases) EXPECT_EQ(PlannedRenewalAt(d, c.state, policy), c.want) << c.what;
  EXPECT_FALSE(PlannedRenewalAt(Renewable("b.example.com", std::nullopt), nullptr, policy).has_value());

  // A run reads what is due or near expiry now.
  FakeDomains domains;
  core::FakeEnv env(now);
  ScriptedIssuer issuer;
  RenewalScheduler scheduler(&domains, &issuer, policy, &env);
  ASSERT_TRUE(scheduler.RunOnce(kCtx).ok());
  ASSERT_TRUE(domains.last_query().has_value());
  // The horizon is the ten-day near-expiry limit, not the six-day renewal threshold; with the
  // shorter one, domains that are near expiry but not yet due would be missing from the report.
  EXPECT_EQ(domains.last_query()->expiring_by, now + policy.near_expiry_threshold);
  EXPECT_EQ(domains.last_query()->now, now);
}

}  // namespace
}  // namespace kelpo::certservice
