// Bulk actions through the API over SQLite repositories: the jobs' bounded
// concurrency, a domain held by another operation, failures reported per
// domain and retried, the list filter as the selection, and the refusals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/internal/app/domain_operations.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/bulk_routes.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
// Used for the tests' direct repository calls, which need no cancellation.
const core::Context kCtx = core::Context::Background();
// Only a guard against a hang: nothing here waits for time to pass.
constexpr auto kHangGuard = 20s;

// The workflow stand-in: takes the domain's operation as the real one does,
// fails for names starting "refused-", and holds every run at a gate until
// the test opens it.
class GatedIssuer {
 public:
  explicit GatedIssuer(const app::DomainOperations* ops) : ops_(ops) {}

  // The domain's operation is taken before the gate, so a domain held elsewhere returns its error
  // at once and does not count as in flight. The hold is a local and lasts until the run returns.
  core::Status Issue(const core::Context& ctx, const std::string& domain_id, const std::string& name) {
    auto hold = ops_->Begin(ctx, domain_id);
    if (!hold.ok()) return hold.status();
    std::unique_lock<std::mutex> lock(mu_);
    ++in_flight_;
    // The peak is recorded under the same lock as the count, so it is exact and can be compared
    // with the job's concurrency at the end.
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    // Waiting releases the mutex, which lets further runs enter and be counted. The result is
    // ignored: if the guard expires the run goes on, and the test fails on its expectations
    // instead of hanging.
    changed_.wait_for(lock, kHangGuard, [&] { return open_; });
    --in_flight_;
    if (name.starts_with("refused-")) return core::Status::Error("DNS 服务商拒绝了请求");
    return core::Status::OK();
  }
  // Waits for exactly n runs at the gate, woken by the notify in Issue. Returns false if that
  // count is not seen before the guard expires.
  bool WaitInFlight(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kHangGuard, [&] { return in_flight_ == n; });
  }
  // The gate stays open from here on, so runs of a later job, such as a retry, pass without
  // stopping.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }

 private:
  const app::DomainOperations* const ops_;
  std::mutex mu_;
  std::condition_variable changed_;
  int in_flight_ = 0, max_in_flight_ = 0;
  bool open_ = false;
};

// Runs the endpoints over real task and lease repositories on the fixture's pool, with the
// certificate workflow replaced by GatedIssuer. No deployment workflow is set here, which the 501
// case for deploy relies on.
class BulkEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    tasks_ = std::make_unique<repository::SQLTaskRepository>(pool_);
    leases_ = std::make_unique<repository::SQLLeaseRepository>(pool_);
    ops_ = std::make_unique<app::DomainOperations>(leases_.get(), "bulk-test", core::Env::Default());
    issuer_ = std::make_unique<GatedIssuer>(ops_.get());
    // The repositories and the issuer must exist before this call, because the dependencies are
    // filled with pointers to them.
    Start([this](Dependencies& d) {
      d.tasks = tasks_.get();
      d.issue_certificate = [this](const core::Context& ctx, const std::string& id, certservice::IssueResult*,
                                   deployment::Report*) {
        auto stored = domains_->GetByID(ctx, id);
        return issuer_->Issue(ctx, id, stored.ok() ? stored->name : "");
      };
    });
  }

  Response Bulk(const Json& body) { return Do("POST", "/api/v1/domains/bulk", body.dump()); }
  // On any other status the failure is recorded and an empty id is returned, so the JSON of an
  // error body is not searched for an id.
  std::string StartBulk(const Json& body) {
    Response res = Bulk(body);
    EXPECT_EQ(res.status, 202) << res.body;
    return res.status == 202 ? Json::parse(res.body)["id"].get<std::string>() : "";
  }
  // The job's progress once it has finished.
  Json Finished(const std::string& job) {
    Json j;
    // 4000 polls of 5 ms give about 20 seconds, the same bound as kHangGuard.
    for (int i = 0; i < 4000; ++i) {
      Response res = Do("GET", "/api/v1/domains/bulk/" + job);
      EXPECT_EQ(res.status, 200) << res.body;
      j = Body(res);
      // An error status ends the polling too, since a job that cannot be read will not show as
      // finished.
      if (res.status != 200 || j.value("finished", false)) return j;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "bulk job did not finish: " << j.dump();
    return j;
  }
  // Results keyed by domain name, which suits jobs whose domains all exist: unknown identifiers
  // share an empty name and would overwrite each other.
  static std::map<std::string, Json> ByName(const Json& progress) {
    std::map<std::string, Json> out;
    for (const Json& r : progress["results"]) out[r["name"].get<std::string>()] = r;
    return out;
  }
  // Writes a task row directly, so a test can put a domain in a running or queued state with no
  // workflow behind it.
  void AddTask(const std::string& domain_id, const std::string& type, const std::string& status) {
    repository::Task t;
    t.id = domain::NewID();
    t.domain_id = domain_id;
    t.task_type = type;
    t.status = status;
    t.stage = status;
    EXPECT_TRUE(tasks_->CreateTask(kCtx, t).ok());
  }

  // Members are destroyed in reverse order, so issuer_ goes before the ops_ it points to, and ops_
  // before leases_.
  std::unique_ptr<repository::SQLTaskRepository> tasks_;
  std::unique_ptr<repository::SQLLeaseRepository> leases_;
  std::unique_ptr<app::DomainOperations> ops_;
  std::unique_ptr<GatedIssuer> issuer_;
};

