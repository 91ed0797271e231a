// The paged domain list's reasons and renewal plans, the expiry range filter
// and the expiry timeline, over SQLite repositories in-process.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/repository/domain_facts_repository.h"
#include "backend/internal/repository/expiry_timeline_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using std::chrono::hours;

// The parse result is used unchecked, so pass only valid times.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// Adds the task, facts and timeline repositories on the same pool as the domains, so the endpoints
// see what the tests write.
class DomainPageFactsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // These are created before Start because its callback hands out their raw pointers.
    tasks_ = std::make_unique<repository::SQLTaskRepository>(pool_);
    facts_ = std::make_unique<repository::SQLDomainFactsRepository>(pool_);
    timeline_ = std::make_unique<repository::SQLExpiryTimelineRepository>(pool_);
    Start(
        [this](Dependencies& d) {
          d.tasks = tasks_.get();
          d.domain_facts = facts_.get();
          d.expiry_timeline = timeline_.get();
          d.env = &env_;
        },
        // Renewed 20 days ahead, near expiry 30 days ahead: the live configuration, not the defaults.
        [](config::Config& c) {
          c.acme.renewal_threshold_days = 20;
          c.acme.renewal_near_expiry_days = 30;
        });
  }
  // Checks with EXPECT because ASSERT can't be used in a function that returns a value.
  std::string AddDomain(const std::string& name, const std::string& status, const char* expiry, bool auto_renew) {
    auto d = domain::NewDomainWithOptions(name, "single", {}, auto_renew, "staging", "");
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(domains_->Create(ctx_, *d).ok());
    std::optional<core::TimePoint> e;
    // An empty expiry text stands for a domain without a certificate date.
    if (*expiry != '\0') e = At(expiry);
    EXPECT_TRUE(domains_->UpdateCertificateState(ctx_, d->id, status, e).ok());
    return d->id;
  }
  void AddTask(const std::string& id, const std::string& domain_id, const std::string& type, const std::string& status,
               const std::string& message, const char* created) {
    repository::Task t;
    t.id = id;
    t.domain_id = domain_id;
    t.task_type = type;
    t.created_at = At(created);
    ASSERT_TRUE(tasks_->CreateTask(ctx_, t).ok());
    // The last time is one hour after creation, and it is the one the rows show: a task created at
    // 00:00 appears with "at" 01:00.
    ASSERT_TRUE(tasks_->UpdateTask(ctx_, id, status, type, message, t.created_at, t.created_at + hours(1)).ok());
  }
  // The items of one paged answer, by name.
  std::map<std::string, Json> Page(const std::string& query) {
    Response res = Do("GET", "/api/v1/domains?" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    std::map<std::string, Json> out;
    const Json page = Json::parse(res.body);
    // Keyed by name, so the order of the rows is lost; these tests check contents only.
    for (const Json& item : page["items"]) out[item["name"].get<std::string>()] = item;
    return out;
  }

  // The clock stands at 06:00 rather than midnight, so something can have expired earlier on the
  // same day.
  core::FakeEnv env_{At("2027-01-04T06:00:00Z")};
  std::unique_ptr<repository::SQLTaskRepository> tasks_;
  std::unique_ptr<repository::SQLDomainFactsRepository> facts_;
  std::unique_ptr<repository::SQLExpiryTimelineRepository> timeline_;
};

