// Sign-in, setup and reset that cannot be sidestepped, through the handler:
// throttling by account and client (also the password change), the
// local-operator rule of the setup routes and the reset window, the client a
// trusted proxy names, and password writes that never undo a settings save.
#include <future>

#include <gtest/gtest.h>

#include "backend/internal/admin/reset_state.h"
#include "backend/internal/admin/reset_window.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/cookies.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/httpapi/login_throttle.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The setup routes give this same answer whatever gave a request away as not local; the particular
// reason is found in the log.
constexpr char kLoopbackOnly[] = "首次初始化接口仅允许从本机访问";

// The SQL user repository with a hook that runs after the super
// administrator's database copy is written: inside every password write,
// between reading the configuration and saving it.
class HookedUsers : public repository::SQLUserRepository {
 public:
  using SQLUserRepository::SQLUserRepository;
  // The hook is taken out before it runs, so a call made from within it would not start it again.
  // It runs whether or not the write succeeded, and the caller still gets the status of the write.
  core::Status EnsureSuperAdmin(const core::Context& ctx, const auth::User& u) override {
    core::Status s = SQLUserRepository::EnsureSuperAdmin(ctx, u);
    if (std::function<void()> hook = std::exchange(after_ensure, nullptr)) hook();
    return s;
  }
  std::function<void()> after_ensure;  // runs once
};

// Adds to the endpoint fixture a clock the tests can move, a configuration file on disk and
// requests from a chosen remote address. Throttling tests use the clock and the addresses; the
// tests of concurrent saves compare the file with the running configuration.
class HardeningTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    users_ = std::make_unique<HookedUsers>(pool_, "sqlite", &env_);
    auto hash = auth::HashPassword("Ops-pass12");
    ASSERT_TRUE(hash.ok());
    // A second administrator, kept in the database, whereas "keeper" comes from the configuration.
    // The tests of concurrent saves store settings under this account while keeper's password
    // changes.
    ASSERT_TRUE(users_->CreateUser(ctx_, {"u-ops", "ops", "ops@example.com", *hash, "admin", "active"}).ok());
  }

  // Starts the server with the fake clock and the hooked users. The test's own `configure` runs
  // last, so it can override the values set here.
  void StartWith(const std::function<void(config::Config&)>& configure = {}) {
    Start(
        [this](Dependencies& d) {
          d.env = &env_;
          d.config_path = config_path_;
          d.users = users_.get();
          d.reset_state_path = admin::StatePath(data_dir_);
        },
        [&](config::Config& c) {
          c.web.hostname = "kelpo.example.com";
          c.dns = {"cloudflare", "secret://dns/cloudflare/x", "verified"};
          if (configure) configure(c);
        });
    // The file must exist before a test reads it back, and it starts out equal to the running
    // configuration. A server still in setup has nothing complete to save and skips this.
    if (server_->CurrentConfig().setup_ready) {
      const core::Status valid = server_->CurrentConfig().Validate();
      ASSERT_TRUE(valid.ok()) << valid.message();
      ASSERT_TRUE(server_->CurrentConfig().Save(config_path_).ok());
    }
  }

  // Unlike Do, this adds no session cookie: a request is anonymous unless the test passes a Cookie
  // header.
  Response Send(const std::string& remote, const std::string& method, const std::string& target,
                const std::string& body = "", Headers headers = {}) {
    return testing::CallFrom(handler_, remote, method, target, std::move(headers), body);
  }
  Response SignIn(const std::string& remote, const std::string& identifier, const std::string& password,
                  Headers headers = {}) {
    return Send(remote, "POST", "/api/v1/auth/login",
                Json{{"identifier", identifier}, {"password", password}}.dump(), std::move(headers));
  }
  // The "name=token" cookie of a successful sign-in from this machine.
  std::string Cookie(const std::string& identifier, const std::string& password) {
    Response res = SignIn("127.0.0.1:5000", identifier, password);
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string c = HeaderValue(res.headers, "Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  Response ChangePassword(const std::string& cookie, const std::string& current, const std::string& next) {
    return Send("127.0.0.1:5000", "POST", "/api/v1/auth/password",
                Json{{"current_password", current}, {"new_password", next}, {"confirm_password", next}}.dump(),
                {{"Cookie", cookie}});
  }
  // Sends just the one setting, so a password lost from the configuration afterwards cannot be
  // blamed on this request's body.
  Response SaveThreshold(const std::string& cookie, int days) {
    return Send("127.0.0.1:5000", "PUT", "/api/v1/settings",
                Json{{"acme", {{"renewal_threshold_days", days}}}}.dump(), {{"Cookie", cookie}});
  }
  // The settings save runs in another thread once the password write is
  // between reading and saving the configuration. It is given a moment to
  // finish there: without the write lock it would, and be undone.
  std::future<Response> SaveThresholdDuringPasswordWrite(const std::string& cookie, int days) {
    // A promise that carries a future: the hook starts the request later, in the middle of the
    // password write, yet the test needs something to wait on now.
    auto started = std::make_shared<std::promise<std::future<Response>>>();
    users_->after_ensure = [this, cookie, days, started] {
      std::future<Response> saved = std::async(std::launch::async, [=, this] { return SaveThreshold(cookie, days); });
      // The wait has to be limited. While the password write holds the lock, the save cannot
      // finish until this hook returns, so waiting for its end here would block both for good.
      saved.wait_for(100ms);
      // The future is handed on rather than dropped, because the destructor of a future from
      // std::async waits for its task, which would be the same deadlock.
      started->set_value(std::move(saved));
    };
    // Deferred, so nothing runs until the test calls get(), which first waits for the hook to
    // start the save and then for its answer. Were the hook not to run, get() would wait forever;
    // the tests therefore assert the password write's status first.
    return std::async(std::launch::deferred, [started] { return started->get_future().get().get(); });
  }
  // Checks that neither write undid the other: the file holds the new threshold and the new
  // password's hash, and it equals the configuration the server is running with.
  void ExpectBothSaved(int days, const std::string& password, const std::string& round) {
    auto saved = config::Load(config_path_);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(saved->acme.renewal_threshold_days, days) << round;
    EXPECT_TRUE(auth::CheckPassword(saved->admin.password_hash, password)) << round;
    EXPECT_TRUE(*saved == server_->CurrentConfig()) << round << ": the file is not what runs";
  }

  core::FakeEnv env_;
  std::unique_ptr<HookedUsers> users_;
  // Initialized from `tmp_`, which exists by then because the base class is constructed first.
  const std::string config_path_ = tmp_.Join("kelpo.json");
  const std::string data_dir_ = tmp_.Join("data");
};

