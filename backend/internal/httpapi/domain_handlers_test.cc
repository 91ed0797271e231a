// Domain and task endpoints over SQLite repositories, through the guard.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/repository/renewal_state_repository.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
// Used for direct repository calls only; a run started through the issue endpoint gets its own
// context.
const core::Context kCtx = core::Context::Background();

// Adds task and renewal-state repositories over the base fixture's pool and lets a test swap the
// issue workflow or the profile lister. The fixture owns the repositories and the server only gets
// raw pointers, so rows written before a later Start stay visible to the rebuilt server.
class DomainEndpointsTest : public testing::EndpointTest {
 protected:
  // The base has to set up first because pool_ is used right after. Both repositories must exist
  // before Start, which hands out their addresses.
  void SetUp() override {
    EndpointTest::SetUp();
    tasks_ = std::make_unique<repository::SQLTaskRepository>(pool_);
    renewal_states_ = std::make_unique<repository::SQLRenewalStateRepository>(pool_);
    Start();
  }
  // (Re)builds the server with `issue` as the workflow and signs in.
  void Start(IssueCertificateFn issue = {}, ListProfilesFn profiles = {}) {
    // The callback captures the parameters by reference and moves from them, so it has to run
    // once, before this Start returns. Left out, both functions arrive empty.
    EndpointTest::Start([&](Dependencies& d) {
      d.tasks = tasks_.get();
      d.renewal_states = renewal_states_.get();
      d.issue_certificate = std::move(issue);
      d.list_profiles = std::move(profiles);
    });
  }
  // Hides the base Do to take an idempotency key. An empty key sends no header at all, so the
  // default means an issue without a key.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& idempotency_key = "") {
    Headers headers;
    if (!idempotency_key.empty()) headers.emplace("Idempotency-Key", idempotency_key);
    return EndpointTest::Do(method, target, body, std::move(headers));
  }
  // Returns an empty ID on failure, since gtest's ASSERT macros cannot be used in a function that
  // returns a value. The failed EXPECT still marks the test.
  std::string CreateDomain(const Json& body) {
    Response res = Do("POST", "/api/v1/domains", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.status == 201 ? Json::parse(res.body)["id"].get<std::string>() : "";
  }
  // Writes the row straight to the repository, bypassing the issue endpoint, so a test can place a
  // task in whatever status it needs with no run behind it.
  repository::Task AddTask(const std::string& domain_id, const std::string& type, const std::string& status) {
    repository::Task t;
    t.id = domain::NewID();
    t.domain_id = domain_id;
    t.task_type = type;
    t.status = status;
    t.stage = status;
    EXPECT_TRUE(tasks_->CreateTask(kCtx, t).ok());
    return t;
  }

  std::unique_ptr<repository::SQLTaskRepository> tasks_;
  std::unique_ptr<repository::SQLRenewalStateRepository> renewal_states_;
};

