// The password-reset pages over a real state file opened as the
// administration tool opens it, with a fake clock, and the account
// resolution the sign-in screen asks.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/internal/admin/reset_state.h"
#include "backend/internal/admin/reset_window.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Percent-encodes everything but unreserved characters.
std::string FormEncode(const std::map<std::string, std::string>& fields) {
  // {"a": "b c"} becomes "a=b%20c". Keys come out in the map's sorted order.
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      // Unsigned, because isalnum is undefined for negative values and "%02X" would print a
      // negative byte with more than two digits.
      for (const unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else {
          // A percent sign, two digits and the terminating zero.
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          out += buf;
        }
      }
      // Comparing addresses tells the key from the value even when their texts are equal.
      if (part == &k) out += '=';
    }
  }
  return out;
}

// Runs the reset routes against a real state file and configuration file in a temporary directory.
// The fake clock drives the window's expiry and the throttle alike. Tests get a code from
// OpenWindow, a token from Token, build a submission with Valid, change what they want to go
// wrong, and send it with Submit.
class ResetEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    StartServer();
    // Puts the running configuration on disk, so tests can compare the file before and after a
    // submission.
    ASSERT_TRUE(server_->CurrentConfig().Save(config_path_).ok());
  }

  // A set-up server with the reset window's state path, signed in.
  void StartServer() {
    Start(
        [this](Dependencies& d) {
          d.env = &env_;
          d.config_path = config_path_;
          d.reset_state_path = admin::StatePath(data_dir_);
          // Null until SetUsers has run, so by default the reset works without a database copy.
          // The pointer is read when the server starts, hence SetUsers must come before another
          // StartServer.
          d.users = users_.get();
        },
        [](config::Config& c) {
          c.web.hostname = "kelpo.example.com";
          c.dns = {"cloudflare", "secret://dns/cloudflare/x", "verified"};
        });
  }

  // Opens a window as the administration tool does; its code.
  std::string OpenWindow(core::Duration ttl = 24h) {
    // The window lasts 24 hours unless a test passes a shorter time. On failure the code is empty,
    // and the test goes on after the recorded error.
    auto opened = admin::OpenResetWindow(data_dir_, "https://kelpo.example.com/reset", &env_, ttl);
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? opened->code : "";
  }

  // The default Host is a loopback name, as any name from elsewhere is refused with 403.
  Response Page(const std::string& host = "localhost:8080") {
    return testing::Call(handler_, "GET", "/reset", {{"Host", host}});
  }
  // The CSRF token of a fresh page.
  std::string Token() {
    // Cuts the value between the first "=" and the first ";" of the Set-Cookie header. Each call
    // makes the server issue a new token, so take it once when several submissions are meant to
    // share it.
    const std::string cookie = HeaderValue(Page().headers, "Set-Cookie");
    const size_t eq = cookie.find('=');
    return cookie.substr(eq + 1, cookie.find(';') - eq - 1);
  }

  // Kept in parts until it is sent, so a case can change one field or header and leave the rest
  // valid.
  struct Submission {
    std::map<std::string, std::string> fields;
    Headers headers;
    std::string body;  // replaces the encoded fields when set
  };
  // A submission from the page with `token`, code and passwords filled in.
  Submission Valid(const std::string& token, const std::string& code, const std::string& password = "Fresh-pass9") {
    // The token goes into both the field and the cookie, and Origin names the same host and port
    // as Host over plain HTTP. Unchanged, and with an open window and its code, this passes every
    // check of the handler.
    return {{{"csrf_token", token}, {"reset_code", code}, {"new_password", password}, {"confirm_password", password}},
            {{"Host", "localhost:8080"},
             {"Origin", "http://localhost:8080"},
             {"Content-Type", "application/x-www-form-urlencoded"},
             {"Cookie", std::string(kResetCSRFCookie) + "=" + token}},
            ""};
  }
  Response Submit(const Submission& s) {
    // A raw body wins over the fields, which allows content FormEncode would never produce, such
    // as a broken escape.
    return testing::Call(handler_, "POST", "/reset", s.headers, s.body.empty() ? FormEncode(s.fields) : s.body);
  }

  std::vector<repository::AuditLog> ResetAudits() {
    // Tests take front() as the latest entry, so they rely on the list coming newest first. The
    // limit of 100 is far above what one test writes.
    auto all = audit_->ListAuditLogs(ctx_, 100);
    EXPECT_TRUE(all.ok());
    std::vector<repository::AuditLog> out;
    // An empty list stands in when the query failed, so the failed result is not dereferenced.
    for (const auto& a : all.ok() ? *all : std::vector<repository::AuditLog>{}) {
      if (a.action == "admin_password_reset") out.push_back(a);
    }
    return out;
  }

  void SetUsers() { users_ = std::make_unique<repository::SQLUserRepository>(pool_, "sqlite", &env_); }

  // Declared before `users_`, which keeps its address, so the clock is destroyed after the
  // repository.
  core::FakeEnv env_;
  // `tmp_` belongs to the base class and therefore exists before these paths are built from it.
  const std::string data_dir_ = tmp_.Join("data");
  const std::string config_path_ = tmp_.Join("kelpo.json");
  std::unique_ptr<repository::SQLUserRepository> users_;
};