TEST_F(HardeningTest, EverySpellingOfAnAccountCountsAgainstItsRecord) {
  StartWith();
  for (const std::string spelling : {" keeper", "\tkeeper", "\u3000keeper", "KEEPER", "keeper\u3000\u00a0"}) {
    Response res = SignIn("10.0.0.5:4000", spelling, "wrong-pass1");
    EXPECT_EQ(res.status, 401) << spelling;
  }
  for (const std::string spelling : {"keeper", "\u3000Keeper "}) {
    Response blocked = SignIn("10.0.0.5:4001", spelling, "Admin-pass1");
    EXPECT_EQ(blocked.status, 429) << spelling;
    EXPECT_EQ(Body(blocked), (Json{{"error", "登录失败次数过多，请稍后再试"}}));
  }
  EXPECT_EQ(SignIn("10.0.0.5:4002", "ops", "Ops-pass12").status, 200);
  EXPECT_EQ(SignIn("10.0.0.6:4000", "keeper", "Admin-pass1").status, 200);
}

// Each guess names a different account, so no account collects more than one failure and the 429
// can come only from the count kept for the client.
TEST_F(HardeningTest, OneClientTryingManyAccountsRunsOutOfBudget) {
  StartWith();
  for (int i = 0; i < kLoginClientMaxFailures; ++i) {
    EXPECT_EQ(SignIn("10.0.0.5:4000", "guess" + std::to_string(i), "wrong-pass1").status, 401) << i;
    // At this point four failures have been counted. If a successful sign-in cleared them, the
    // client would still have budget left after the loop and the next sign-in would answer 200
    // instead of 429.
    if (i == 3) {
      EXPECT_EQ(SignIn("10.0.0.5:4000", "ops", "Ops-pass12").status, 200);  // resets nothing
    }
  }
  EXPECT_EQ(SignIn("10.0.0.5:4000", "ops", "Ops-pass12").status, 429);
  EXPECT_EQ(SignIn("10.0.0.6:4000", "ops", "Ops-pass12").status, 200);
  // Moving the fake clock ends the block without a real wait.
  env_.Advance(kLoginClientBlock);
  EXPECT_EQ(SignIn("10.0.0.5:4000", "ops", "Ops-pass12").status, 200);
}

