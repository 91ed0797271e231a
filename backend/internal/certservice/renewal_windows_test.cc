// Renewal by the CA's windows (RFC 9773), by the lifetime of short-lived
// certificates and with back-off after failures, on a fake clock: a fake CA
// issues certificates and answers windows, the state lives in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/renewal_plan.h"
#include "backend/internal/certservice/test_fakes.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::certservice {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeDomains;
using testing::Renewable;

// A background context carries no deadline and no cancellation, so the fake clock alone decides
// when things happen in these tests.
const core::Context kCtx = core::Context::Background();
constexpr hours kDay(24);

// The answer a test prepares for one certificate. Without a retry_after the fake CA falls back to
// acme::kDefaultRenewalInfoPoll for the next poll.
struct CAWindow {
  core::TimePoint start, end;
  std::optional<core::Duration> retry_after;
};

// Issues certificates of a fixed lifetime (each with a new ID) and answers
// the windows a test sets for them.
class FakeCA : public RenewalInfoSource, public CertificateIssuer {
 public:
  FakeCA(FakeDomains* domains, core::Env* env) : domains_(domains), env_(env) {}

  // Read when a certificate is given, so a test sets it before calling Give. Certificates already
  // handed out keep their end date.
  core::Duration lifetime = kDay * 90;
  // When false, Window succeeds with an empty optional. That differs from a missing entry in
  // windows, which is an error.
  bool offers_ari = true;
  // Counts down by one with each refused Issue call. A large value such as 100 therefore means
  // failing until the test sets it back to 0.
  int fail_next = 0;
  // A certificate that has just been issued has a new ID and so no entry here, which makes Window
  // answer with an error until a test adds one.
  std::map<std::string, CAWindow> windows;  // by certificate ID
  // Logs in call order. issued and inspected hold domain IDs, polled holds certificate IDs. Calls
  // that end in an error are logged too, so the sizes count attempts.
  std::vector<std::string> issued, polled, inspected;

  // A certificate for the domain issued `age` ago.
  std::string Give(const std::string& domain_id, core::Duration age) {
    // The serial never repeats within one fake, so a window set for an old certificate cannot
    // apply to its successor.
    const std::string id = "cert-" + std::to_string(++serial_);
    const core::TimePoint nb = env_->Now() - age;
    current_[domain_id] = {id, nb, nb + lifetime};
    // The expiry on the domain record is kept in step with the facts Inspect returns. With the
    // default 90 days, an age of 10 days puts both at 80 days from now.
    domain::Domain d = domains_->Get(domain_id);
    d.expires_at = nb + lifetime;
    domains_->Put(d);
    return id;
  }
  // Throws if no certificate was ever given for the domain.
  std::string Current(const std::string& domain_id) { return current_.at(domain_id).certificate_id; }

  core::Result<CertificateFacts> Inspect(const core::Context&, const domain::Domain& d) override {
    inspected.push_back(d.id);
    auto it = current_.find(d.id);
    if (it == current_.end()) return core::Status::Error("读取证书文件失败");
    return it->second;
  }
  core::Result<std::optional<acme::RenewalInfo>> Window(const core::Context&, const domain::Domain&,
                                                        const std::string& id) override {
    polled.push_back(id);
    if (!offers_ari) return std::optional<acme::RenewalInfo>();
    auto it = windows.find(id);
    if (it == windows.end()) return core::Status::Error("ACME 服务器返回错误（HTTP 404）");
    // The next poll is counted from the clock at the time of this call, not from the moment the
    // test set the window.
    const core::Duration wait = it->second.retry_after.value_or(acme::kDefaultRenewalInfoPoll);
    return std::optional<acme::RenewalInfo>(
        acme::RenewalInfo{it->second.start, it->second.end, "https://ca.example/why", env_->Now() + wait});
  }
  core::Result<IssueResult> Issue(const core::Context&, const std::string& domain_id) override {
    issued.push_back(domain_id);
    // The attempt has been logged by now, so tests can count failed renewals through issued.
    if (fail_next > 0) {
      --fail_next;
      return core::Status::Error("申请证书失败：boom");
    }
    // Age zero makes the new certificate start now and moves the expiry of the domain forward, as
    // a real renewal would.
    Give(domain_id, core::Duration::zero());
    return IssueResult{domain_id, {}, {}};
  }

 private:
  FakeDomains* domains_;
  core::Env* env_;
  std::map<std::string, CertificateFacts> current_;
  int serial_ = 0;
};