// Nine domains: seven that succeed, one the issuer refuses and one held by another operation. The
// last two are at the end of the list, so the first three workers stop at the gate with ordinary
// domains.
TEST_F(BulkEndpointsTest, IssueRunsAFewAtOnceReportsBusyAndFailedDomainsAndRetriesThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(CreateDomain("d" + std::to_string(i) + ".example.com"));
  const std::string refused = CreateDomain("refused-dns.example.com");
  const std::string busy = CreateDomain("busy.example.com");
  ids.push_back(refused);
  ids.push_back(busy);
  auto held = ops_->Begin(kCtx, busy);  // another operation holds this domain
  ASSERT_TRUE(held.ok());

  Response started = Bulk({{"action", "issue"}, {"ids", ids}});
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(Body(started)["total"], 9);
  const std::string job = Body(started)["id"];

  // Three runs are held at the gate; the rest wait their turn.
  ASSERT_TRUE(issuer_->WaitInFlight(3));
  // Read while the gate is still closed, so the job cannot have finished and the counts below do
  // not depend on timing.
  Json midway = Body(Do("GET", "/api/v1/domains/bulk/" + job));
  EXPECT_FALSE(midway["finished"].get<bool>());
  int running = 0, pending = 0;
  for (const Json& r : midway["results"]) {
    running += r["status"] == "running";
    pending += r["status"] == "pending";
  }
  EXPECT_GE(running, 3);  // a busy domain fails at once and frees its worker
  EXPECT_GT(pending, 0);
  issuer_->Open();

  Json done = Finished(job);
  // Seen over the whole job, so it shows that the limit was reached and also not exceeded.
  EXPECT_EQ(issuer_->max_in_flight(), 3);
  EXPECT_EQ(done["action"], "issue");
  // done counts successes alone: 7 done and 2 failed make up the total of 9.
  EXPECT_EQ(done["done"], 7);
  EXPECT_EQ(done["failed"], 2);
  auto by_name = ByName(done);
  EXPECT_EQ(by_name["busy.example.com"]["status"], "failed");
  EXPECT_EQ(by_name["busy.example.com"]["message"], repository::kDomainBusyMessage);
  EXPECT_EQ(by_name["refused-dns.example.com"]["status"], "failed");
  // The operator gets the general message, while the provider's own words are looked for in the
  // log below.
  EXPECT_EQ(by_name["refused-dns.example.com"]["message"], "证书申请或部署失败");
  EXPECT_EQ(by_name["d0.example.com"]["status"], "succeeded");
  EXPECT_EQ(by_name["d0.example.com"]["message"], "证书申请和部署完成");
  EXPECT_TRUE(Logged("DNS 服务商拒绝"));
  EXPECT_EQ(done.dump().find("DNS 服务商拒绝"), std::string::npos);  // causes stay in the log

  // One task per domain, ended as the single issue ends it, and its audit entry.
  for (const std::string& id : ids) {
    // The busy domain has a task as well: it was admitted first and failed when the run could not
    // take the domain.
    auto tasks = tasks_->ListTasks(kCtx, id, 10);
    ASSERT_TRUE(tasks.ok());
    ASSERT_EQ(tasks->size(), 1u) << id;
    EXPECT_EQ(tasks->at(0).task_type, "certificate_issue");
    EXPECT_EQ(tasks->at(0).status, id == busy || id == refused ? "failed" : "success");
  }
  auto audits = audit_->ListAuditLogs(kCtx, 100);
  ASSERT_TRUE(audits.ok());
  EXPECT_EQ(std::count_if(audits->begin(), audits->end(),
                          [](const repository::AuditLog& a) { return a.action == "certificate_issue"; }),
            9);

  // Retrying is a new job over the failed IDs; the held domain is free now
  // and the refusing one still refuses.
  held->reset();
  Json retry = Finished(StartBulk({{"action", "issue"}, {"ids", {busy, refused}}}));
  EXPECT_EQ(retry["total"], 2);
  EXPECT_EQ(ByName(retry)["busy.example.com"]["status"], "succeeded");
  EXPECT_EQ(ByName(retry)["refused-dns.example.com"]["status"], "failed");
}