TEST_F(HardeningTest, ProxyModeThrottlesTheClientTheLocalProxyNames) {
  StartWith([](config::Config& c) { c.server.https_mode = "proxy"; });
  auto via_proxy = [&](const std::string& client, const std::string& password) {
    return SignIn("127.0.0.1:6000", "keeper", password,
                  {{"X-Forwarded-For", "198.51.100.77, " + client}, {"X-Forwarded-Proto", "https"}});
  };
  for (int i = 0; i < kLoginMaxFailures; ++i) EXPECT_EQ(via_proxy("203.0.113.9", "wrong-pass1").status, 401);
  EXPECT_EQ(via_proxy("203.0.113.9", "Admin-pass1").status, 429);
  // Everyone else behind the same proxy still signs in, with a Secure cookie.
  Response other = via_proxy("203.0.113.10", "Admin-pass1");
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(HeaderValue(other.headers, "Set-Cookie").find("; Secure"), std::string::npos);
  // The request log has to name the forwarded client as well, not the proxy's 127.0.0.1.
  bool logged = false;
  for (const auto& e : logger_.Entries()) {
    for (const auto& a : e.attrs) logged |= e.msg == "HTTP 请求完成" && a.key == "client_ip" && a.value == "203.0.113.9";
  }
  EXPECT_TRUE(logged);

  // A client reaching the port directly cannot pick a fresh address per try.
  for (int i = 0; i < kLoginMaxFailures; ++i) {
    Response res = SignIn("10.0.0.8:7000", "keeper", "wrong-pass1", {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
    EXPECT_EQ(res.status, 401);
  }
  EXPECT_EQ(SignIn("10.0.0.8:7000", "keeper", "Admin-pass1", {{"X-Forwarded-For", "192.0.2.99"}}).status, 429);
}

// The same trick from the loopback address, with the HTTPS mode left at its default: even a local
// sender's header then counts for nothing, and the changing addresses share one count.
TEST_F(HardeningTest, WithoutProxyModeForwardedAddressesAreIgnored) {
  StartWith();
  for (int i = 0; i < kLoginMaxFailures; ++i) {
    SignIn("127.0.0.1:6000", "keeper", "wrong-pass1", {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
  }
  EXPECT_EQ(SignIn("127.0.0.1:6000", "keeper", "Admin-pass1", {{"X-Forwarded-For", "192.0.2.99"}}).status, 429);
}

// Holding a valid session does not exempt a caller from throttling: wrong current passwords use up
// the same allowance as failed sign-ins.
TEST_F(HardeningTest, CurrentPasswordGuessesAreThrottledLikeSignIns) {
  StartWith();
  const std::string cookie = Cookie("keeper", "Admin-pass1");
  for (int i = 0; i < kLoginMaxFailures; ++i) {
    Response res = ChangePassword(cookie, "wrong-pass1", "Fresh-pass9");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(Body(res), (Json{{"error", "当前密码错误"}}));
  }
  // The current password is correct this time, so the 429 shows that the block is decided
  // regardless of whether the password matches.
  Response blocked = ChangePassword(cookie, "Admin-pass1", "Fresh-pass9");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(Body(blocked), (Json{{"error", "当前密码错误次数过多，请稍后再试"}}));
  // One count for the account: signing in from the same client is blocked as well.
  EXPECT_EQ(SignIn("127.0.0.1:5001", "keeper", "Admin-pass1").status, 429);
  // A password change for the configured administrator writes a database copy of the account; its
  // absence shows that the refused change stopped before that write.
  EXPECT_EQ(users_->GetUserByID(ctx_, "primary-super-admin").ok(), false);  // nothing was written

  // Once the block has run out, the same session cookie changes the password, and the file on disk
  // receives the new hash.
  env_.Advance(kLoginBlock);
  Response changed = ChangePassword(cookie, "Admin-pass1", "Fresh-pass9");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto saved = config::Load(config_path_);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(auth::CheckPassword(saved->admin.password_hash, "Fresh-pass9"));

  // A database user's current password counts the same way.
  const std::string ops = Cookie("ops", "Ops-pass12");
  // The account "ops" begins with its own full allowance, although keeper's failures came from the
  // same address.
  for (int i = 0; i < kLoginMaxFailures; ++i) EXPECT_EQ(ChangePassword(ops, "wrong-pass1", "Fresh-pass9").status, 401);
  EXPECT_EQ(ChangePassword(ops, "Ops-pass12", "Fresh-pass9").status, 429);
}

TEST_F(HardeningTest, SetupRoutesOnlyForTheOperatorAtThisMachine) {
  StartWith([](config::Config& c) { c.setup_ready = false; });
  const struct {
    std::string name;
    Headers headers;
    bool local;
  } cases[] = {
      {"curl on this machine", {{"Host", "127.0.0.1:8080"}}, true},
      {"local browser", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {"desktop window (WebKitGTK)", {{"Referer", "kelpo://app/"}}, true},
      {"desktop window (localhost origin)", {{"Host", "localhost"}, {"Origin", "http://localhost"}}, true},
      {"Forwarded", {{"Host", "127.0.0.1:8080"}, {"Forwarded", "for=203.0.113.9;proto=https"}}, false},
      {"X-Forwarded-For", {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-For", "203.0.113.9"}}, false},
      {"X-Forwarded-Host", {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "kelpo.example.com"}}, false},
      {"X-Forwarded-Proto", {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Proto", "https"}}, false},
      {"X-Real-IP", {{"Host", "127.0.0.1:8080"}, {"X-Real-IP", "203.0.113.9"}}, false},
      {"foreign Host (DNS rebinding)", {{"Host", "rebind.example.com:8080"}}, false},
      {"foreign Origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://rebind.example.com:8080"}}, false},
  };
  // A local request is recognized by the route's own answer, which need not be a success: 503 and
  // 400 also prove that the check was passed.
  const struct {
    std::string method, target;
    int passed;  // the answer once past the check
  } routes[] = {{"GET", "/api/v1/setup/status", 200},
                {"GET", "/api/v1/setup/dns/providers", 200},
                {"POST", "/api/v1/setup/dns/test", 503},  // no DNS test service here
                {"POST", "/api/v1/setup", 400}};          // empty body
  for (const auto& c : cases) {
    for (const auto& r : routes) {
      Response res = Send("127.0.0.1:5000", r.method, r.target, "", c.headers);
      EXPECT_EQ(res.status, c.local ? r.passed : 403) << c.name << " " << r.target << ": " << res.body;
      if (!c.local) {
        EXPECT_EQ(Body(res), (Json{{"error", kLoopbackOnly}})) << c.name;
      }
    }
  }
  // The log names the header or host that caused the refusal, which the client is not told.
  EXPECT_TRUE(Logged("请求经过代理转发：X-Real-IP"));
  EXPECT_TRUE(Logged("请求主机名不是本机地址：rebind.example.com:8080"));
  // The local POST requests to the setup route had an empty body and were refused, so setup must
  // still be open.
  EXPECT_FALSE(server_->CurrentConfig().setup_ready);
}

// The window is open and both Host and Origin are local, so the one added proxy header decides the
// 403. Neither the form nor a cookie may be handed out with the refusal.
TEST_F(HardeningTest, ResetWindowOnlyForTheOperatorAtThisMachine) {
  StartWith();
  ASSERT_TRUE(admin::OpenResetWindow(data_dir_, "http://localhost:8080/reset", &env_, 15min).ok());
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Forwarded-For", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}}) {
    for (const std::string method : {"GET", "POST"}) {
      Headers headers{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}, {name, value}};
      Response res = Send("127.0.0.1:5000", method, "/reset", "csrf_token=x", headers);
      EXPECT_EQ(res.status, 403) << name << " " << method;
      EXPECT_NE(res.body.find("密码重置入口仅允许在本机访问"), std::string::npos) << name;
      EXPECT_EQ(res.body.find("reset_code"), std::string::npos) << name;  // no form
      EXPECT_EQ(HeaderValue(res.headers, "Set-Cookie"), "") << name;
    }
  }
  // Two refusals without a proxy header: a foreign Host from this machine, then a local Host from
  // another machine. Either condition is enough by itself.
  EXPECT_EQ(Send("127.0.0.1:5000", "GET", "/reset", "", {{"Host", "kelpo.example.com"}}).status, 403);
  EXPECT_EQ(Send("192.168.1.5:5000", "GET", "/reset", "", {{"Host", "localhost:8080"}}).status, 403);
  // Refusals of strangers are not the operator's failures: no audit, no throttling.
  auto audits = audit_->ListAuditLogs(ctx_, 100);
  ASSERT_TRUE(audits.ok());
  for (const auto& a : *audits) EXPECT_NE(a.action, "admin_password_reset");
  // After eight refusals the operator still gets the page at the first try.
  EXPECT_EQ(Send("127.0.0.1:5000", "GET", "/reset", "", {{"Host", "localhost:8080"}}).status, 200);
  EXPECT_EQ(Send("127.0.0.1:0", "GET", "/reset").status, 200);  // the desktop window
}

// Every round uses a new threshold, from 4 to 9, and a new password, so a value that was
// overwritten with an older one shows up in that round.
TEST_F(HardeningTest, PasswordChangeNeverUndoesASettingsSave) {
  StartWith();
  const std::string ops = Cookie("ops", "Ops-pass12");
  std::string password = "Admin-pass1";
  for (int round = 0; round < 6; ++round) {
    const std::string next = "Round-pass" + std::to_string(round);
    // Keeper signs in again with the current password each round, while the session of "ops" is
    // used throughout because its password does not change.
    const std::string keeper = Cookie("keeper", password);
    // Armed just before the password change that sets it off; the hook runs once, so each round
    // has to install a new one.
    std::future<Response> settings = SaveThresholdDuringPasswordWrite(ops, 4 + round);
    Response changed = ChangePassword(keeper, password, next);
    ASSERT_EQ(changed.status, 200) << changed.body;
    Response saved = settings.get();
    ASSERT_EQ(saved.status, 200) << saved.body;
    password = next;
    ExpectBothSaved(4 + round, password, "round " + std::to_string(round));
  }
}

// The same interleaving through the reset page, which writes the password by another route. A
// round opens a new window, loads the form for its token and posts the reset with the window's
// code.
TEST_F(HardeningTest, PasswordResetNeverUndoesASettingsSave) {
  StartWith();
  const std::string ops = Cookie("ops", "Ops-pass12");
  for (int round = 0; round < 3; ++round) {
    auto window = admin::OpenResetWindow(data_dir_, "http://localhost:8080/reset", &env_, 15min);
    ASSERT_TRUE(window.ok()) << window.status().message();
    Response page = Send("127.0.0.1:5000", "GET", "/reset", "", {{"Host", "localhost:8080"}});
    ASSERT_EQ(page.status, 200);
    const std::string cookie = HeaderValue(page.headers, "Set-Cookie");
    // Takes the 64 characters after the equals sign. The token goes back twice, as the form field
    // and as the cookie, the way a browser would send it.
    const std::string token = cookie.substr(cookie.find('=') + 1, 64);
    const std::string next = "Reset-pass" + std::to_string(round);
    std::future<Response> settings = SaveThresholdDuringPasswordWrite(ops, 4 + round);
    Response reset = Send("127.0.0.1:5000", "POST", "/reset",
                          "csrf_token=" + token + "&reset_code=" + window->code + "&new_password=" + next +
                              "&confirm_password=" + next,
                          {{"Host", "localhost:8080"},
                           {"Origin", "http://localhost:8080"},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"Cookie", std::string(kResetCSRFCookie) + "=" + token}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    // The result is an HTML page, so its text is checked along with the status.
    ASSERT_NE(reset.body.find("密码重置成功"), std::string::npos) << reset.body;
    Response saved = settings.get();
    ASSERT_EQ(saved.status, 200) << saved.body;
    ExpectBothSaved(4 + round, next, "round " + std::to_string(round));
    env_.Advance(1min);
  }
}

TEST_F(HardeningTest, StatusWarnsSignedInAdministratorsOfAnExposedProxyPort) {
  const char kWarning[] = "监听地址不是本机回环地址且未启用 TLS，绕过反向代理直接访问此端口的请求不受代理保护";
  StartWith([](config::Config& c) {
    c.server.https_mode = "proxy";
    c.server.host = "0.0.0.0";
  });
  EXPECT_EQ(Body(Do("GET", "/api/v1/status"))["warnings"], Json::array({kWarning}));
  // Call bypasses the fixture's cookie, so this request is anonymous.
  EXPECT_FALSE(Body(testing::Call(handler_, "GET", "/api/v1/status")).contains("warnings"));
  StartWith([](config::Config& c) {
    c.server.https_mode = "proxy";
    c.server.host = "127.0.0.1";
  });
  EXPECT_FALSE(Body(Do("GET", "/api/v1/status")).contains("warnings"));
}

}  // namespace
}  // namespace kelpo::httpapi