// Keeps one state per domain ID in a plain map that tests may read or clear directly between runs.
class MemoryStates : public RenewalStateStore {
 public:
  core::Result<std::vector<domain::RenewalState>> ListFor(const core::Context&,
                                                          const std::vector<std::string>& ids) override {
    std::vector<domain::RenewalState> out;
    for (const std::string& id : ids) {
      // An ID without a stored state is left out, so the result can be shorter than the list asked
      // for.
      if (auto it = states.find(id); it != states.end()) out.push_back(it->second);
    }
    return out;
  }
  core::Status Put(const core::Context&, const domain::RenewalState& s) override {
    states[s.domain_id] = s;
    // Whatever the caller passed, a state written through Put reads back with recheck off.
    states[s.domain_id].recheck = false;
    return core::Status::OK();
  }
  std::map<std::string, domain::RenewalState> states;
};

class RenewalWindowsTest : public ::testing::Test {
 protected:
  // The domain starts without an expiry; Give fills it in. The tests reach it under the ID "id-a".
  void SetUp() override { domains_.Put(Renewable("a", std::nullopt)); }
  // The fake CA serves both as the issuer and as the source of windows, and the scheduler gets
  // pointers into the fixture. Its state store outlives it, so a second scheduler in the same test
  // would find what the first one saved.
  std::unique_ptr<RenewalScheduler> Scheduler(RenewalPolicy policy = {}) {
    return std::make_unique<RenewalScheduler>(&domains_, &ca_, policy, &env_, RenewalSupport{&ca_, &states_});
  }
  // A failed run is reported as a test failure and yields an empty report, so the checks that
  // follow compare against defaults instead of reading a value that is not there.
  RenewalReport Run(RenewalScheduler& s) {
    auto r = s.RunOnce(kCtx);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : RenewalReport{};
  }
  // Looks the entry up anew on each call and throws if no run has stored a state yet.
  const domain::RenewalState& State() { return states_.states.at("id-a"); }

  core::FakeEnv env_;
  FakeDomains domains_;
  // Takes the addresses of the two members above, which must stay declared before it so that they
  // exist first.
  FakeCA ca_{&domains_, &env_};
  MemoryStates states_;
};

TEST_F(RenewalWindowsTest, WindowInThePastRenewsAtOnceAndTheNewCertificateIsAskedFor) {
  const std::string old_id = ca_.Give("id-a", kDay * 10);  // 80 days left: far from every threshold
  // The window closed an hour ago, so any instant picked inside it has already passed and the
  // renewal is due on the first run.
  ca_.windows[old_id] = {env_.Now() - hours(2), env_.Now() - hours(1), hours(6)};
  auto scheduler = Scheduler();

  const RenewalReport report = Run(*scheduler);
  EXPECT_EQ(report.selected, 1);
  EXPECT_EQ(report.succeeded, 1);
  EXPECT_EQ(report.urgent, 0);
  EXPECT_EQ(ca_.issued, std::vector<std::string>{"id-a"});
  // The renewed certificate is looked at and its window asked for at once.
  const std::string new_id = ca_.Current("id-a");
  // The order matters: the old certificate is polled first, and its successor within the same run.
  EXPECT_EQ(ca_.polled, (std::vector<std::string>{old_id, new_id}));
  EXPECT_EQ(State().certificate_id, new_id);
  EXPECT_FALSE(State().window_start.has_value()) << "the CA has no window for it yet";

  // Nothing more to do on the next run.
  EXPECT_EQ(Run(*scheduler).selected, 0);
  EXPECT_EQ(ca_.issued.size(), 1u);
}