TEST_F(DomainPageFactsTest, RowsCarryTheReasonAndTheNextRenewal) {
  // Each domain has one role: failed, renewal time set by a window, no automatic renewal, and no
  // expiry yet.
  const std::string failed = AddDomain("failed.example.com", "error", "2027-03-01T00:00:00Z", true);
  const std::string ari = AddDomain("ari.example.com", "valid", "2027-03-01T00:00:00Z", true);
  const std::string manual = AddDomain("manual.example.com", "valid", "2027-03-01T00:00:00Z", false);
  AddDomain("fresh.example.com", "pending", "", true);
  // The successful issue and the later failed deployment belong to one domain: the deployment must
  // become its last task while the issue remains its last renewal.
  AddTask("t1", failed, "certificate_issue", "success", "证书申请和部署完成", "2027-01-01T00:00:00Z");
  AddTask("t2", failed, "certificate_deploy", "failed", "HTTPS 校验失败：证书与域名不匹配", "2027-01-02T00:00:00Z");
  AddTask("t3", ari, "certificate_issue", "success", "证书申请和部署完成", "2027-01-03T00:00:00Z");
  // This task failed, yet its domain is valid and not renewed automatically, so no field may
  // appear for it.
  AddTask("t4", manual, "certificate_issue", "failed", "证书申请或部署失败", "2027-01-03T00:00:00Z");
  // The CA's window for this very certificate: its instant comes before the threshold.
  domain::RenewalState window;
  // No attempt is recorded in this state, so it moves the planned time only; the domain's last
  // renewal still comes from t3.
  window.domain_id = ari;
  window.not_before = At("2026-12-01T00:00:00Z");
  window.not_after = At("2027-03-01T00:00:00Z");
  window.renew_at = At("2027-02-01T08:30:00Z");
  ASSERT_TRUE(repository::SQLRenewalStateRepository(pool_).Put(ctx_, window).ok());

  // Page size, order and server names vary, and the facts must still land on the right row.
  for (const char* query : {"limit=50", "limit=1&q=failed", "limit=50&sort=expires_at&include=servers"}) {
    auto items = Page(query);
    // Stops before the lookup below, which would otherwise add an empty entry for the name.
    ASSERT_TRUE(items.contains("failed.example.com")) << query;
    const Json& f = items["failed.example.com"];
    EXPECT_EQ(f["last_task"], Json::parse(R"({"type":"certificate_deploy","status":"failed",
        "message":"HTTPS 校验失败：证书与域名不匹配","at":"2027-01-02T01:00:00Z"})"))
        << query;
    EXPECT_EQ(f["next_renewal_at"], "2027-02-09T00:00:00Z") << query;  // 20 days before expiry
    EXPECT_EQ(f["last_renewal"], Json::parse(R"({"status":"success","at":"2027-01-01T01:00:00Z",
        "message":"证书申请和部署完成"})"))
        << query;
  }
  auto items = Page("limit=50");
  EXPECT_EQ(items["ari.example.com"]["next_renewal_at"], "2027-02-01T08:30:00Z");
  EXPECT_FALSE(items["ari.example.com"].contains("last_task"));  // a valid domain needs no reason
  EXPECT_EQ(items["ari.example.com"]["last_renewal"]["status"], "success");
  for (const char* key : {"last_task", "next_renewal_at", "last_renewal"}) {
    EXPECT_FALSE(items["manual.example.com"].contains(key)) << key;  // no automatic renewal
  }
  EXPECT_FALSE(items["fresh.example.com"].contains("next_renewal_at"));  // nothing issued yet

  // A renewal by the scheduler leaves no task: its outcome, newer than the
  // tasks, is the row's reason and last renewal; an older one is not.
  domain::RenewalState renewed = window;
  // A copy of the window above, pointed at the failed domain and given an attempt with an error.
  renewed.domain_id = failed;
  // Later than the failed deployment, which ended on January 2nd at 01:00, so the scheduler's
  // outcome wins in both fields.
  renewed.last_attempt_at = At("2027-01-03T00:00:00Z");
  renewed.last_error = "续期失败（已尝试 1 次）：DNS 记录写入失败";
  ASSERT_TRUE(repository::SQLRenewalStateRepository(pool_).Put(ctx_, renewed).ok());
  items = Page("limit=50");
  const Json scheduled = Json::parse(R"({"type":"renewal_run","status":"failed","message":"自动续期失败",
      "detail":"续期失败（已尝试 1 次）：DNS 记录写入失败","at":"2027-01-03T00:00:00Z"})");
  EXPECT_EQ(items["failed.example.com"]["last_task"], scheduled);
  // The same outcome without "type", which the last renewal does not carry.
  EXPECT_EQ(items["failed.example.com"]["last_renewal"], (Json{{"status", "failed"},
                                                             {"at", "2027-01-03T00:00:00Z"},
                                                             {"message", "自动续期失败"},
                                                             {"detail", scheduled["detail"]}}));
  // Now the attempt is older than both tasks of the domain, so the deployment is the reason again.
  renewed.last_attempt_at = At("2026-12-01T00:00:00Z");
  ASSERT_TRUE(repository::SQLRenewalStateRepository(pool_).Put(ctx_, renewed).ok());
  EXPECT_EQ(Page("limit=50")["failed.example.com"]["last_task"]["type"], "certificate_deploy");

  // The whole list stays as it was.
  Response whole = Do("GET", "/api/v1/domains");
  ASSERT_EQ(whole.status, 200);
  for (const char* key : {"last_task", "next_renewal_at", "last_renewal"}) {
    // Searches the raw text, so a key would be found in whichever row it appeared.
    EXPECT_EQ(whole.body.find(key), std::string::npos) << key;
  }
}