TEST_F(DomainEndpointsTest, KeyTypeAndProfileAreChosenCheckedAndKeptByUpdates) {
  const Json plain{{"name", "keys.example.com"}, {"certificate_type", "single"}};
  const std::string id = CreateDomain(plain);
  Json listed = Json::parse(Do("GET", "/api/v1/domains").body)["items"][0];
  // Neither field was sent on create, so both hold defaults and must be absent from the JSON, not
  // present as empty strings.
  EXPECT_FALSE(listed.contains("key_type")) << "the defaults stay out of the answer";
  EXPECT_FALSE(listed.contains("acme_profile"));

  Json chosen = plain;
  // The spaces and capitals are deliberate: the answer must hold "ec384", which shows that the
  // value is trimmed and lowercased before it is checked and stored.
  chosen["key_type"] = " EC384 ";
  chosen["acme_profile"] = "shortlived";
  Response updated = Do("PUT", "/api/v1/domains/" + id, chosen.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json::parse(updated.body)["key_type"], "ec384");
  EXPECT_EQ(Json::parse(updated.body)["acme_profile"], "shortlived");
  // An update that names neither keeps both.
  Response kept = Do("PUT", "/api/v1/domains/" + id, Json{{"name", "keys.example.com"}, {"certificate_type", "single"},
                                                        {"auto_renew", false}}.dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Reads the stored row, not the answer, so the kept values are shown to have survived the write
  // itself.
  EXPECT_EQ(domains_->GetByID(kCtx, id)->key_type, "ec384");
  EXPECT_EQ(domains_->GetByID(kCtx, id)->acme_profile, "shortlived");

  struct Case {
    const char* key;
    const char* value;
    std::string error;
  };
  // The client gets only the general "域名配置无效" with a 400, while the precise reason is expected in
  // the log.
  for (const Case& c : {Case{"key_type", "dsa1024", "证书密钥类型无效：dsa1024"},
                        Case{"acme_profile", "no spaces please", "ACME 证书配置名称无效"}}) {
    Json bad = plain;
    // A name not used before, so the refusal can only come from the bad value and not from a clash
    // with keys.example.com.
    bad["name"] = "bad.example.com";
    bad[c.key] = c.value;
    Response refused = Do("POST", "/api/v1/domains", bad.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Json::parse(refused.body)["error"], "域名配置无效");
    EXPECT_TRUE(Logged(c.error)) << c.error;
  }
}

TEST_F(DomainEndpointsTest, ProfilesAreTheOnesTheEnvironmentsCAOffers) {
  // SetUp started the server without a profile lister, and the endpoint answers 501 in that case.
  EXPECT_EQ(Do("GET", "/api/v1/acme/profiles").status, 501);
  std::vector<std::string> asked;
  // This lister records each environment it is asked for and fails for production, which lets the
  // test tell a failing CA (502) from a refused parameter (400).
  Start({}, [&asked](const core::Context&, const std::string& environment)
                -> core::Result<std::map<std::string, std::string>> {
    asked.push_back(environment);
    if (environment == "production") return core::Status::Error("连接 ACME 服务器失败");
    return std::map<std::string, std::string>{{"classic", "90 days"}, {"shortlived", "about 6 days"}};
  });
  // With no environment in the query the handler asks for staging and names it in the answer.
  Response listed = Do("GET", "/api/v1/acme/profiles");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Json::parse(listed.body),
            (Json{{"environment", "staging"},
                  {"items", {{{"name", "classic"}, {"description", "90 days"}},
                             {{"name", "shortlived"}, {"description", "about 6 days"}}}}}));
  EXPECT_EQ(Do("GET", "/api/v1/acme/profiles?environment=production").status, 502);
  EXPECT_EQ(Do("GET", "/api/v1/acme/profiles?environment=moon").status, 400);
  // "moon" is missing from the list, so an unknown environment is turned down before the lister is
  // called.
  EXPECT_EQ(asked, (std::vector<std::string>{"staging", "production"}));
}