// Follows one window from the first poll to the renewal. The chosen instant must lie in the
// window, survive a second poll and trigger the renewal exactly when it is reached.
TEST_F(RenewalWindowsTest, FutureWindowIsWaitedForAndPolledAgainAfterRetryAfter) {
  const std::string id = ca_.Give("id-a", kDay * 30);
  const core::TimePoint start = env_.Now() + kDay * 2, end = env_.Now() + kDay * 3;
  ca_.windows[id] = {start, end, hours(6)};
  auto scheduler = Scheduler();

  EXPECT_EQ(Run(*scheduler).selected, 0);
  EXPECT_EQ(ca_.polled.size(), 1u);
  ASSERT_TRUE(State().renew_at.has_value());
  // Only the range can be checked, as the instant may fall anywhere from the start up to, but not
  // including, the end. The rest of the test works from the stored value.
  const core::TimePoint chosen = *State().renew_at;
  EXPECT_GE(chosen, start);
  EXPECT_LT(chosen, end);
  EXPECT_EQ(State().window_start, start);
  EXPECT_EQ(State().explanation_url, "https://ca.example/why");
  EXPECT_EQ(State().next_poll_at, env_.Now() + hours(6));

  // Five hours is short of the six-hour Retry-After. The further hour below lands exactly on
  // next_poll_at, which already counts as due.
  env_.Advance(hours(5));
  EXPECT_EQ(Run(*scheduler).selected, 0);
  EXPECT_EQ(ca_.polled.size(), 1u) << "not before Retry-After";
  env_.Advance(hours(1));
  EXPECT_EQ(Run(*scheduler).selected, 0);
  EXPECT_EQ(ca_.polled.size(), 2u);
  EXPECT_EQ(State().renew_at, chosen) << "an unchanged window keeps its instant";

  env_.Set(chosen - minutes(1));
  // The run one minute before the chosen instant still polls, because the last answer expired long
  // ago. The longer Retry-After keeps the run after it from polling the old certificate again.
  ca_.windows[id].retry_after = kDay * 7;  // no more polls in the way
  Run(*scheduler);
  EXPECT_TRUE(ca_.issued.empty());
  env_.Set(chosen);
  EXPECT_EQ(Run(*scheduler).succeeded, 1);
  EXPECT_EQ(ca_.issued, std::vector<std::string>{"id-a"});
}

// The first window lies 50 days ahead. Only the poll an hour later can reveal the new one, so this
// shows that a stored instant gives way when the CA changes its mind.
TEST_F(RenewalWindowsTest, WindowMovedEarlierRenewsEarly) {
  const std::string id = ca_.Give("id-a", kDay * 10);
  ca_.windows[id] = {env_.Now() + kDay * 50, env_.Now() + kDay * 52, hours(1)};
  auto scheduler = Scheduler();
  EXPECT_EQ(Run(*scheduler).selected, 0);

  // A mass revocation: the CA now wants it replaced within the hour.
  ca_.windows[id] = {env_.Now(), env_.Now() + hours(1), hours(1)};
  // This makes the poll due and also brings the clock to the end of the new window. Whatever
  // instant is picked has then passed, and one run both learns of the change and renews.
  env_.Advance(hours(1));
  const RenewalReport report = Run(*scheduler);
  EXPECT_EQ(report.succeeded, 1);
  EXPECT_EQ(ca_.issued, std::vector<std::string>{"id-a"});
}