// Goes through the reasons a window can be closed and expects the same bare 404 each time, so the
// answer does not give the reason away.
TEST_F(ResetEndpointsTest, ClosedWindowAnswers404WithoutBody) {
  auto expect_closed = [&](const std::string& why) {
    for (const std::string method : {"GET", "POST"}) {
      // The POST carries no form, origin or token: the window is checked first, so the answer is
      // 404 and not a refusal.
      Response res = testing::Call(handler_, method, "/reset", {{"Host", "localhost"}});
      EXPECT_EQ(res.status, 404) << why << " " << method;
      EXPECT_EQ(res.body, "") << why << " " << method;
      EXPECT_EQ(HeaderValue(res.headers, "Set-Cookie"), "") << why;
    }
  };
  expect_closed("no state file");
  OpenWindow(15min);
  // Shows that the window was open, so the 404 after the clock moves is due to expiry.
  EXPECT_EQ(Page().status, 200);
  // Exactly the window's length: at its expiry time the window already counts as closed.
  env_.Advance(15min);
  expect_closed("expired");
  // The previous window has expired, so a new one is opened to test closing on its own.
  OpenWindow();
  ASSERT_TRUE(admin::CloseResetWindow(data_dir_, &env_).ok());
  expect_closed("inactive");
  // A damaged state file is treated like a missing one, not as a server error.
  testsupport::WriteAll(admin::StatePath(data_dir_), "{not json");
  expect_closed("unreadable");
}