TEST_F(DomainPageFactsTest, ExpiryRangeFiltersAndRefusesBadValues) {
  AddDomain("a.example.com", "valid", "2027-01-10T00:00:00Z", true);
  AddDomain("b.example.com", "valid", "2027-01-11T00:00:00Z", true);
  // The first domain expires exactly at the start and is kept; the second expires exactly at the
  // end and is left out.
  auto items = Page("expires_from=2027-01-10T00:00:00Z&expires_to=2027-01-11T00:00:00Z");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.contains("a.example.com"));
  // %2B is an escaped plus sign. 08:00 at +08:00 is midnight UTC, the first domain's expiry, and
  // without an end both rows match.
  EXPECT_EQ(Page("expires_from=2027-01-10T08:00:00%2B08:00").size(), 2u);  // an offset is an instant too

  struct Case {
    std::string query, error;
  };
  // Covers words, a month 13, a date without a time, a text over the length limit, and a range
  // whose bounds are equal.
  const Case cases[] = {
      {"expires_from=yesterday", "expires_from 参数无效：应为 RFC 3339 时间，例如 2027-01-04T00:00:00Z"},
      {"expires_to=2027-13-01T00:00:00Z", "expires_to 参数无效：应为 RFC 3339 时间，例如 2027-01-04T00:00:00Z"},
      {"expires_from=2027-01-10", "expires_from 参数无效：应为 RFC 3339 时间，例如 2027-01-04T00:00:00Z"},
      {"expires_from=" + std::string(100, '9'), "expires_from 参数无效：应为 RFC 3339 时间，例如 2027-01-04T00:00:00Z"},
      {"expires_from=2027-01-10T00:00:00Z&expires_to=2027-01-10T00:00:00Z", "expires_to 参数无效：应晚于 expires_from"},
  };
  for (const Case& c : cases) {
    Response res = Do("GET", "/api/v1/domains?" + c.query);
    EXPECT_EQ(res.status, 400) << c.query;
    // The empty default makes an object without "error" fail the comparison instead of throwing.
    EXPECT_EQ(Json::parse(res.body, nullptr, false).value("error", ""), c.error) << c.query;
  }
}

TEST_F(DomainPageFactsTest, TimelineWeeksStartTodayAndNameTheirBounds) {
  AddDomain("past.example.com", "valid", "2027-01-01T00:00:00Z", true);
  // Before the clock's time but after midnight, so it belongs to week 1 as expired and not to the
  // overdue part.
  AddDomain("soon.example.com", "valid", "2027-01-04T05:00:00Z", true);   // expired an hour ago
  AddDomain("near.example.com", "valid", "2027-01-10T23:59:59Z", true);   // week 1, within 30 days
  AddDomain("later.example.com", "valid", "2027-02-20T00:00:00Z", true);  // week 7, beyond 30 days
  // Expires at the very instant week 1 ends, so it falls into week 2, and its status makes it
  // count as failed.
  AddDomain("broken.example.com", "failed", "2027-01-11T00:00:00Z", true);
  Response res = Do("GET", "/api/v1/domains/timeline");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json j = Json::parse(res.body);
  EXPECT_EQ(j["now"], "2027-01-04T06:00:00Z");
  // Overdue ends at midnight today, not at the current time, so only the domain from January 1st
  // is in it.
  EXPECT_EQ(j["overdue"], Json::parse(R"({"end":"2027-01-04T00:00:00Z","valid":0,"near_expiry":0,"expired":1,"failed":0})"));
  ASSERT_EQ(j["weeks"].size(), 13u);
  // Week 1 holds two domains: one expires in under seven days and is near expiry, the other
  // expired this morning.
  EXPECT_EQ(j["weeks"][0], Json::parse(R"({"week":1,"start":"2027-01-04T00:00:00Z","end":"2027-01-11T00:00:00Z",
      "valid":0,"near_expiry":1,"expired":1,"failed":0})"));
  EXPECT_EQ(j["weeks"][1]["failed"], 1);
  // Six weeks after January 4th is February 15th, so an expiry on the 20th falls into the seventh
  // week, at index 6.
  EXPECT_EQ(j["weeks"][6]["valid"], 1);
  // Thirteen weeks are 91 days, which lead from January 4th to April 5th.
  EXPECT_EQ(j["weeks"][12]["end"], "2027-04-05T00:00:00Z");
  // A week's bounds, as they are, filter the list to that week.
  const std::string week1 = "expires_from=" + j["weeks"][0]["start"].get<std::string>() +
                            "&expires_to=" + j["weeks"][0]["end"].get<std::string>();
  auto items = Page(week1);
  // Matches the two domains counted in week 1; the failed one expires exactly at the end and stays
  // out, as it did in the timeline.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_TRUE(items.contains("soon.example.com") && items.contains("near.example.com"));
}

}  // namespace
}  // namespace kelpo::httpapi