// The window set in both cases has already passed and would cause a renewal if it were followed.
// With 80 days left, nothing else makes the certificate due.
TEST_F(RenewalWindowsTest, WithoutARIWindowsAreNeitherAskedForNorFollowed) {
  struct Case {
    const char* name;
    bool ari_setting;
    bool ca_offers;
  } cases[] = {{"setting off", false, true}, {"CA without ARI", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture and its one domain, so the logs and the stored state of the
    // first must not leak into the second.
    ca_.issued.clear();
    ca_.polled.clear();
    states_.states.clear();
    ca_.offers_ari = c.ca_offers;
    const std::string id = ca_.Give("id-a", kDay * 10);
    ca_.windows[id] = {env_.Now() - hours(2), env_.Now() - hours(1), {}};
    RenewalPolicy policy;
    policy.ari_enabled = c.ari_setting;
    auto scheduler = Scheduler(policy);
    EXPECT_EQ(Run(*scheduler).selected, 0);
    EXPECT_TRUE(ca_.issued.empty());
    // With the setting off the CA is not asked at all. A CA that offers no windows has to be asked
    // once to find that out.
    EXPECT_EQ(ca_.polled.size(), c.ari_setting ? 1u : 0u);
    if (c.ari_setting) {
      EXPECT_EQ(State().next_poll_at, env_.Now() + hours(12)) << "a CA without ARI is asked again in 12 hours";
    }
  }
}

TEST_F(RenewalWindowsTest, SixDayCertificateRenewsAtHalfItsLifeNotOnEveryRun) {
  ca_.offers_ari = false;
  ca_.lifetime = kDay * 6;
  const core::TimePoint issued = env_.Now();
  ca_.Give("id-a", core::Duration::zero());
  auto scheduler = Scheduler();  // the renewal threshold (6 days) alone would renew it at every run
  // The instants run from the issue to one minute before half of the six days, and none of them
  // may select the domain.
  for (core::Duration at : {core::Duration::zero(), core::Duration(kDay), core::Duration(kDay * 2),
                            core::Duration(kDay * 3 - minutes(1))}) {
    env_.Set(issued + at);
    EXPECT_EQ(Run(*scheduler).selected, 0) << "at " << at.count();
  }
  EXPECT_TRUE(ca_.issued.empty());
  env_.Set(issued + kDay * 3);
  const RenewalReport report = Run(*scheduler);
  EXPECT_EQ(report.succeeded, 1);
  // Three days are left here. For the 90-day certificate in the back-off test that same distance
  // is the urgent limit, so a short-lived one must be judged differently.
  EXPECT_EQ(report.urgent, 0) << "at half its life it is not yet urgent";
  // The new one again at its own half.
  EXPECT_EQ(Run(*scheduler).selected, 0);
  // The stored state has to describe the new certificate, which starts now. The replaced one
  // started three days earlier.
  EXPECT_EQ(*State().not_before, env_.Now());
}

TEST_F(RenewalWindowsTest, LongLivedCertificateWithoutARIKeepsTheThresholds) {
  ca_.offers_ari = false;
  ca_.Give("id-a", core::Duration::zero());
  auto scheduler = Scheduler();
  // 84 of 90 days leave six, the renewal threshold. One minute earlier nothing is due; at the
  // exact instant the renewal happens.
  env_.Advance(kDay * 84 - minutes(1));
  EXPECT_EQ(Run(*scheduler).selected, 0);
  env_.Advance(minutes(1));
  EXPECT_EQ(Run(*scheduler).succeeded, 1);
}

TEST_F(RenewalWindowsTest, FailedRenewalsBackOffWithoutPassingTheUrgentThreshold) {
  const std::string id = ca_.Give("id-a", kDay * 10);
  // The window has just ended, so the renewal is due at once, and the seven-day Retry-After keeps
  // further polls out of the loop below, which covers only 79 hours.
  ca_.windows[id] = {env_.Now() - hours(1), env_.Now(), kDay * 7};
  ca_.fail_next = 100;
  auto scheduler = Scheduler();
  const core::TimePoint t0 = env_.Now();
  std::vector<core::Duration> waits;
  // Each round fails once, checks that the domain is still held back one minute before retry_at,
  // then moves on to that exact instant, where the next round must try again.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Run(*scheduler).failed, 1);
    waits.push_back(*State().retry_at - env_.Now());
    env_.Advance(waits.back() - minutes(1));
    EXPECT_EQ(Run(*scheduler).selected, 0) << "held back";
    env_.Advance(minutes(1));
  }
  // The wait doubles from one hour; the sixth would be 32 hours and is cut to 24, where it stays.
  // Held-back runs make no attempt, hence seven issues for seven failures.
  EXPECT_EQ(waits, (std::vector<core::Duration>{hours(1), hours(2), hours(4), hours(8), hours(16), hours(24),
                                                hours(24)}));
  EXPECT_EQ(State().failures, 7);
  EXPECT_EQ(ca_.issued.size(), 7u);
  EXPECT_GT(env_.Now() - t0, kDay * 3);

  // Close to the urgent threshold the back-off ends when it turns urgent.
  const domain::Domain d = domains_.Get("id-a");
  // The certificate had 80 days left at t0, so it turns urgent 77 days after t0.
  const core::TimePoint urgent_at = *d.expires_at - kDay * 3;
  env_.Set(urgent_at - hours(5));
  const core::TimePoint failed_at = env_.Now();
  const RenewalReport failed = Run(*scheduler);
  EXPECT_EQ(failed.failed, 1);
  // The eighth failure alone would wait 24 hours. Only five remain until the urgent instant, so
  // the retry is set there.
  EXPECT_EQ(State().retry_at, urgent_at);
  // The last attempt and its whole cause are kept for the domain list.
  EXPECT_EQ(State().last_attempt_at, failed_at);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_TRUE(failed.errors[0].ends_with(State().last_error)) << State().last_error;
  EXPECT_FALSE(State().last_error.empty());

  // A success clears the count and the cause.
  ca_.fail_next = 0;
  // The clock stands exactly on the stored retry_at, which must be enough for the domain to be
  // tried again.
  env_.Set(urgent_at);
  EXPECT_EQ(Run(*scheduler).succeeded, 1);
  EXPECT_EQ(State().failures, 0);
  EXPECT_FALSE(State().retry_at.has_value());
  EXPECT_EQ(State().last_attempt_at, urgent_at);
  EXPECT_TRUE(State().last_error.empty());
}