TEST_F(ResetEndpointsTest, PageCarriesHeadersFormAndCSRFCookie) {
  // Ten minutes, and the clock is not moved, so the cookies below carry Max-Age=600.
  OpenWindow(10min);
  Response res = Page();
  ASSERT_EQ(res.status, 200);
  const std::pair<const char*, const char*> headers[] = {
      {"Cache-Control", "no-store, no-cache, must-revalidate"},
      {"Pragma", "no-cache"},
      {"X-Robots-Tag", "noindex, nofollow, noarchive"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Content-Type", "text/html; charset=utf-8"}};
  for (const auto& [name, value] : headers) EXPECT_EQ(HeaderValue(res.headers, name), value) << name;
  for (const char* text : {"<title>Kelpo 超级管理员密码重置</title>", "超级管理员密码重置",
                           "本入口由 Kelpo-admin 临时开启，仅允许使用一次性校验码重置密码。", "action=\"/reset\"",
                           "name=\"reset_code\"", "maxlength=\"32\"", "autocomplete=\"one-time-code\"",
                           "确认重置密码", "noindex,nofollow,noarchive", "lang=\"zh-CN\""}) {
    EXPECT_NE(res.body.find(text), std::string::npos) << text;
  }
  // The policy checked above allows no scripts, so the page must work without any.
  EXPECT_EQ(res.body.find("<script"), std::string::npos);

  // Not Secure only over plain HTTP to this machine's own names; any other
  // name is not this machine's operator at all and gets no page.
  for (const std::string host : {"kelpo.example.com", "localhost.example.com", "192.168.1.2:8080"}) {
    const Response page = Page(host);
    EXPECT_EQ(page.status, 403) << host;
    EXPECT_NE(page.body.find("密码重置入口仅允许在本机访问"), std::string::npos) << host;
    // The refusal comes before a token is made, so no cookie may be set.
    EXPECT_EQ(HeaderValue(page.headers, "Set-Cookie"), "") << host;
  }
  const struct {
    std::string host;
    bool secure;
  } cases[] = {{"localhost:8080", false}, {"127.0.0.1", false}, {"[::1]:8443", false},
               {"127.0.0.2:8080", true},  {"", true}};
  for (const auto& c : cases) {
    const Response page = Page(c.host);
    const std::string cookie = HeaderValue(page.headers, "Set-Cookie");
    // The cookie name and its "=" take 17 characters, and the 64 after them are the 32 token bytes
    // in hex.
    const std::string token = cookie.substr(17, 64);
    EXPECT_EQ(cookie, "kelpo_reset_csrf=" + token + "; Path=/reset; HttpOnly; SameSite=Strict" +
                          (c.secure ? "; Secure" : "") + "; Max-Age=600")
        << c.host;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The form's hidden value must equal the cookie, or the submission would fail the CSRF check.
    EXPECT_NE(page.body.find("value=\"" + token + "\""), std::string::npos);
  }
}

// Breaks one thing at a time in a valid submission and checks the status, the text on the page and
// the audit entry.
TEST_F(ResetEndpointsTest, RefusalsRenderThePageWithTheirMessage) {
  // One window serves all cases, since a refusal must not use up the code.
  const std::string code = OpenWindow();
  const std::string old_file = testsupport::ReadAll(config_path_);
  // Listed in the order the handler checks them, so each case passes all the checks before its
  // own. The oversized body is "a=" plus 16384 characters, 16386 bytes in all and two over the
  // limit.
  const struct {
    std::string name;
    std::function<void(Submission&)> change;
    int status;
    std::string message, audit_status, audit_message;
  } cases[] = {
      {"no origin or referer", [](Submission& s) { s.headers.erase("Origin"); }, 403,
       "请求来源校验失败，请从重置页面重新提交", "rejected", "密码重置请求来源校验失败"},
      {"foreign origin", [](Submission& s) { SetHeader(s.headers, "Origin", "http://evil.example"); }, 403,
       "请求来源校验失败，请从重置页面重新提交", "rejected", "密码重置请求来源校验失败"},
      {"https origin over http", [](Submission& s) { SetHeader(s.headers, "Origin", "https://localhost:8080"); },
       403, "请求来源校验失败，请从重置页面重新提交", "rejected", "密码重置请求来源校验失败"},
      {"blank host", [](Submission& s) { SetHeader(s.headers, "Host", " "); }, 403,
       "请求来源校验失败，请从重置页面重新提交", "rejected", "密码重置请求来源校验失败"},
      {"json body", [](Submission& s) { SetHeader(s.headers, "Content-Type", "application/json"); }, 400,
       "请求格式无效，请从重置页面重新提交", "rejected", "密码重置请求类型无效"},
      {"malformed escape", [](Submission& s) { s.body = "csrf_token=%zz"; }, 400, "请求内容无效，请稍后重试",
       "rejected", "密码重置请求内容无效"},
      {"oversized", [](Submission& s) { s.body = "a=" + std::string(16384, 'b'); }, 400, "请求内容无效，请稍后重试",
       "rejected", "密码重置请求内容无效"},
      {"token differs", [](Submission& s) { s.fields["csrf_token"] = "other"; }, 403,
       "安全校验失败，请刷新页面后重试", "rejected", "密码重置 CSRF 校验失败"},
      {"no cookie", [](Submission& s) { s.headers.erase("Cookie"); }, 403, "安全校验失败，请刷新页面后重试",
       "rejected", "密码重置 CSRF 校验失败"},
      {"wrong code", [](Submission& s) { s.fields["reset_code"] = "WRONG-CODE"; }, 400,
       "重置校验失败，请检查一次性校验码", "failed", "密码重置校验码无效或已失效"},
      {"passwords differ", [](Submission& s) { s.fields["confirm_password"] = "Fresh-pass8"; }, 400,
       "两次输入的新密码不一致", "failed", "密码重置两次输入不一致"},
      {"policy", [](Submission& s) { s.fields["new_password"] = s.fields["confirm_password"] = "short1"; }, 400,
       "管理员密码", "failed", "密码重置新密码不符合安全规则"},
  };
  // The twelve cases move the clock by 16 minutes each, 192 in total, well within the 24 hours the
  // window is open.
  for (const auto& c : cases) {
    // The token is fetched before the change, so a case that alters Host still gets its page under
    // the valid name.
    Submission s = Valid(Token(), code);
    c.change(s);
    Response res = Submit(s);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.name;
    EXPECT_NE(res.body.find("class=\"message error\""), std::string::npos) << c.name;
    EXPECT_EQ(HeaderValue(res.headers, "Content-Security-Policy").substr(0, 18), "default-src 'none'") << c.name;
    const auto audits = ResetAudits();
    // Stops the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(audits.empty()) << c.name;
    EXPECT_EQ(audits.front().status, c.audit_status) << c.name;
    EXPECT_EQ(audits.front().message, c.audit_message) << c.name;
    EXPECT_EQ(audits.front().resource_type, "super_admin");
    EXPECT_EQ(audits.front().resource_id, "super-admin");
    env_.Advance(16min);  // past the throttling window: each case starts clean
  }
  // Byte for byte the same: no refusal may write to the configuration file.
  EXPECT_EQ(testsupport::ReadAll(config_path_), old_file);
  EXPECT_EQ(Page().status, 200);  // nothing closed the window
}

// The fifth recorded failure blocks the client until the oldest one is fifteen minutes old. The
// steps of the clock matter: failures fall at minutes 0, 1, 2, 3 and 4.
TEST_F(ResetEndpointsTest, FiveFailuresThrottleTheClient) {
  const std::string code = OpenWindow();
  const std::string token = Token();
  // Fails at the code check, which the throttle counts.
  auto wrong = [&] {
    Submission s = Valid(token, code);
    s.fields["reset_code"] = "NOPE";
    return Submit(s).status;
  };
  // Has the right code but two different passwords, which the throttle does not count.
  auto mismatch = [&] {
    Submission s = Valid(token, code);
    s.fields["confirm_password"] = "Other-pass1";
    return Submit(s).status;
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wrong(), 400);
    env_.Advance(1min);
  }
  // Four failures are on record here. If mismatches counted, the first would be the fifth failure
  // and the next one would get 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mismatch(), 400);  // typing mistakes are not counted
  EXPECT_EQ(wrong(), 400);
  env_.Advance(1s);
  // Even a fully correct submission is refused while the client is blocked, and the window stays
  // open.
  Response blocked = Submit(Valid(token, code));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "");
  EXPECT_EQ(ResetAudits().front().status, "blocked");
  EXPECT_EQ(ResetAudits().front().message, "密码重置请求超过失败频率限制");

  // Another client is not affected.
  Submission other = Valid(token, code);
  other.fields["reset_code"] = "NOPE";
  // Built by hand because this request needs its own peer address.
  Request req;
  req.method = "POST";
  req.target = "/reset";
  req.headers = other.headers;
  req.body = FormEncode(other.fields);
  // Also loopback, so it passes the local check, but a different address and therefore a separate
  // count.
  req.remote_addr = "[::1]:4000";
  req.ParseTarget();
  Response res;
  handler_(req, res);
  // The wrong code is what gets refused; a throttled client would have had 429.
  EXPECT_EQ(res.status, 400);

  // Fifteen minutes after the first failure one slot is free again.
  env_.Advance(15min - 4min - 2s);
  // The clock stands at 14:59 after the first failure: 4:01 so far plus 10:58.
  EXPECT_EQ(Submit(Valid(token, code)).status, 429);
  env_.Advance(1s);
  // At 15:00 the first failure has dropped out, leaving four. This try is let through and becomes
  // the fifth again, so the next line is blocked.
  EXPECT_EQ(wrong(), 400);
  EXPECT_EQ(Submit(Valid(token, code)).status, 429);
}

