// User management over the SQLite user repository, through the super
// administrator guard and real sign-in sessions.
#include <gtest/gtest.h>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
const core::Context kCtx = core::Context::Background();

class UserEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::DatabaseConfig db_cfg;
    db_cfg.driver = "sqlite";
    db_cfg.dsn = tmp_.Join("kelpo.db");
    auto db = database::Open(kCtx, db_cfg);
    ASSERT_TRUE(db.ok()) << db.status().message();
    pool_ = db->DB();
    ASSERT_TRUE(database::Migrate(kCtx, pool_.get(), "sqlite").ok());
    users_ = std::make_unique<repository::SQLUserRepository>(pool_, "sqlite");
    audit_ = std::make_unique<repository::SQLAuditRepository>(pool_);

    config::Config cfg = config::Default(tmp_.path());
    cfg.setup_ready = true;
    auto hash = auth::HashPassword("Admin-pass1");
    ASSERT_TRUE(hash.ok());
    cfg.admin = {"keeper", "keeper@example.com", *hash};
    ASSERT_TRUE(users_->EnsureSuperAdmin(kCtx, {auth::kPrimarySuperAdminID, "keeper", "keeper@example.com", *hash,
                                                auth::kRoleSuperAdmin, auth::kStatusActive})
                    .ok());
    Dependencies deps;
    deps.config = cfg;
    deps.logger = &logger_;
    deps.users = users_.get();
    deps.audit = audit_.get();
    deps.audit_log = audit_.get();
    server_ = std::make_unique<Server>(std::move(deps));
    handler_ = server_->GetHandler();
    root_ = Login("keeper", "Admin-pass1");
  }
  std::string Login(const std::string& identifier, const std::string& password) {
    Response res = testing::Call(handler_, "POST", "/api/v1/auth/login", {},
                                 Json{{"identifier", identifier}, {"password", password}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string c = HeaderValue(res.headers, "Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  Response Do(const std::string& cookie, const std::string& method, const std::string& target,
              const std::string& body = "") {
    return testing::Call(handler_, method, target, {{"Cookie", cookie}}, body);
  }
  static std::string Error(const Response& res) { return Json::parse(res.body).value("error", ""); }
  // Creates a user and returns its ID.
  std::string Create(const Json& body, const std::string& cookie = "") {
    Response res = Do(cookie.empty() ? root_ : cookie, "POST", "/api/v1/users", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.status == 201 ? Json::parse(res.body)["id"].get<std::string>() : "";
  }
  bool SessionAlive(const std::string& cookie) {
    return Do(cookie, "GET", "/api/v1/auth/session").status == 200;
  }

  // Members are destroyed in reverse order, so the order here matters: the server goes before the
  // repositories and the logger it points to, and the directory with the database file goes last.
  testsupport::TempDir tmp_;
  testing::RecordingLogger logger_;
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<repository::SQLUserRepository> users_;
  std::unique_ptr<repository::SQLAuditRepository> audit_;
  std::unique_ptr<Server> server_;
  Handler handler_;
  std::string root_;
};

TEST_F(UserEndpointsTest, CreateDefaultsReadListAndAudit) {
  const std::string id = Create({{"username", "  Alice "}, {"email", "Alice@Example.com"}, {"password", "Alice-pw1"}});
  Response got = Do(root_, "GET", "/api/v1/users/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const Json user = Json::parse(got.body);
  // The name was sent as "  Alice " and comes back trimmed and in lower case; role and status were
  // left out and take the defaults for a new user.
  EXPECT_EQ(user["username"], "alice");
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["status"], "active");
  EXPECT_FALSE(user.contains("password_hash"));
  // bcrypt hashes begin with "$2", so searching the raw body catches a leaked hash under any
  // member name.
  EXPECT_EQ(got.body.find("$2"), std::string::npos);

  const Json list = Json::parse(Do(root_, "GET", "/api/v1/users").body);
  // Two users: the configured administrator from the setup and the one created here.
  EXPECT_EQ(list["items"].size(), 2u);
  EXPECT_TRUE(SessionAlive(Login("alice", "Alice-pw1")));

  auto audit = audit_->ListAuditLogs(kCtx, 10);
  ASSERT_TRUE(audit.ok());
  bool found = false;
  for (const auto& e : *audit) found |= e.action == "创建用户" && e.resource_id == id && e.message == "创建用户";
  EXPECT_TRUE(found);
}

TEST_F(UserEndpointsTest, RefusedRequests) {
  // Exists so that "BOB" in the table below collides with it once the name has been lowered, which
  // gives the 409.
  Create({{"username", "bob"}, {"password", "Bob-pass12"}});
  // The message shows which stage refused a create: "用户参数无效" comes from parsing or checking the
  // request, "创建用户失败" from the repository. So a short password fails in the first stage and the
  // unknown role "boss" in the second.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/users", R"({"username":"carol"})", 400, "用户参数无效"},
      {"POST", "/api/v1/users", R"({"username":"  ","password":"Carol-pw1"})", 400, "用户参数无效"},
      {"POST", "/api/v1/users", R"({"username":"carol","password":"short1"})", 400, "用户参数无效"},
      {"POST", "/api/v1/users", R"({"username":"carol","password":"Carol-pw1","extra":1})", 400, "用户参数无效"},
      {"POST", "/api/v1/users", R"({"username":7,"password":"Carol-pw1"})", 400, "用户参数无效"},
      {"POST", "/api/v1/users", R"({"username":"carol","password":"Carol-pw1","role":"boss"})", 400, "创建用户失败"},
      {"POST", "/api/v1/users", R"({"username":"BOB","password":"Bob-pass12"})", 409, "创建用户失败"},
      // Reserved names are the caller's mistake, whatever the rule's wording.
      {"POST", "/api/v1/users", R"({"username":"admin","password":"Carol-pw1"})", 400, "创建用户失败"},
      {"POST", "/api/v1/users", R"({"username":"Kelpo","password":"Carol-pw1","role":"user"})", 400, "创建用户失败"},
      {"PUT", "/api/v1/users/primary-super-admin", R"({"username":"kelpo"})", 400, "更新用户失败"},
      {"GET", "/api/v1/users/nope", "", 404, "用户不存在"},
      {"PUT", "/api/v1/users/nope", R"({"username":"x"})", 404, "用户不存在"},
      {"DELETE", "/api/v1/users/nope", "", 404, "用户不存在"},
      {"DELETE", "/api/v1/users/primary-super-admin", "", 400, "不能删除当前登录用户"},
      {"PUT", "/api/v1/users/primary-super-admin", R"({"username":"keeper","role":"admin"})", 400,
       "不能降低超级管理员权限"},
      {"PUT", "/api/v1/users/primary-super-admin", R"({"username":"keeper","status":"disabled"})", 400,
       "不能禁用最后一个超级管理员"},
      {"PUT", "/api/v1/users/primary-super-admin", R"({"username":""})", 400, "用户参数无效"},
  };
  // All cases share one database and the administrator's session. None of them may succeed, or it
  // would change what the later ones find.
  for (const auto& c : cases) {
    Response res = Do(root_, c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body << " " << res.body;
    EXPECT_EQ(Error(res), c.error) << c.body;
  }
}

TEST_F(UserEndpointsTest, UpdateKeepsBlankFieldsAndEndsSessions) {
  const std::string id = Create({{"username", "dave"}, {"password", "Dave-pass1"}, {"role", "admin"}});
  const std::string dave = Login("dave", "Dave-pass1");
  ASSERT_TRUE(SessionAlive(dave));
  // The spaces around the ID are deliberate: UpdateUser trims the path parameter before looking
  // the user up. Role, status and password are left out to show that the stored ones survive.
  Response res = Do(root_, "PUT", "/api/v1/users/ " + id + " ",
                    Json{{"username", "dave"}, {"email", "dave@example.com"}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const Json user = Json::parse(res.body);
  EXPECT_EQ(user["role"], "admin");
  EXPECT_EQ(user["status"], "active");
  EXPECT_EQ(user["email"], "dave@example.com");
  // The update ends the user's session although the password didn't change, so a new login is
  // needed to check that the old password still works.
  EXPECT_FALSE(SessionAlive(dave));
  EXPECT_TRUE(SessionAlive(Login("dave", "Dave-pass1")));  // password kept
}

TEST_F(UserEndpointsTest, SuperAdministratorRules) {
  const std::string second =
      Create({{"username", "erin"}, {"password", "Erin-pass1"}, {"role", "super_admin"}});
  // A second session is needed because disabling the configured administrator below ends the one
  // in root_.
  const std::string erin = Login("erin", "Erin-pass1");
  // Another active super administrator exists now: the configured one may be disabled...
  Response disabled = Do(erin, "PUT", "/api/v1/users/primary-super-admin",
                         Json{{"username", "keeper"}, {"status", "disabled"}}.dump());
  EXPECT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_FALSE(SessionAlive(root_));  // the change ended the configured administrator's session
  // ...but never deleted, and the last active one can be neither disabled nor deleted.
  Response del = Do(erin, "DELETE", "/api/v1/users/primary-super-admin");
  // Another active super administrator exists at this point, so the refusal comes from the
  // configured account's ID and not from the count.
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(Error(del), "不能删除配置中的主超级管理员");
  // Created with the second administrator's cookie, since root_ no longer holds a live session.
  const std::string third = Create({{"username", "frank"}, {"password", "Frank-pw1"}, {"role", "super_admin"}}, erin);
  Response self = Do(erin, "DELETE", "/api/v1/users/" + second);
  // With a third super administrator active, the last-one rule wouldn't stop this, so only the ban
  // on deleting one's own account is being tested.
  EXPECT_EQ(Error(self), "不能删除当前登录用户");
  Response third_deleted = Do(erin, "DELETE", "/api/v1/users/" + third);
  // Deleting a super administrator works here because the one making the request is still active.
  EXPECT_EQ(third_deleted.status, 204) << third_deleted.body;
  EXPECT_EQ(Do(erin, "GET", "/api/v1/users/" + third).status, 404);
}

TEST_F(UserEndpointsTest, AdministratorsReadAuditButNotUsers) {
  Create({{"username", "gina"}, {"password", "Gina-pass1"}, {"role", "admin"}});
  const std::string gina = Login("gina", "Gina-pass1");
  for (const char* method : {"GET", "POST"}) {
    // An empty object would fail user validation with 400, so getting 403 for POST shows that the
    // role is checked before the body.
    Response res = Do(gina, method, "/api/v1/users", "{}");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(Error(res), "只有超级管理员可以管理用户");
  }
  // The same cookie is accepted here, so the refusals above concern managing users and not a dead
  // session.
  EXPECT_EQ(Do(gina, "GET", "/api/v1/audit-logs").status, 200);
}

}  // namespace
}  // namespace kelpo::httpapi