// The wait is two to the power of failures minus one, in hours, up to 24: five failures give 16. A
// count of 40 checks that a huge power stays at the limit. An urgent instant three hours ahead
// shortens the wait to three hours.
TEST(RenewalPlanTest, BackOffSequence) {
  // The clock's epoch will do, because only differences from it are compared.
  const core::TimePoint now{};
  struct Case {
    int failures;
    std::optional<core::TimePoint> urgent_at;
    core::Duration want;
  } cases[] = {
      {1, std::nullopt, hours(1)},           {2, std::nullopt, hours(2)},
      {5, std::nullopt, hours(16)},          {6, std::nullopt, hours(24)},
      {40, std::nullopt, hours(24)},         {6, now + hours(3), hours(3)},
      {6, now - hours(1), hours(1)},  // already urgent: at most an hour
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryAfterFailures(c.failures, now, c.urgent_at) - now, c.want) << c.failures;
  }
}

// The loop sleeps until the earliest instant a domain needs, never longer
// than the check interval.
TEST(RenewalWakeTest, LoopWakesWhenTheNextDomainNeedsIt) {
  testing::ManualSleepEnv env;
  FakeDomains domains;
  FakeCA ca(&domains, &env);
  MemoryStates states;
  domains.Put(Renewable("a", std::nullopt));
  const std::string id = ca.Give("id-a", kDay * 10);
  // The poll is due in 5 hours and the window opens in 30, so the first pause must be 5 hours.
  ca.windows[id] = {env.Now() + hours(30), env.Now() + hours(31), hours(5)};
  RenewalScheduler scheduler(&domains, &ca, {}, &env, RenewalSupport{&ca, &states});
  scheduler.Start(kCtx);
  // The loop runs beside the test, so its first pause has to be awaited before the recorded pauses
  // are read.
  ASSERT_TRUE(env.AwaitPauses(1));
  EXPECT_EQ(env.pauses(), std::vector<core::Duration>{hours(5)}) << "the next poll comes first";
  scheduler.Stop();
}

// The domains a run did not read still set the next wake: their next stored
// instant, or the earliest their expiry can make them due.
TEST(RenewalWakeTest, DomainsNotReadStillWakeTheLoop) {
  struct Case {
    const char* what;
    std::optional<core::Duration> state_in;
    std::optional<core::Duration> expiry_in;
    core::Duration want;
  };
  // In the second case the expiry is 10 days and 5 hours away. Taking off the six-day threshold
  // leaves 4 days and 5 hours. In the first case the expiry matters only after 24 days, so the
  // poll in 7 hours wins.
  const Case cases[] = {
      {"a window poll", hours(7), kDay * 30, hours(7)},
      {"an expiry reaching the threshold", std::nullopt, kDay * 10 + hours(5), kDay * 4 + hours(5)},
      {"nothing ahead: the check interval", std::nullopt, std::nullopt, kDay * 7},
  };
  for (const Case& c : cases) {
    testing::ManualSleepEnv env;
    FakeDomains domains;
    const auto in = [&](std::optional<core::Duration> d) {
      return d ? std::optional<core::TimePoint>(env.Now() + *d) : std::nullopt;
    };
    // No domain is put into the fake, so these two instants are all the loop can learn about what
    // lies ahead.
    domains.SetUnlisted(in(c.state_in), in(c.expiry_in));
    FakeCA ca(&domains, &env);
    RenewalPolicy policy = DefaultRenewalPolicy();
    // Longer than the other two expected waits, so that the interval does not cut them short, and
    // itself the expected wait when nothing lies ahead.
    policy.check_interval = kDay * 7;
    RenewalScheduler scheduler(&domains, &ca, policy, &env);
    scheduler.Start(kCtx);
    ASSERT_TRUE(env.AwaitPauses(1)) << c.what;
    EXPECT_EQ(env.pauses(), std::vector<core::Duration>{c.want}) << c.what;
    scheduler.Stop();
  }
}

}  // namespace
}  // namespace kelpo::certservice