// The markup goes into the cookie and the matching field, so the CSRF check passes. The code check
// then refuses, and the form is shown again with the token from the cookie, which must come out
// escaped.
TEST_F(ResetEndpointsTest, SubmittedValuesAreEscaped) {
  const std::string code = OpenWindow();
  const std::string evil = "\"><script>alert(1)</script>";
  Submission s = Valid(evil, code);
  // Not shown on the page either: the search for an unescaped tag below covers the whole body.
  s.fields["reset_code"] = evil;
  s.headers.erase("Cookie");
  s.headers.emplace("Cookie", std::string(kResetCSRFCookie) + "=" + evil);
  Response res = Submit(s);
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.body.find("<script>"), std::string::npos);
  EXPECT_NE(res.body.find("value=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
}

// Follows a successful reset through every place it touches: file, running configuration, database
// copy, sessions, state file, code file and audit log.
TEST_F(ResetEndpointsTest, SuccessSavesThePasswordEndsSessionsAndClosesTheWindow) {
  // SetUp started the server without a repository. It is started again here so that the reset also
  // has a database copy to update.
  SetUsers();
  StartServer();
  // Proves that the session is alive, so the 401 further down can only come from the reset.
  ASSERT_EQ(Do("GET", "/api/v1/auth/session").status, 200);
  const std::string old_file = testsupport::ReadAll(config_path_);
  const std::string code = OpenWindow();
  const admin::State opened = *admin::ReadState(admin::StatePath(data_dir_));
  // Worked out from the open state, because consuming the window empties the code hash.
  const std::string code_path = admin::CodeFilePath(admin::StatePath(data_dir_), opened);
  ASSERT_TRUE(testsupport::Exists(code_path));
  // Moves the clock off the opening time, so the expiry written on closing can be told from the
  // start time.
  env_.Advance(2min);

  // Lower case with spaces around is the same code.
  std::string typed = "  " + core::ToLower(code) + " ";
  Response res = Submit(Valid(Token(), typed));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<title>Kelpo 密码重置完成</title>"), std::string::npos);
  EXPECT_NE(res.body.find("密码重置成功，请停止 Kelpo-admin 以结束本次维护窗口"), std::string::npos);
  EXPECT_EQ(res.body.find("<form"), std::string::npos);
  EXPECT_EQ(HeaderValue(res.headers, "Set-Cookie"),
            "kelpo_reset_csrf=; Path=/reset; HttpOnly; SameSite=Strict; Max-Age=0");

  // The file and the running configuration carry the new password.
  EXPECT_NE(testsupport::ReadAll(config_path_), old_file);
  // Loaded from disk, so the check does not rest on what the server holds in memory.
  auto saved = config::Load(config_path_);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(auth::CheckPassword(saved->admin.password_hash, "Fresh-pass9"));
  // Hashing uses a random salt, so equal hashes mean that one hash was stored everywhere, not that
  // the password was hashed twice.
  EXPECT_EQ(server_->CurrentConfig().admin.password_hash, saved->admin.password_hash);
  auto copy = users_->GetUserByID(ctx_, auth::kPrimarySuperAdminID);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->password_hash, saved->admin.password_hash);

  // The old session is gone; the new password signs in.
  EXPECT_EQ(Do("GET", "/api/v1/auth/session").status, 401);
  EXPECT_EQ(testing::Call(handler_, "POST", "/api/v1/auth/login", {},
                          R"({"identifier":"keeper","password":"Fresh-pass9"})")
                .status,
            200);

  // The window is closed in the file, the code destroyed.
  const admin::State closed = *admin::ReadState(admin::StatePath(data_dir_));
  // Closing clears the flag and the hash and sets the expiry to the moment of the reset; URL and
  // start time are kept.
  EXPECT_FALSE(closed.active);
  EXPECT_EQ(closed.code_hash, "");
  EXPECT_EQ(closed.expires_at, env_.Now());
  EXPECT_EQ(closed.reset_url, opened.reset_url);
  EXPECT_EQ(closed.started_at, opened.started_at);
  EXPECT_FALSE(testsupport::Exists(code_path));
  EXPECT_EQ(ResetAudits().front().status, "success");
  EXPECT_EQ(ResetAudits().front().message, "超级管理员密码重置成功");

  // The same window written back open stays closed for this process.
  ASSERT_TRUE(admin::WriteState(admin::StatePath(data_dir_), opened).ok());
  // Nothing in the file speaks against this window any more. The 404 comes from the code hash the
  // handlers remember in memory.
  EXPECT_EQ(Page().status, 404);
}