TEST_F(DomainEndpointsTest, RenewalViewShowsTheCAsWindowOnceKnown) {
  const std::string id = CreateDomain({{"name", "ari.example.com"}, {"certificate_type", "single"}});
  EXPECT_EQ(Do("GET", "/api/v1/domains/nope/renewal").status, 404);
  Response empty = Do("GET", "/api/v1/domains/" + id + "/renewal");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A domain without a stored state still answers 200. Comparing the whole object makes an
  // unexpected window field fail the test.
  EXPECT_EQ(Json::parse(empty.body), (Json{{"domain_id", id}, {"failures", 0}}));

  domain::RenewalState state;
  state.domain_id = id;
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z. Adding 48 hours gives the
  // 17th at 08:00, and adding 7 hours gives the 15th at 15:00, the strings expected below.
  state.window_start = core::TimePoint(std::chrono::seconds(1'800'000'000));
  state.window_end = *state.window_start + 48h;
  state.renew_at = *state.window_start + 7h;
  state.explanation_url = "https://ca.example/why";
  state.failures = 2;
  ASSERT_TRUE(renewal_states_->Put(kCtx, state).ok());
  const Json view = Json::parse(Do("GET", "/api/v1/domains/" + id + "/renewal").body);
  EXPECT_EQ(view["window_start"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(view["window_end"], "2027-01-17T08:00:00Z");
  EXPECT_EQ(view["renew_at"], "2027-01-15T15:00:00Z");
  EXPECT_EQ(view["explanation_url"], "https://ca.example/why");
  EXPECT_EQ(view["failures"], 2);
  // The state never set a next poll time, so the key must be left out.
  EXPECT_FALSE(view.contains("next_poll_at"));
}

TEST_F(DomainEndpointsTest, CreateListUpdateDelete) {
  // The padded, mixed-case name must come back as "shop.example.com". Auto-renewal and the
  // environment are not sent, so the checks below pin their defaults: true and staging.
  const std::string id = CreateDomain({{"name", " Shop.Example.com "}, {"certificate_type", "single"}});
  Json list = Json::parse(Do("GET", "/api/v1/domains").body);
  ASSERT_EQ(list["items"].size(), 1u);
  const Json created = list["items"][0];
  EXPECT_EQ(created["name"], "shop.example.com");
  EXPECT_EQ(created["auto_renew"], true);
  EXPECT_EQ(created["acme_environment"], "staging");

  // Gives the domain a valid certificate with an expiry first, so the update has something to
  // reset. After the PUT changes type, names and environment, the status must be pending and the
  // expiry gone.
  ASSERT_TRUE(domains_->UpdateCertificateState(kCtx, id, "valid", core::Env::Default()->Now() + 24h).ok());
  Response updated = Do("PUT", "/api/v1/domains/" + id,
                        Json{{"name", "shop.example.com"}, {"certificate_type", "san"},
                             {"sans", {"www.shop.example.com"}}, {"auto_renew", false},
                             {"acme_environment", "production"}}
                            .dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  const Json u = Json::parse(updated.body);
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["created_at"], created["created_at"]);
  EXPECT_EQ(u["status"], "pending");
  EXPECT_FALSE(u.contains("expires_at"));
  EXPECT_EQ(u["auto_renew"], false);

  // The encoded spaces are decoded and trimmed from the ID, so this delete finds the domain. The
  // 404 that follows shows it was really removed.
  EXPECT_EQ(Do("DELETE", "/api/v1/domains/%20" + id + "%20").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/domains/" + id).status, 404);
}

TEST_F(DomainEndpointsTest, BadInputAnswers) {
  // Seeds the name that the "SHOP.example.com" case collides with, which shows that the clash is
  // found regardless of case.
  CreateDomain({{"name", "shop.example.com"}, {"certificate_type", "single"}});
  // Bodies that cannot be read as a request (broken JSON, an unknown field, a number for a string,
  // 65537 blanks) share one message. Well-formed bodies with a bad name or type get another, and
  // both kinds answer 400.
  const struct {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/domains", "{", 400, "请求参数无效"},
      {"POST", "/api/v1/domains", R"({"name":"a.example.com","certificate_type":"single","owner":"x"})", 400,
       "请求参数无效"},
      {"POST", "/api/v1/domains", R"({"name":"a.example.com","certificate_type":1})", 400, "请求参数无效"},
      {"POST", "/api/v1/domains", std::string(65537, ' '), 400, "请求参数无效"},
      {"POST", "/api/v1/domains", R"({"name":"not a name","certificate_type":"single"})", 400, "域名配置无效"},
      {"POST", "/api/v1/domains", R"({"name":"a.example.com","certificate_type":"double"})", 400, "域名配置无效"},
      {"POST", "/api/v1/domains", R"({"name":"SHOP.example.com","certificate_type":"single"})", 409, "域名已经存在"},
      {"PUT", "/api/v1/domains/missing", R"({"name":"b.example.com","certificate_type":"single"})", 404,
       "域名不存在"},
      {"GET", "/api/v1/tasks/missing", "", 404, "任务不存在"},
      {"GET", "/api/v1/tasks/missing/attempts", "", 404, "任务不存在"},
      {"DELETE", "/api/v1/tasks/missing", "", 404, "任务不存在"},
  };
  for (const auto& c : cases) {
    Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 60);
    // Compares the whole body, so an error answer may hold nothing beyond its "error" key.
    EXPECT_EQ(Json::parse(res.body), (Json{{"error", c.error}})) << res.body;
  }
}

TEST_F(DomainEndpointsTest, ActiveCertificateTaskBlocksDeleteUntilCancelled) {
  const std::string id = CreateDomain({{"name", "shop.example.com"}, {"certificate_type", "single"}});
  // Only a stored row marks this task as running, with no workflow behind it, so cancelling has to
  // work from the stored status alone.
  const repository::Task task = AddTask(id, "certificate_deploy", "running");
  Response refused = Do("DELETE", "/api/v1/domains/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body)["error"], "域名存在正在执行的证书任务，请等待任务完成或取消后再删除");

  Response cancelled = Do("DELETE", "/api/v1/tasks/" + task.id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Json::parse(cancelled.body)["task"]["status"], "cancelled");
  EXPECT_EQ(Json::parse(cancelled.body)["task"]["message"], "任务已由用户取消");
  auto stored = tasks_->GetTask(kCtx, task.id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->status, "cancelled");
  auto audit = audit_->ListAuditLogs(kCtx, 10);
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ(audit->front().action, "task_cancel");

  // The task is no longer active, so a second cancel is a conflict, yet the answer still carries
  // the task. With nothing active left, the domain can then be deleted.
  Response again = Do("DELETE", "/api/v1/tasks/" + task.id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body)["error"], "任务当前无法取消");
  EXPECT_EQ(Json::parse(again.body)["task"]["id"], task.id);
  EXPECT_EQ(Do("DELETE", "/api/v1/domains/" + id).status, 204);
}

TEST_F(DomainEndpointsTest, TaskListLimitsAndFilters) {
  const std::string a = CreateDomain({{"name", "a.example.com"}, {"certificate_type", "single"}});
  const std::string b = CreateDomain({{"name", "b.example.com"}, {"certificate_type", "single"}});
  // Together with the one task of the other domain this makes 56, more than the default page of 50
  // and fewer than the 200 that may be asked for.
  for (int i = 0; i < 55; ++i) AddTask(a, "certificate_issue", "success");
  const repository::Task other = AddTask(b, "certificate_issue", "failed");
  // A limit that is unreadable, zero or too large falls back to 50 and is not clamped: 500 cut
  // down to 200 would have returned all 56.
  const struct {
    std::string query;
    size_t want;
  } cases[] = {{"", 50}, {"?limit=abc", 50}, {"?limit=0", 50}, {"?limit=500", 50}, {"?limit=200", 56},
               {"?limit=3", 3}, {"?domain_id=" + b, 1}};
  for (const auto& c : cases) {
    Response res = Do("GET", "/api/v1/tasks" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Json::parse(res.body)["items"].size(), c.want) << c.query;
  }
  Response one = Do("GET", "/api/v1/tasks/" + other.id);
  EXPECT_EQ(Json::parse(one.body)["domain_id"], b);
  Response attempts = Do("GET", "/api/v1/tasks/" + other.id + "/attempts");
  // AddTask records no attempts, so the list must be an empty array and not null.
  EXPECT_EQ(Json::parse(attempts.body), (Json{{"items", Json::array()}}));
}

TEST_F(DomainEndpointsTest, AuditListLimits) {
  // 205 entries exceed the largest accepted limit, so 200 returns a full page of 200, while 201
  // falls back to 50 instead of being clamped.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(audit_->CreateAuditLog(kCtx, {"domain.create", "domain", std::to_string(i), "success", ""}).ok());
  }
  const struct {
    std::string query;
    size_t want;
  } cases[] = {{"", 50}, {"?limit=abc", 50}, {"?limit=200", 200}, {"?limit=201", 50}, {"?limit=2", 2}};
  for (const auto& c : cases) {
    Response res = Do("GET", "/api/v1/audit-logs" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json items = Json::parse(res.body)["items"];
    EXPECT_EQ(items.size(), c.want) << c.query;
    EXPECT_EQ(items[0].size(), 6u);  // action, resource_type, resource_id, status, message, created_at
  }
}

TEST_F(DomainEndpointsTest, IssueRunsATrackedTaskAndMasksDeploymentFailures) {
  const std::string id = CreateDomain({{"name", "shop.example.com"}, {"certificate_type", "single"}});
  std::vector<std::string> runs;
  // The workflow sends requests of its own while the issue request is still open, so the endpoint
  // must store the running task before it calls the workflow.
  Start([&](const core::Context& ctx, const std::string& domain_id, certservice::IssueResult* cert,
            deployment::Report* report) {
    runs.push_back(domain_id);
    // While running, the task is visible as running and blocks a second issue.
    Response list = Do("GET", "/api/v1/tasks?domain_id=" + domain_id);
    EXPECT_EQ(Json::parse(list.body)["items"][0]["status"], "running");
    Response second = Do("POST", "/api/v1/domains/" + domain_id + "/issue");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(Json::parse(second.body)["error"], "该域名已有正在执行的证书任务");
    // The endpoint, not the caller, puts a time limit on the run.
    EXPECT_TRUE(ctx.Deadline().has_value());
    cert->domain_id = domain_id;
    *report = deployment::Summarize({{"s1", "web-1", "success", "已部署", ""},
                                     {"s2", "web-2", "failed", "ssh: secret detail at 10.0.0.9", ""}});
    // One server failed, yet the workflow returns OK, so the task ends as success and the failure
    // shows only in the deployment results.
    return core::Status::OK();
  });
  // The ID is trimmed here as it is on delete. The key has eight characters, the shortest length
  // this test sees accepted.
  Response res = Do("POST", "/api/v1/domains/%20" + id + "/issue", "", "key-0001");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Json::parse(res.body);
  EXPECT_EQ(runs, std::vector<std::string>{id});
  EXPECT_EQ(body["task_status"], "success");
  EXPECT_EQ(body["task"]["status"], "success");
  EXPECT_EQ(body["task"]["message"], "证书申请和部署完成");
  EXPECT_EQ(body["certificate"]["domain_id"], id);
  EXPECT_EQ(body["deployment"]["results"][0]["message"], "已部署");
  EXPECT_EQ(body["deployment"]["results"][1]["message"], "证书部署失败");
  // Searches the whole body, so the server's raw error text may not slip out through the task or
  // another field either.
  EXPECT_EQ(res.body.find("10.0.0.9"), std::string::npos);
  const std::string task_id = body["task"]["id"];
  Json attempts = Json::parse(Do("GET", "/api/v1/tasks/" + task_id + "/attempts").body)["items"];
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["status"], "success");
  auto audit = audit_->ListAuditLogs(kCtx, 10);
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ(audit->front().action, "certificate_issue");
  EXPECT_EQ(audit->front().status, "success");

  // The same key again is a replay of the finished task; no new run.
  Response replay = Do("POST", "/api/v1/domains/" + id + "/issue", "", " key-0001 ");
  EXPECT_EQ(replay.status, 200);
  // Spaces around the key are trimmed, so " key-0001 " matches the first request and returns its
  // task.
  EXPECT_EQ(Json::parse(replay.body)["replayed"], true);
  EXPECT_EQ(Json::parse(replay.body)["task"]["id"], task_id);
  EXPECT_EQ(runs.size(), 1u);
  // Marks the limits of a key: seven characters are too few, 129 too many, and inner spaces or
  // letters outside ASCII are refused. "ключключ" has eight letters, so its length is not the
  // reason.
  for (const std::string& key : std::vector<std::string>{"short-7", std::string(129, 'k'), "has space1", "ключключ"}) {
    Response bad = Do("POST", "/api/v1/domains/" + id + "/issue", "", key);
    EXPECT_EQ(bad.status, 400) << key;
    EXPECT_EQ(Json::parse(bad.body), (Json{{"error", "幂等键格式无效"}}));
  }
  EXPECT_EQ(Do("POST", "/api/v1/domains/missing/issue").status, 404);
}

TEST_F(DomainEndpointsTest, IssueOutcomesDecideStatusAndMessage) {
  const std::string id = CreateDomain({{"name", "shop.example.com"}, {"certificate_type", "single"}});
  // The cases run in turn on one domain, so each task must reach a final status; otherwise the
  // next issue would be refused because a task is active.
  const struct {
    std::string name;
    core::Status error;
    bool user_cancels;
    int code;
    std::string task_status, message;
  } cases[] = {
      {"failure", core::Status::Error("ACME 订单失败：internal"), false, 502, "failed", "证书申请或部署失败"},
      {"time limit", core::Status::Error("超时", core::ErrorKind::kDeadlineExceeded), false, 504, "failed",
       "证书任务执行超时"},
      {"client gone", core::Status::Error("取消", core::ErrorKind::kCanceled), false, 409, "cancelled",
       "证书任务已取消"},
      {"user cancel, run succeeded", core::Status::OK(), true, 409, "cancelled", "任务已由用户取消"},
  };
  for (const auto& c : cases) {
    // Rebuilds the server for each case so the workflow returns that case's result. The stored
    // domain and earlier tasks remain.
    Start([&](const core::Context& ctx, const std::string& domain_id, certservice::IssueResult*,
              deployment::Report*) {
      if (c.user_cancels) {
        // The workflow is given only the domain ID, so it finds its own task through the active
        // one of that domain and type.
        auto active = tasks_->FindActiveTaskByDomain(kCtx, domain_id, "certificate_issue");
        EXPECT_TRUE(active.ok());
        EXPECT_EQ(Do("DELETE", "/api/v1/tasks/" + active->id).status, 200);
        EXPECT_TRUE(ctx.Done());  // the run context was cancelled
      }
      // For the user cancel this is OK, so the case shows that a cancellation already stored is
      // not overwritten by a run that then succeeds.
      return c.error;
    });
    // No idempotency key is sent, so every case starts a new run and none is answered as a replay.
    Response res = Do("POST", "/api/v1/domains/" + id + "/issue");
    EXPECT_EQ(res.status, c.code) << c.name << " " << res.body;
    const Json body = Json::parse(res.body);
    EXPECT_EQ(body["task_status"], c.task_status) << c.name;
    EXPECT_EQ(body["error"], c.message) << c.name;
    auto stored = tasks_->GetTask(kCtx, body["task"]["id"].get<std::string>());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->status, c.task_status) << c.name;
    EXPECT_EQ(stored->message, c.message) << c.name;
    // The answer keeps to the short message; the stored task also keeps the
    // whole cause of a failure for the operator's domain list and task view.
    EXPECT_EQ(res.body.find("internal"), std::string::npos);
    // Only failed tasks keep the cause: the first case stores its full error text, while the
    // "client gone" case returns an error too but leaves the detail empty.
    EXPECT_EQ(stored->detail, c.task_status == "failed" ? c.error.message() : "") << c.name;
  }
}

}  // namespace
}  // namespace kelpo::httpapi