// The seeded task is running, so admission reports the domain as active and the item fails without
// reaching the issuer. The gate is never opened here, so a run that did reach it would stall until
// the guard.
TEST_F(BulkEndpointsTest, AnActiveIssueOfADomainIsReportedNotWaitedFor) {
  const std::string id = CreateDomain("active.example.com");
  AddTask(id, "certificate_issue", "running");
  Json done = Finished(StartBulk({{"action", "issue"}, {"ids", {id}}}));
  EXPECT_EQ(done["results"][0]["status"], "failed");
  EXPECT_EQ(done["results"][0]["message"], "该域名已有正在执行的证书任务");
}

TEST_F(BulkEndpointsTest, TheListFilterSelectsTheDomains) {
  for (const char* n : {"a.shop.example.com", "b.shop.example.com", "c.other.example.com"}) CreateDomain(n);
  // The upper-case text matches two of the three lower-case names, which shows that the search
  // ignores case.
  Json off = Finished(StartBulk({{"action", "auto_renew_off"}, {"filter", {{"q", "SHOP"}, {"status", ""}}}}));
  EXPECT_EQ(off["total"], 2);
  EXPECT_EQ(off["done"], 2);
  auto all = domains_->List(kCtx);
  ASSERT_TRUE(all.ok());
  for (const domain::Domain& d : *all) {
    // The domain outside the filter must still have auto renewal on, the state new domains start
    // in; the two shop domains must have lost it.
    EXPECT_EQ(d.auto_renew, d.name.find("shop") == std::string::npos) << d.name;
    EXPECT_EQ(d.status, "pending") << d.name;  // the switch leaves the certificate state alone
  }
  // Makes one domain valid with no expiry, so a filter on that status selects exactly this one.
  ASSERT_TRUE(domains_->UpdateCertificateState(kCtx, all->at(0).id, "valid", std::nullopt).ok());
  Json by_status = Finished(StartBulk({{"action", "auto_renew_on"}, {"filter", {{"status", "valid"}}}}));
  EXPECT_EQ(by_status["total"], 1);
  EXPECT_EQ(by_status["results"][0]["domain_id"], all->at(0).id);
  EXPECT_EQ(by_status["results"][0]["message"], "已开启自动续期");

  // The timeline's week: the list's expiry range selects the same rows.
  ASSERT_TRUE(domains_->UpdateCertificateState(kCtx, all->at(1).id, "valid",
                                               core::ParseRFC3339("2030-03-04T00:00:00Z")).ok());
  // Three days past the end of the range queried below. The domain given 4 March lies inside it,
  // and the first one has no expiry at all, so one match is expected.
  ASSERT_TRUE(domains_->UpdateCertificateState(kCtx, all->at(2).id, "valid",
                                               core::ParseRFC3339("2030-03-11T00:00:00Z")).ok());
  Json week = Finished(StartBulk({{"action", "auto_renew_on"},
                                  {"filter", {{"expires_from", "2030-03-01T00:00:00Z"},
                                              {"expires_to", "2030-03-08T00:00:00Z"}}}}));
  EXPECT_EQ(week["total"], 1);
  EXPECT_EQ(week["results"][0]["domain_id"], all->at(1).id);
  // A date that cannot be parsed refuses the request up front; no job is created.
  EXPECT_EQ(Bulk({{"action", "auto_renew_on"}, {"filter", {{"expires_from", "next week"}}}}).status, 400);
}