// The password is already saved when closing fails, so the reset must count as done and the code
// must still not work again.
TEST_F(ResetEndpointsTest, WindowThatCannotBeClosedStillAnswers404Afterwards) {
  const std::string code = OpenWindow();
  // The state file cannot be rewritten: its temporary name is taken by a directory.
  std::filesystem::create_directories(admin::StatePath(data_dir_) + ".tmp");
  Response res = Submit(Valid(Token(), code));
  // Success for the operator, while the audit entry below has the status "error" because the file
  // was left open.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("密码已更新，但重置入口关闭状态需要由 Kelpo-admin 停止后完成"), std::string::npos);
  EXPECT_EQ(HeaderValue(res.headers, "Set-Cookie"),
            "kelpo_reset_csrf=; Path=/reset; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(ResetAudits().front().status, "error");
  EXPECT_EQ(ResetAudits().front().message, "新密码已保存但重置入口关闭失败");
  EXPECT_TRUE(auth::CheckPassword(server_->CurrentConfig().admin.password_hash, "Fresh-pass9"));
  // The file still says active, so the two 404 answers that follow rest on the process's memory
  // alone.
  EXPECT_TRUE(admin::ReadState(admin::StatePath(data_dir_))->active);
  EXPECT_EQ(Page().status, 404);
  // The token "t" matches no page; that does not matter, as the closed window is found before the
  // token is looked at.
  EXPECT_EQ(Submit(Valid("t", code)).status, 404);
}

// The interface asks the same routes for JSON: the same checks, statuses and
// texts, the token and messages as fields instead of a page.
TEST_F(ResetEndpointsTest, JSONLookupAnswersThePagesOutcome) {
  // JSON is listed second and HTML has a weight: being among the types is enough, whatever the
  // order.
  const Headers json_from_local = {{"Host", "localhost:8080"}, {"Accept", "text/html;q=0.5, application/json"}};
  auto lookup = [&](Headers headers) { return testing::Call(handler_, "GET", "/reset", std::move(headers)); };

  Response closed = lookup(json_from_local);
  EXPECT_EQ(closed.status, 404);
  // A closed window has no body for a JSON caller either, so nothing is there to parse.
  EXPECT_EQ(closed.body, "");

  OpenWindow(10min);
  Response open = lookup(json_from_local);
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(HeaderValue(open.headers, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(HeaderValue(open.headers, "Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(HeaderValue(open.headers, "Referrer-Policy"), "no-referrer");
  // The JSON caller gets the token in the body, and it must be the same one the cookie carries.
  const std::string token = Json::parse(open.body).at("csrf_token").get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(HeaderValue(open.headers, "Set-Cookie"),
            "kelpo_reset_csrf=" + token + "; Path=/reset; HttpOnly; SameSite=Strict; Max-Age=600");

  const struct {
    std::string name;
    Headers headers;
    bool fail_random;
    int status;
    std::string error;
  } refusals[] = {
      {"remote name", {{"Host", "kelpo.example.com"}, {"Accept", "application/json"}}, false, 403,
       "密码重置入口仅允许在本机访问"},
      {"no randomness", json_from_local, true, 500, "暂时无法生成安全校验信息，请稍后重试"},
  };
  for (const auto& c : refusals) {
    // Switched on for this one call only, so later requests can make tokens again.
    env_.FailRandom(c.fail_random);
    Response res = lookup(c.headers);
    env_.FailRandom(false);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
    EXPECT_EQ(HeaderValue(res.headers, "Set-Cookie"), "") << c.name;
  }
  // Without the JSON type the page stays what it was.
  EXPECT_EQ(HeaderValue(lookup({{"Host", "localhost:8080"}, {"Accept", "application/jsonx"}}).headers,
                        "Content-Type"),
            "text/html; charset=utf-8");
}

// Sends the submissions of the HTML tests as a JSON caller. The clock stands still until the block
// is reached, so the refusals add up.
TEST_F(ResetEndpointsTest, JSONSubmitAnswersErrorsAndTheOutcome) {
  const std::string code = OpenWindow();
  auto submit = [&](Submission s) {
    // Added last, after a case has made its change, so each submission asks for JSON.
    s.headers.emplace("Accept", "application/json");
    return Submit(s);
  };
  const struct {
    std::string name;
    std::function<void(Submission&)> change;
    int status;
    std::string error;
  } refusals[] = {
      {"foreign origin", [](Submission& s) { SetHeader(s.headers, "Origin", "http://evil.example"); }, 403,
       "请求来源校验失败，请从重置页面重新提交"},
      {"token differs", [](Submission& s) { s.fields["csrf_token"] = "other"; }, 403, "安全校验失败，请刷新页面后重试"},
      {"wrong code", [](Submission& s) { s.fields["reset_code"] = "WRONG-CODE"; }, 400,
       "重置校验失败，请检查一次性校验码"},
      {"passwords differ", [](Submission& s) { s.fields["confirm_password"] = "Fresh-pass8"; }, 400,
       "两次输入的新密码不一致"},
  };
  for (const auto& c : refusals) {
    // The token comes from the HTML page: one cookie and token serve both formats.
    Submission s = Valid(Token(), code);
    c.change(s);
    Response res = submit(s);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // The whole body is compared, so a refusal must not carry a token or any other field.
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
    EXPECT_EQ(HeaderValue(res.headers, "Cache-Control"), "no-store, no-cache, must-revalidate") << c.name;
  }
  // The refusals above counted: two more and the client is throttled, as for the page.
  for (int i = 0; i < 2; ++i) {
    Submission s = Valid(Token(), code);
    s.fields["reset_code"] = "NOPE";
    EXPECT_EQ(submit(s).status, 400);
  }
  Response blocked = submit(Valid(Token(), code));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "");

  // Past the fifteen minutes of the throttle but well within the window's 24 hours, so the same
  // code is still good.
  env_.Advance(16min);
  Response done = submit(Valid(Token(), code));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Body(done), (Json{{"message", "密码重置成功，请停止 Kelpo-admin 以结束本次维护窗口"}}));
  EXPECT_NE(HeaderValue(done.headers, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(ResetAudits().front().status, "success");
  auto saved = config::Load(config_path_);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(auth::CheckPassword(saved->admin.password_hash, "Fresh-pass9"));
}

// Checks the two outcomes of the lookup, the refusals of bad input and the answer before setup is
// finished. No window is opened, since the lookup does not depend on one.
TEST_F(ResetEndpointsTest, ResolveTellsTheSuperAdministratorApart) {
  const Json super_admin = {
      {"account_type", "super_admin"},
      {"account_label", "超级管理员"},
      {"title", "超级管理员密码重置"},
      {"description",
       "已识别为超级管理员账户。超级管理员不能通过普通重置页面修改密码，请使用 Kelpo-admin 开启的一次性重置入口。"},
      {"action", "use_super_admin_entry"},
      {"reset_path", "/reset"}};
  const Json unknown = {
      {"account_type", "unknown"},
      {"account_label", "未识别账户"},
      {"title", "无法识别账户"},
      {"description",
       "未找到匹配的账户，请检查用户名或绑定邮箱；如果账户属于其他用户类型，请联系有权限的管理员处理。"},
      {"action", "check_identifier"}};
  // Upper case and surrounding spaces still match the super administrator. The first two refusals
  // are identifiers that cannot be normalized; the last three are bodies that cannot be bound: a
  // number, a wrong field name and broken JSON.
  const struct {
    std::string body;
    int status;
    Json want;
  } cases[] = {
      {R"({"identifier":"KEEPER@EXAMPLE.COM"})", 200, super_admin},
      {R"({"identifier":" keeper "})", 200, super_admin},
      {R"({"identifier":"alice"})", 200, unknown},
      {R"({"identifier":"a@b@c"})", 400, {{"error", "请输入有效的用户名或绑定邮箱"}}},
      {R"({"identifier":"   "})", 400, {{"error", "请输入有效的用户名或绑定邮箱"}}},
      {R"({"identifier":1})", 400, {{"error", "账户信息格式无效"}}},
      {R"({"name":"keeper"})", 400, {{"error", "账户信息格式无效"}}},
      {"{", 400, {{"error", "账户信息格式无效"}}},
  };
  for (const auto& c : cases) {
    Response res = testing::Call(handler_, "POST", "/api/v1/password-reset/resolve", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Body(res), c.want) << c.body;
  }
  // Starts a new server whose setup is not finished; nothing else about the lookup changes.
  Start([this](Dependencies& d) { d.env = &env_; }, [](config::Config& c) { c.setup_ready = false; });
  // The body that got 200 above, so the 409 can only come from the missing setup.
  Response res = testing::Call(handler_, "POST", "/api/v1/password-reset/resolve", {}, cases[0].body);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res), (Json{{"error", "Kelpo 尚未完成初始化，暂不能处理密码重置"}}));
}

}  // namespace
}  // namespace kelpo::httpapi
