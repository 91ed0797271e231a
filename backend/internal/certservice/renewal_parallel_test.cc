// Renewals side by side: the parallelism limit, one renewal per DNS zone at
// a time, and the pacing of new orders per ACME account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "backend/internal/certservice/order_pacer.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/test_fakes.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/domain/zone.h"

namespace kelpo::certservice {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeDomains;
using testing::Renewable;

const core::Context kCtx = core::Context::Background();

// Counts renewals in flight, overall and per zone. The first `gather` calls
// wait until that many are in flight together (a guard, not a timing
// expectation, bounds the wait), so the limit is reached, not just respected.
class ConcurrencyProbe : public CertificateIssuer {
 public:
  // With `gather` 0 the first call already counts as gathered, so no call waits.
  explicit ConcurrencyProbe(size_t gather) : gather_(gather) {}
  std::map<std::string, core::Status> answers;  // by domain ID; absent: success

  core::Result<IssueResult> Issue(const core::Context&, const std::string& domain_id) override {
    // IDs in these tests are "id-" plus the domain name, so dropping three characters turns
    // "id-a.prod.example" into "a.prod.example".
    const std::string zone = domain::ZoneOf(domain_id.substr(3));
    std::unique_lock<std::mutex> lock(mu_);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // A failed insert means another renewal in the same zone has not finished yet.
    if (!zones_.insert(zone).second) ++zone_overlaps_;
    calls_.push_back(domain_id);
    if (in_flight_ >= gather_) gathered_ = true;
    // calls_ already holds this call, so with gather_ 4 the first four calls wait and the fifth
    // passes. Waiting releases the mutex, which lets the others enter and be counted. The fourth
    // sets gathered_ before it notifies, so the earlier three wake with the condition true.
    if (calls_.size() <= gather_) {
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return gathered_; });
    }
    zones_.erase(zone);
    --in_flight_;
    auto it = answers.find(domain_id);
    if (it != answers.end() && !it->second.ok()) return it->second;
    return IssueResult{domain_id, {}, {}};
  }
  size_t max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }
  int zone_overlaps() {
    std::lock_guard<std::mutex> lock(mu_);
    return zone_overlaps_;
  }
  bool gathered() {
    std::lock_guard<std::mutex> lock(mu_);
    return gathered_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  const size_t gather_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t in_flight_ = 0, max_in_flight_ = 0;
  int zone_overlaps_ = 0;
  bool gathered_ = false;
  std::set<std::string> zones_;
  std::vector<std::string> calls_;
};

// Eight zones of five hosts give 40 domains, all due because they expire in a day. The probe
// gathers four, the default parallelism, so the run must reach the limit and may not pass it.
TEST(RenewalParallelTest, FortyDueDomainsOverEightZonesAtMostFourAtOnceNeverTwoInAZone) {
  core::FakeEnv env;
  FakeDomains domains;
  for (int zone = 0; zone < 8; ++zone) {
    for (int host = 0; host < 5; ++host) {
      domains.Put(Renewable("h" + std::to_string(host) + ".zone" + std::to_string(zone) + ".example",
                            env.Now() + hours(24)));
    }
  }
  ConcurrencyProbe probe(4);
  RenewalScheduler scheduler(&domains, &probe, {}, &env);
  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->selected, 40);
  EXPECT_EQ(report->succeeded, 40);
  EXPECT_EQ(probe.calls().size(), 40u);
  EXPECT_TRUE(probe.gathered()) << "four renewals never ran together";
  EXPECT_EQ(probe.max_in_flight(), 4u);
  EXPECT_EQ(probe.zone_overlaps(), 0);
}

// The third case allows four at once but has a single zone, so the zone rule alone brings the
// maximum down to one. Each probe gathers exactly the expected maximum: too little parallelism
// leaves gathered() false, too much raises max_in_flight().
TEST(RenewalParallelTest, ParallelismSettingAndOneZoneRunsOneAfterTheOther) {
  struct Case {
    const char* name;
    int parallelism;
    int zones;
    size_t want_max;
  } cases[] = {{"two at once", 2, 8, 2}, {"one at a time", 1, 8, 1}, {"one zone", 4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeEnv env;
    FakeDomains domains;
    for (int i = 0; i < 12; ++i) {
      domains.Put(Renewable("h" + std::to_string(i) + ".zone" + std::to_string(i % c.zones) + ".example",
                            env.Now() + hours(24)));
    }
    ConcurrencyProbe probe(c.want_max);
    RenewalPolicy policy;
    policy.parallelism = c.parallelism;
    RenewalScheduler scheduler(&domains, &probe, policy, &env);
    auto report = scheduler.RunOnce(kCtx);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->succeeded, 12);
    EXPECT_TRUE(probe.gathered());
    EXPECT_EQ(probe.max_in_flight(), c.want_max);
    EXPECT_EQ(probe.zone_overlaps(), 0);
  }
}