TEST_F(BulkEndpointsTest, LinksUnlinksAndDeletesAsTheSingleActionsDo) {
  const std::string a = CreateDomain("a.example.com"), b = CreateDomain("b.example.com");
  const deployment::Server web = AddServer("web"), edge = AddServer("edge");
  // Domain a starts with edge linked, so the steps below can show that linking adds to existing
  // servers and unlinking leaves the others alone.
  ASSERT_TRUE(servers_->ReplaceDomainServers(kCtx, a, {edge.id}).ok());
  // Compares names as a set, so the order of the stored links does not matter.
  auto linked_ids = [&](const std::string& domain_id) {
    std::set<std::string> out;
    auto linked = servers_->ListServersByDomainID(kCtx, domain_id);
    EXPECT_TRUE(linked.ok());
    if (linked.ok()) {
      for (const auto& s : *linked) out.insert(s.name);
    }
    return out;
  };
  Finished(StartBulk({{"action", "link_servers"}, {"ids", {a, b}}, {"server_ids", {web.id}}}));
  EXPECT_EQ(linked_ids(a), (std::set<std::string>{"edge", "web"}));
  EXPECT_EQ(linked_ids(b), (std::set<std::string>{"web"}));
  // The same server is removed from both: a falls back to edge, and b, which had web alone, ends
  // with none.
  Finished(StartBulk({{"action", "unlink_servers"}, {"ids", {a, b}}, {"server_ids", {web.id}}}));
  EXPECT_EQ(linked_ids(a), (std::set<std::string>{"edge"}));
  EXPECT_TRUE(linked_ids(b).empty());

  // A queued task is enough to block removal, so one job deletes a and refuses b, and the refusal
  // does not stop the other domain.
  AddTask(b, "certificate_deploy", "queued");
  Json deleted = Finished(StartBulk({{"action", "delete"}, {"ids", {a, b}}}));
  EXPECT_EQ(ByName(deleted)["a.example.com"]["message"], "域名已删除");
  EXPECT_EQ(ByName(deleted)["b.example.com"]["message"], "域名存在正在执行的证书任务，请等待任务完成或取消后再删除");
  EXPECT_TRUE(repository::IsNotFound(domains_->GetByID(kCtx, a).status()));
  EXPECT_TRUE(domains_->GetByID(kCtx, b).ok());

  // A retry that names the deleted domain reports it per domain.
  Json again = Finished(StartBulk({{"action", "auto_renew_off"}, {"ids", {a}}}));
  EXPECT_EQ(again["results"][0]["status"], "failed");
  EXPECT_EQ(again["results"][0]["message"], "域名不存在");
}

// Each case must be refused before a job starts. The order of checks shows in the messages: the
// action and its servers are judged before the selection.
TEST_F(BulkEndpointsTest, RefusesRequestsItCannotRun) {
  const std::string id = CreateDomain("x.example.com");
  // One more entry than the cap, all the same id. It is refused although it names a single domain,
  // because the cap counts entries as sent.
  std::vector<std::string> too_many(kBulkMaxDomains + 1, id);
  const struct {
    const char* why;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"not JSON", "{", 400, "请求参数无效"},
      {"unknown key", Json{{"action", "delete"}, {"ids", {id}}, {"x", 1}}.dump(), 400, "请求参数无效"},
      {"unknown action", Json{{"action", "renew_all"}, {"ids", {id}}}.dump(), 400, "批量操作类型无效"},
      {"neither ids nor filter", Json{{"action", "delete"}}.dump(), 400, "请求参数无效"},
      {"both ids and filter", Json{{"action", "delete"}, {"ids", {id}}, {"filter", Json::object()}}.dump(), 400,
       "请求参数无效"},
      {"ids not texts", Json{{"action", "delete"}, {"ids", {1, 2}}}.dump(), 400, "请求参数无效"},
      {"too many ids", Json{{"action", "delete"}, {"ids", too_many}}.dump(), 400, "请求参数无效"},
      {"empty selection", Json{{"action", "delete"}, {"ids", Json::array()}}.dump(), 400, "没有选中任何域名"},
      {"filter matches nothing", Json{{"action", "delete"}, {"filter", {{"q", "nothing"}}}}.dump(), 400,
       "没有选中任何域名"},
      {"link without servers", Json{{"action", "link_servers"}, {"ids", {id}}}.dump(), 400, "请选择服务器"},
      {"link to an unknown server", Json{{"action", "link_servers"}, {"ids", {id}}, {"server_ids", {"nope"}}}.dump(),
       400, "部署服务器不存在"},
      {"deploy without a workflow", Json{{"action", "deploy"}, {"ids", {id}}}.dump(), 501, "证书部署接口尚未配置"},
  };
  for (const auto& c : cases) {
    Response res = Do("POST", "/api/v1/domains/bulk", c.body);
    EXPECT_EQ(res.status, c.status) << c.why << ": " << res.body;
    // The whole body is compared, so any extra member, such as the internal cause, would fail the
    // case.
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.why;
  }
  EXPECT_TRUE(domains_->GetByID(kCtx, id).ok());  // nothing ran
  Response unknown = Do("GET", "/api/v1/domains/bulk/no-such-job");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Body(unknown), (Json{{"error", "批量任务不存在"}}));
}

