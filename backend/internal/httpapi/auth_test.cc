// Sign-in, sessions, guards and the own-password change through the handler.
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/login_throttle.h"
#include "backend/internal/httpapi/request_id.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi {
namespace {

using testing::Call;
using Json = nlohmann::json;

// An in-memory user table keyed by user ID. Tests edit `users` directly while the server runs, to
// change an account behind a live session.
class FakeUsers : public repository::UserRepository {
 public:
  std::map<std::string, auth::User> users;
  // Accounts passed to EnsureSuperAdmin, kept apart from `users` so that the super administrator's
  // database copy can be inspected without becoming a user that sign-in finds.
  std::vector<auth::User> ensured;
  core::Status EnsureSuperAdmin(const core::Context&, const auth::User& u) override {
    ensured.push_back(u);
    return core::Status::OK();
  }
  core::Result<auth::User> FindByIdentifier(const core::Context&, const std::string& identifier) override {
    // Only the input is normalized, so stored names and addresses must be lower case already: "
    // OPS " finds "ops", but a stored "Ops" would never match.
    const std::string id = core::ToLower(core::TrimSpace(identifier));
    for (const auto& [_, u] : users) {
      if (u.username == id || u.email == id) return u;
    }
    // An unknown identifier is an error, not an empty user, so callers have to test ok() before
    // they read the value.
    return core::Status::Error("no rows", core::ErrorKind::kNotFound);
  }
  // Stays empty whatever `users` holds, so a test cannot see the fixture's accounts through it.
  core::Result<std::vector<auth::User>> ListUsers(const core::Context&) override { return std::vector<auth::User>{}; }
  core::Result<auth::User> GetUserByID(const core::Context&, const std::string& id) override {
    auto it = users.find(id);
    if (it == users.end()) return core::Status::Error("no rows", core::ErrorKind::kNotFound);
    return it->second;
  }
  core::Status CreateUser(const core::Context&, const auth::User& u) override {
    // Replaces a record that has the same ID; the fake does not refuse duplicates.
    users[u.id] = u;
    return core::Status::OK();
  }
  core::Status UpdateUser(const core::Context&, const auth::User& u) override {
    users[u.id] = u;
    return core::Status::OK();
  }
  core::Status DeleteUser(const core::Context&, const std::string& id) override {
    // Succeeds for an unknown ID too.
    users.erase(id);
    return core::Status::OK();
  }
};

// Keeps entries in the order they were written, so size() counts the audited events and back() is
// the latest.
class FakeAudit : public repository::AuditRepository {
 public:
  std::vector<repository::AuditLog> entries;
  core::Status CreateAuditLog(const core::Context&, const repository::AuditLog& e) override {
    entries.push_back(e);
    return core::Status::OK();
  }
};

std::string Digest(const std::string& password) {
  auto h = auth::HashPassword(password);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the empty digest is returned and the test goes on as failed.
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : "";
}

// Drives a whole Server through its handler, with users, audit log, clock and logger replaced by
// fakes. A test first adjusts cfg_ if it needs to, then calls Make() before any Do() or Login(),
// because handler_ is empty until then.
class AuthTest : public ::testing::Test {
 protected:
  // Sets up three accounts: root, the super administrator held in the configuration, and the
  // database users ops (admin) and viewer (user). Their passwords differ, so one account's
  // password can be tried on another.
  void SetUp() override {
    admin_hash_ = Digest("Admin-pass1");
    cfg_ = config::Default(tmp_.path());
    cfg_.setup_ready = true;
    cfg_.admin = {"root", "root@example.com", admin_hash_};
    cfg_.dns.verification_state = "verified";
    cfg_.web.public_ip = "203.0.113.7";
    AddUser("u-admin", "ops", "admin", "Ops-pass12");
    AddUser("u-user", "viewer", "user", "View-pass12");
  }
  void AddUser(const std::string& id, const std::string& name, const std::string& role, const std::string& pw) {
    users_.users[id] = {id, name, name + "@example.com", Digest(pw), role, "active"};
  }
  // The server gets a copy of cfg_, so a later change needs ReplaceConfig or another Make(). The
  // fakes go in as pointers, and edits to them take effect at once.
  Server& Make() {
    Dependencies deps;
    deps.config = cfg_;
    deps.config_path = tmp_.Join("kelpo.json");
    deps.logger = &logger_;
    deps.users = &users_;
    deps.audit = &audit_;
    deps.env = &env_;
    server_ = std::make_unique<Server>(std::move(deps));
    handler_ = server_->GetHandler();
    return *server_;
  }
  // An empty `cookie` sends no Cookie header and a null `body` sends an empty body. `cookie` is
  // the bare token, as Login() returns it.
  Response Do(const std::string& method, const std::string& path, const std::string& cookie = "",
              const Json& body = nullptr, Headers headers = {}) {
    if (!cookie.empty()) headers.emplace("Cookie", std::string(kSessionCookie) + "=" + cookie);
    headers.emplace("Host", "kelpo.example.com");
    return Call(handler_, method, path, headers, body.is_null() ? "" : body.dump());
  }
  // Signs in and returns the session token.
  std::string Login(const std::string& identifier, const std::string& password, bool remember = false) {
    Response res = Do("POST", "/api/v1/auth/login", "",
                      {{"identifier", identifier}, {"password", password}, {"remember", remember}});
    EXPECT_EQ(res.status, 200) << res.body;
    return TokenOf(res);
  }
  // Cuts the value out between "name=" and the first ';'. Gives an empty string when the header is
  // missing or sets another cookie.
  static std::string TokenOf(const Response& res) {
    const std::string c = HeaderValue(res.headers, "Set-Cookie");
    const std::string prefix = std::string(kSessionCookie) + "=";
    if (c.rfind(prefix, 0) != 0) return "";
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  // Throws on a body that is not JSON, which fails the test.
  static Json Body(const Response& res) { return Json::parse(res.body); }

  testsupport::TempDir tmp_;
  core::FakeEnv env_;
  FakeUsers users_;
  FakeAudit audit_;
  testing::RecordingLogger logger_;
  config::Config cfg_;
  std::string admin_hash_;
  // Declared after the fakes because members are destroyed in reverse order: the server has to go
  // before the objects it points to.
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(AuthTest, SignInBeforeSetupIsRefusedEvenWithCorrectCredentials) {
  // Has to come before Make(), which copies the configuration.
  cfg_.setup_ready = false;
  Make();
  Response res = Do("POST", "/api/v1/auth/login", "", {{"identifier", "root"}, {"password", "Admin-pass1"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res), (Json{{"error", "请先完成初始化配置"}}));
  Response guarded = Do("GET", "/api/v1/domains");
  EXPECT_EQ(guarded.status, 409);
  EXPECT_EQ(Body(guarded)["error"], "请先完成初始化配置");
  // The guard's refusal carries the request ID in the body as well as in the header, while the
  // sign-in refusal above consists of the error text alone.
  EXPECT_EQ(Body(guarded)["request_id"], HeaderValue(guarded.headers, kRequestIDHeader));
  // Login returns on the setup state before it checks credentials, so nothing is audited.
  EXPECT_TRUE(audit_.entries.empty());
}

TEST_F(AuthTest, SuperAdministratorSignsInUsesTheSessionAndSignsOut) {
  Make();
  // Blanks and capitals around the address check that the identifier is normalized before it is
  // compared with the configured one.
  Response res = Do("POST", "/api/v1/auth/login", "", {{"identifier", " ROOT@example.com "}, {"password", "Admin-pass1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Body(res);
  EXPECT_EQ(body["account"], "root");
  EXPECT_EQ(body["role"], "super_admin");
  EXPECT_EQ(body["is_admin"], true);
  EXPECT_EQ(body["next_step"], "complete");
  EXPECT_EQ(body["required_steps"], Json::array());
  // Checked against the fake clock: now plus 30 minutes, the same span as the 1800 seconds of
  // Max-Age below.
  EXPECT_EQ(body["expires_at"], core::FormatRFC3339(env_.Now() + 30min));
  const std::string cookie = HeaderValue(res.headers, "Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Max-Age=1800"), std::string::npos) << cookie;
  // The request came over plain HTTP, and a browser would not send a Secure cookie back over it.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  const std::string token = TokenOf(res);
  // TokenOf returns an empty string without a session cookie, so the length also shows that one
  // was set.
  ASSERT_EQ(token.size(), 64u);
  ASSERT_EQ(audit_.entries.size(), 1u);
  EXPECT_EQ(audit_.entries[0].action, "登录成功");

  EXPECT_EQ(Do("GET", "/api/v1/auth/session", token).status, 200);
  // The guard lets the session through to the endpoint, which is not wired here.
  Response domains = Do("GET", "/api/v1/domains", token);
  EXPECT_EQ(domains.status, 501);
  EXPECT_EQ(Body(domains)["error"], "域名管理接口尚未配置");
  auto status = Body(Do("GET", "/api/v1/status", token));
  // The status route answers without a session too, but then leaves this field out, as the last
  // check of the test shows.
  EXPECT_EQ(status["database_driver"], "sqlite");

  Response out = Do("POST", "/api/v1/auth/logout", token);
  EXPECT_EQ(Body(out), (Json{{"authenticated", false}, {"message", "已退出登录"}}));
  EXPECT_NE(HeaderValue(out.headers, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  // Sends the old token again, as a client that ignored the cleared cookie would: the session
  // itself must be gone, not just the cookie.
  Response after = Do("GET", "/api/v1/auth/session", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(Body(after), (Json{{"authenticated", false}}));
  EXPECT_EQ(Do("GET", "/api/v1/domains", token).status, 401);
  EXPECT_FALSE(Body(Do("GET", "/api/v1/status", token)).contains("database_driver"));
}

TEST_F(AuthTest, BadBodiesAndBadCredentials) {
  Make();
  // In turn: no body, broken JSON, an unknown field, a number in place of text, and 16385 blanks,
  // one byte over the limit.
  for (const std::string& body : std::vector<std::string>{"", "{", R"({"identifier":"root","password":"x","extra":1})",
                                 R"({"identifier":1})", std::string(16385, ' ')}) {
    Response res = Call(handler_, "POST", "/api/v1/auth/login", {}, body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(Body(res), (Json{{"error", "登录请求参数无效"}}));
  }
  // A wrong password, an unknown name and another user's password must give the same status and
  // text, so that the answer does not tell which names exist.
  for (const auto& [identifier, password] : std::vector<std::pair<std::string, std::string>>{
           {"root", "wrong-pass1"}, {"nobody", "Admin-pass1"}, {"viewer", "Ops-pass12"}}) {
    Response res = Do("POST", "/api/v1/auth/login", "", {{"identifier", identifier}, {"password", password}});
    EXPECT_EQ(res.status, 401) << identifier;
    EXPECT_EQ(Body(res), (Json{{"error", "账号或密码错误"}}));
  }
  // The password sent next is the right one, so the status alone causes the refusal.
  users_.users["u-user"].status = "disabled";
  EXPECT_EQ(Do("POST", "/api/v1/auth/login", "", {{"identifier", "viewer"}, {"password", "View-pass12"}}).status, 401);
  // Three bad credentials and one disabled account make four. The five malformed bodies end before
  // the credential check and add nothing.
  ASSERT_EQ(audit_.entries.size(), 4u);
  EXPECT_EQ(audit_.entries.back().action, "登录失败");
  EXPECT_EQ(audit_.entries.back().status, "failed");
  // The fixture passwords and "wrong-pass1" all contain "pass1", so this one search finds any of
  // them in a logged attribute.
  for (const auto& e : logger_.Entries()) {
    for (const auto& a : e.attrs) EXPECT_EQ(a.value.dump().find("pass1"), std::string::npos) << e.msg;
  }
}

TEST_F(AuthTest, FifthFailureBlocksUntilTheBlockEnds) {
  Make();
  auto attempt = [&](const std::string& identifier, const std::string& password) {
    return Do("POST", "/api/v1/auth/login", "", {{"identifier", identifier}, {"password", password}});
  };
  // Three attempts as "root" and two as "Root " must add up to five for one identifier; counted
  // apart, neither spelling would reach the block.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(i % 2 ? "Root " : "root", "wrong-pass1").status, 401);
  // The correct password is refused as well, because the throttle is asked before the password is
  // checked.
  Response blocked = attempt("root", "Admin-pass1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(Body(blocked), (Json{{"error", "登录失败次数过多，请稍后再试"}}));
  EXPECT_EQ(audit_.entries.size(), 5u);  // a throttled attempt is not audited
  EXPECT_EQ(attempt("viewer", "View-pass12").status, 200);  // another identifier is not affected
  // Moves only the fake clock, so the test does not wait for the block to pass.
  env_.Advance(kLoginBlock);
  EXPECT_EQ(attempt("root", "Admin-pass1").status, 200);
}

TEST_F(AuthTest, RolesDecideTheGuardsAndRefusalsCarryTheRequestID) {
  Make();
  // A plain user has a valid session, so the refusals below come from the role and are 403, not
  // 401.
  const std::string viewer = Login("viewer", "View-pass12");
  EXPECT_EQ(Body(Do("GET", "/api/v1/auth/session", viewer))["is_admin"], false);
  Response domains = Do("GET", "/api/v1/domains", viewer);
  EXPECT_EQ(domains.status, 403);
  EXPECT_EQ(Body(domains)["error"], "当前账号没有管理权限");
  EXPECT_EQ(Body(domains)["request_id"], HeaderValue(domains.headers, kRequestIDHeader));
  Response users = Do("GET", "/api/v1/users", viewer);
  EXPECT_EQ(users.status, 403);
  EXPECT_EQ(Body(users)["error"], "只有超级管理员可以管理用户");

  const std::string ops = Login("ops", "Ops-pass12");
  // An admin passes the guard of the domains route, where 501 is the unwired endpoint's answer,
  // but not that of the users route, which wants a super administrator.
  EXPECT_EQ(Do("GET", "/api/v1/domains", ops).status, 501);
  EXPECT_EQ(Body(Do("GET", "/api/v1/users", ops))["error"], "只有超级管理员可以管理用户");
  EXPECT_EQ(Do("GET", "/api/v1/users", Login("root", "Admin-pass1")).status, 200);  // past the guard
}

TEST_F(AuthTest, SessionEndsWhenItsAccountChanges) {
  Make();
  const std::string ops = Login("ops", "Ops-pass12");
  // The session remembers the hash it was opened with. The next request finds a different one on
  // the account, removes the session and clears the cookie.
  users_.users["u-admin"].password_hash = Digest("Other-pass1");
  Response res = Do("GET", "/api/v1/domains", ops);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res)["error"], "请先登录管理后台");
  EXPECT_NE(HeaderValue(res.headers, "Set-Cookie").find("Max-Age=0"), std::string::npos);

  const std::string root = Login("root", "Admin-pass1");
  // The super administrator's session is compared with the running configuration, so the new
  // address counts only once ReplaceConfig has handed it over.
  cfg_.admin.email = "new@example.com";
  server_->ReplaceConfig(cfg_);
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", root).status, 401);
}

TEST_F(AuthTest, SlidingExpiryRenewsTheCookie) {
  Make();
  const std::string token = Login("root", "Admin-pass1", true);
  // Counted from the sign-in, the session would end at 30 minutes. Used at 20, it moves to 50, so
  // the request at 51 minutes comes too late.
  env_.Advance(20min);
  Response res = Do("GET", "/api/v1/auth/session", token);
  EXPECT_EQ(Body(res)["expires_at"], core::FormatRFC3339(env_.Now() + 30min));
  EXPECT_NE(HeaderValue(res.headers, "Set-Cookie").find("Max-Age=1800"), std::string::npos);
  env_.Advance(31min);
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", token).status, 401);
}

TEST_F(AuthTest, OriginAndHTTPSDetection) {
  const struct {
    std::string https_mode;
    bool tls;
    // The forwarded scheme matters in proxy mode only, and there the first item decides: "HTTPS ,
    // http" is https and "http, https" is http. An empty string sends no header.
    std::string forwarded, origin;
    // Whether the sign-in cookie must be marked Secure, which shows how the server judged the
    // scheme independently of the origin check.
    bool secure;
    // 501 means that the guard let the request through to the unwired endpoint, 403 that the
    // origin was refused.
    int status;
  } cases[] = {
      {"direct", false, "", "", false, 501},
      {"direct", false, "", "http://kelpo.example.com", false, 501},
      {"direct", false, "", "http://evil.example.com", false, 403},
      {"direct", true, "", "http://kelpo.example.com", true, 403},
      {"direct", true, "", "https://KELPO.example.com/x", true, 501},
      {"direct", false, "https", "https://kelpo.example.com", false, 403},
      {"proxy", false, "HTTPS , http", "https://kelpo.example.com", true, 501},
      {"proxy", false, "http, https", "https://kelpo.example.com", false, 403},
      {"direct", false, "", "not a url", false, 403},
  };
  for (const auto& c : cases) {
    // The mode is part of the copied configuration, so every case needs a new server.
    cfg_.server.https_mode = c.https_mode;
    Make();
    // Builds the request by hand because Do() offers no way to set `tls`.
    auto send = [&](const std::string& method, const std::string& path, const std::string& cookie, const Json& body,
                    const std::string& origin) {
      Request req;
      req.method = method;
      req.target = path;
      req.headers.emplace("Host", "kelpo.example.com");
      if (!cookie.empty()) req.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + cookie);
      if (!c.forwarded.empty()) req.headers.emplace("X-Forwarded-Proto", c.forwarded);
      if (!origin.empty()) req.headers.emplace("Origin", origin);
      req.body = body.is_null() ? "" : body.dump();
      req.remote_addr = "127.0.0.1:5000";
      req.tls = c.tls;
      // Must follow the assignment of `target` and precede the handler, which is called directly
      // here.
      req.ParseTarget();
      Response res;
      handler_(req, res);
      return res;
    };
    // Signs in without an origin, so the case's origin bears on the guarded request alone.
    Response login = send("POST", "/api/v1/auth/login", "", {{"identifier", "root"}, {"password", "Admin-pass1"}}, "");
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(HeaderValue(login.headers, "Set-Cookie").find("; Secure") != std::string::npos, c.secure)
        << c.https_mode << " " << c.forwarded;
    Response res = send("GET", "/api/v1/domains", TokenOf(login), nullptr, c.origin);
    EXPECT_EQ(res.status, c.status) << c.https_mode << " tls=" << c.tls << " " << c.origin;
    // A missing role gives 403 as well; the text makes sure that the origin check was the cause.
    if (c.status == 403) {
      EXPECT_EQ(Body(res)["error"], "请求来源校验失败");
    }
  }
}

TEST_F(AuthTest, DatabaseUserChangesOwnPasswordAndEveryOfItsSessionsEnds) {
  Make();
  const std::string first = Login("ops", "Ops-pass12");
  // A second session of the same user, to show that the change also ends sessions other than the
  // one that asked for it.
  const std::string second = Login("ops", "Ops-pass12");
  const struct {
    Json body;
    int status;
    // Empty where only the status is checked, as for the password that breaks the policy.
    std::string error;
  } refusals[] = {
      {{{"current_password", ""}, {"new_password", "New-pass123"}, {"confirm_password", "New-pass123"}}, 400,
       "请输入当前密码"},
      {{{"current_password", "Ops-pass12"}, {"new_password", "New-pass123"}, {"confirm_password", "New-pass124"}},
       400, "两次输入的新密码不一致"},
      {{{"current_password", "bad-pass12"}, {"new_password", "New-pass123"}, {"confirm_password", "New-pass123"}},
       401, "当前密码错误"},
      {{{"current_password", "Ops-pass12"}, {"new_password", "short1"}, {"confirm_password", "short1"}}, 400, ""},
      {{{"current_password", "Ops-pass12"}, {"bogus", 1}}, 400, "修改密码请求参数无效"},
  };
  // All refusals go through `first`, so they also show that a refused change leaves the session
  // signed in: an ended one would get the guard's text instead.
  for (const auto& r : refusals) {
    Response res = Do("POST", "/api/v1/auth/password", first, r.body);
    EXPECT_EQ(res.status, r.status) << r.body.dump();
    if (!r.error.empty()) {
      EXPECT_EQ(Body(res)["error"], r.error);
    }
  }
  Response ok = Do("POST", "/api/v1/auth/password", first,
                   {{"current_password", "Ops-pass12"}, {"new_password", "New-pass123"}, {"confirm_password", "New-pass123"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok), (Json{{"authenticated", false}, {"requires_login", true}, {"message", "密码修改成功，请使用新密码重新登录"}}));
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", first).status, 401);
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", second).status, 401);
  // The fake holds the new digest, so the change reached the user table and not just the sessions.
  EXPECT_TRUE(auth::CheckPassword(users_.users["u-admin"].password_hash, "New-pass123"));
  EXPECT_EQ(audit_.entries.back().action, "修改密码");
  // Login() itself expects status 200, so the call is the check.
  Login("ops", "New-pass123");
}

TEST_F(AuthTest, SuperAdministratorPasswordGoesToTheFileAndTheDatabaseCopy) {
  // The change loads the file afresh before saving, so the file must exist with this administrator
  // in it before the request is sent.
  const core::Status saved_first = cfg_.Save(tmp_.Join("kelpo.json"));
  ASSERT_TRUE(saved_first.ok()) << saved_first.message();
  Make();
  const std::string token = Login("root", "Admin-pass1");
  Response ok = Do("POST", "/api/v1/auth/password", token,
                   {{"current_password", "Admin-pass1"}, {"new_password", "Root-pass99"}, {"confirm_password", "Root-pass99"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["message"], "超级管理员密码修改成功，请使用新密码重新登录");
  auto saved = config::Load(tmp_.Join("kelpo.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(auth::CheckPassword(saved->admin.password_hash, "Root-pass99"));
  ASSERT_FALSE(users_.ensured.empty());
  // bcrypt salts each hash, so two hashes of one password differ. Equal digests in the file, the
  // database copy and the running configuration show that a single hash was stored in all three.
  EXPECT_EQ(users_.ensured.back().password_hash, saved->admin.password_hash);
  EXPECT_EQ(server_->CurrentConfig().admin.password_hash, saved->admin.password_hash);
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", token).status, 401);
  // Works without a restart because the running configuration was replaced too.
  Login("root", "Root-pass99");
}

}  // namespace
}  // namespace kelpo::httpapi