// The first production order is throttled for two hours. The two production domains behind it are
// deferred without reaching the issuer, while staging, a separate account, still renews.
TEST(RenewalParallelTest, ThrottledAccountPausesItsOrdersOnly) {
  core::FakeEnv env;
  FakeDomains domains;
  // Production domains in one zone (so they go one by one), one staging domain.
  for (const char* name : {"a.prod.example", "b.prod.example", "c.prod.example"}) {
    domains.Put(Renewable(name, env.Now() + hours(24)));
  }
  domain::Domain staging = Renewable("d.stage.example", env.Now() + hours(24));
  staging.acme_environment = "staging";
  domains.Put(staging);
  ConcurrencyProbe probe(0);
  // The throttled status is wrapped as a real failure would be, so the test also shows that the
  // two-hour wait survives the wrapping.
  probe.answers["id-a.prod.example"] =
      core::Status::Wrap("申请证书失败：", core::Status::Throttled("ACME 服务器返回错误（HTTP 429）", hours(2)));
  RenewalScheduler scheduler(&domains, &probe, {}, &env);

  auto report = scheduler.RunOnce(kCtx);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->failed, 1);
  EXPECT_EQ(report->succeeded, 1);  // the staging account is not paused
  EXPECT_EQ(report->deferred, 2);
  EXPECT_THAT(probe.calls(), ::testing::UnorderedElementsAre("id-a.prod.example", "id-d.stage.example"));
  // One attempt only, although a certificate with a day left is urgent: a throttled order is not
  // retried within the run.
  EXPECT_THAT(report->errors, ::testing::ElementsAre(::testing::HasSubstr("续期失败（已尝试 1 次）")));

  // Still paused a little later; after the CA's wait the rest go ahead.
  env.Advance(hours(1));
  EXPECT_EQ(scheduler.RunOnce(kCtx)->deferred, 3);
  env.Advance(hours(1));
  // Without the scripted failure all four succeed, staging included, since the fake domains keep
  // their old expiry and stay due. The clock stands exactly two hours after the failure, so the
  // pause is over at its end instant.
  probe.answers.clear();
  report = scheduler.RunOnce(kCtx);
  EXPECT_EQ(report->deferred, 0);
  EXPECT_EQ(report->succeeded, 4);
}

// Admit returns nothing when the order may go ahead, otherwise the instant to wait for. The pacer
// here allows three counted orders in three hours; the second argument tells whether the order
// counts.
TEST(OrderPacerTest, CountedOrdersPerWindowAndPauses) {
  const core::TimePoint t0{};
  OrderPacer pacer(3, hours(3));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pacer.Admit("production", true, t0 + minutes(i)).has_value());
  EXPECT_EQ(pacer.Admit("production", true, t0 + minutes(10)), t0 + hours(3)) << "the oldest leaves the window";
  EXPECT_FALSE(pacer.Admit("production", false, t0 + minutes(10)).has_value()) << "renewals by window are exempt";
  EXPECT_FALSE(pacer.Admit("staging", true, t0 + minutes(10)).has_value()) << "accounts are apart";
  // The order of minute 0 has left the window, leaving those of minutes 1 and 2. That there is
  // room shows that neither the refused order nor the exempt one at minute 10 was counted.
  EXPECT_FALSE(pacer.Admit("production", true, t0 + hours(3)).has_value());

  pacer.Pause("staging", t0 + hours(5));
  EXPECT_EQ(pacer.Admit("staging", false, t0 + hours(4)), t0 + hours(5)) << "a pause holds every order";
  pacer.Pause("staging", t0 + hours(4));  // a shorter pause does not shorten it
  EXPECT_EQ(pacer.Admit("staging", false, t0 + hours(4)), t0 + hours(5));
  // The pause ends at its instant, not after it.
  EXPECT_FALSE(pacer.Admit("staging", false, t0 + hours(5)).has_value());
}

}  // namespace
}  // namespace kelpo::certservice