TEST(BulkJobs, HoldsABoundedNumberOfJobsAndDropsFinishedOnesLater) {
  core::FakeEnv env;
  // One place for jobs makes the second Start hit the limit, and two workers let both items of the
  // first job wait together. Time moves only when the test advances the fake clock.
  BulkJobs jobs(&env, {.concurrency = 2, .max_jobs = 1, .keep_finished = std::chrono::minutes(10)});
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto gated = [&](const core::Context&, const BulkItem&) {
    std::unique_lock<std::mutex> lock(mu);
    // Waiting gives up mu, so the second worker can enter the step while the first is blocked.
    cv.wait_for(lock, kHangGuard, [&] { return open; });
    return BulkStepResult{true, "ok"};
  };
  auto first = jobs.Start("issue", {{"a", "a.example.com"}, {"b", "b.example.com"}}, gated);
  ASSERT_TRUE(first.ok());
  auto refused = jobs.Start("issue", {{"c", "c.example.com"}}, gated);
  ASSERT_FALSE(refused.ok());  // the one place is taken by a running job
  EXPECT_TRUE(refused.status().Has(core::ErrorKind::kBusy));
  {
    // Changed under the lock the waiters use, so a worker between its check and its wait cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(jobs.Wait(*first, kHangGuard));
  EXPECT_EQ((*jobs.Progress(*first))["done"], 2);

  // A finished job gives its place to the next one.
  auto second = jobs.Start("delete", {{"c", "c.example.com"}}, gated);
  ASSERT_TRUE(second.ok());
  // No time has passed on the clock, so the first job was not dropped for its age but to make room
  // for the second.
  EXPECT_FALSE(jobs.Progress(*first).has_value());
  ASSERT_TRUE(jobs.Wait(*second, kHangGuard));
  // Nine minutes is below the ten-minute limit, so the job is kept; one more makes exactly ten,
  // which already counts as expired.
  env.Advance(std::chrono::minutes(9));
  EXPECT_TRUE(jobs.Progress(*second).has_value());
  env.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(jobs.Progress(*second).has_value());  // kept a while, then dropped
}

TEST(BulkJobs, ShutdownStopsWhatHasNotStarted) {
  core::FakeEnv env;
  // Declared outside the inner scope, as is id, because the count is read after the jobs are
  // destroyed and the step refers to it until then.
  std::atomic<int> ran{0};
  std::string id;
  {
    // A single worker holds the first item while 49 wait. Leaving this scope cancels the context,
    // which ends that step, and the worker then marks the rest as failed without calling it.
    BulkJobs jobs(&env, {.concurrency = 1});
    std::vector<BulkItem> items;
    for (int i = 0; i < 50; ++i) items.push_back({std::to_string(i), "n" + std::to_string(i)});
    auto started = jobs.Start("issue", std::move(items), [&](const core::Context& ctx, const BulkItem&) {
      ++ran;
      (void)ctx.WaitFor(kHangGuard);  // returns once the jobs shut down
      return BulkStepResult{false, "stopped"};
    });
    // The spin after this waits for the first step to begin; otherwise shutdown could come first
    // and the count would be 0.
    ASSERT_TRUE(started.ok());
    while (ran.load() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 1);  // the destructor returned without running the other 49
}

}  // namespace
}  // namespace kelpo::httpapi
