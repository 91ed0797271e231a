// Sign-in, setup and password writes through the real program: every
// spelling of an account shares its throttle, the setup routes answer only
// the operator at this machine, behind a proxy on this machine each
// forwarded client has its own count, and a password change racing a
// settings save loses neither.
#include <filesystem>
#include <future>

#include "backend/internal/auth/bcrypt.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

// Each case spawns the program on its own base directory and judges it from outside: by status
// codes, error texts, the logs and the configuration file on disk. The configuration is written
// before the process starts, while sign-in failures build up in a running one, so each throttle
// case starts its own. Those cases share one pattern: five wrong passwords answer 401, then the
// right one answers 429, which only the throttle can explain.
constexpr char kLoopbackOnly[] = "首次初始化接口仅允许从本机访问";

// The daily log files and the process output, as one text.
std::string AllLogs(const std::string& base, const std::string& process_log) {
  std::string all = testsupport::ReadAll(process_log);
  const std::string dir = config::Default(base).paths.log;
  for (const std::string& entry : testsupport::ListTree(dir)) {
    // Joining each entry to `dir` again is needed because ListTree names are relative; entries
    // that are not regular files are skipped.
    if (std::filesystem::is_regular_file(dir + "/" + entry)) all += testsupport::ReadAll(dir + "/" + entry);
  }
  return all;
}

// Rewrites the seeded configuration file.
void Reconfigure(const std::string& base, const std::function<void(config::Config&)>& change) {
  const std::string path = config::Default(base).paths.config + "/kelpo.json";
  auto cfg = config::Load(path);
  // ASSERT_TRUE returns from this helper only: it keeps `*cfg` from being read after a failed
  // load, but the calling test is marked failed and still runs on.
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  change(*cfg);
  ASSERT_TRUE(cfg->Save(path).ok());
}

TEST_F(ServeAPITest, EverySpellingOfAnAccountIsThrottledTogether) {
  auto serve = StartSeeded();
  Client guesser(serve->port());
  for (const std::string spelling : {" keeper", "\tkeeper", "\u3000keeper", "KEEPER", "keeper\u3000"}) {
    EXPECT_EQ(guesser.Login(spelling, "Wrong-pass1").status, 401) << spelling;
  }
  for (const std::string spelling : {"keeper", "\u3000Keeper"}) {
    Reply blocked = guesser.Login(spelling, kAdminPassword);
    EXPECT_EQ(blocked.status, 429) << spelling;
    EXPECT_EQ(ErrorOf(blocked), "登录失败次数过多，请稍后再试");
  }
}

TEST_F(ServeAPITest, SetupAnswersOnlyTheOperatorAtThisMachine) {
  // Started without SeedBase, so the directory has no finished setup and the setup routes are
  // still open.
  auto serve = StartOn(base_.path());
  Client local(serve->port());
  const std::string host = "127.0.0.1:" + std::to_string(serve->port());
  // All these requests connect over loopback, so a refusal can come only from the headers of the
  // case.
  const struct {
    std::string name;
    httplib::Headers headers;
    bool local;
    std::string logged;  // why the log says it was refused
  } cases[] = {
      {"plain loopback", {}, true, ""},
      {"local page", {{"Origin", serve->origin()}}, true, ""},
      {"Forwarded", {{"Forwarded", "for=203.0.113.9"}}, false, "请求经过代理转发：Forwarded"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.9"}}, false, "请求经过代理转发：X-Forwarded-For"},
      {"X-Forwarded-Host", {{"X-Forwarded-Host", "kelpo.example.com"}}, false, "请求经过代理转发：X-Forwarded-Host"},
      {"X-Forwarded-Proto", {{"X-Forwarded-Proto", "https"}}, false, "请求经过代理转发：X-Forwarded-Proto"},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.9"}}, false, "请求经过代理转发：X-Real-IP"},
      {"foreign Host", {{"Host", "rebind.example.com:" + std::to_string(serve->port())}}, false,
       "请求主机名不是本机地址：rebind.example.com"},
      {"foreign Origin", {{"Origin", "http://rebind.example.com"}}, false,
       "请求来源页面不是本机页面：http://rebind.example.com"},
  };
  for (const auto& c : cases) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/setup/status"}, {"GET", "/api/v1/setup/dns/providers"}, {"POST", "/api/v1/setup"}}) {
      // The POST carries an empty object, which reaches the route without being a usable setup;
      // the GETs send no body.
      Reply r = local.Do(method, path, method == "POST" ? Json::object() : Json(nullptr), c.headers);
      if (c.local) {
        EXPECT_NE(r.status, 403) << c.name << " " << path << ": " << r.raw;
      } else {
        EXPECT_EQ(r.status, 403) << c.name << " " << path << ": " << r.raw;
        EXPECT_EQ(ErrorOf(r), kLoopbackOnly) << c.name << " " << path;
      }
    }
    if (!c.logged.empty()) {
      // The log keeps growing over the cases, but every expected text names its own header or
      // host, so an earlier case cannot satisfy a later one.
      EXPECT_NE(AllLogs(base_.path(), log_.Join("serve.log")).find(c.logged), std::string::npos) << c.name;
    }
  }
  // Still unconfigured: the empty setups posted by the local cases changed nothing.
  EXPECT_EQ(local.Do("GET", "/api/v1/setup/status").body.value("phase", ""), "configuration_required");
}

TEST_F(ServeAPITest, BehindAProxyOnThisMachineEachForwardedClientHasItsOwnCount) {
  SeedBase(base_.path(), "");
  Reconfigure(base_.path(), [](config::Config& c) { c.server.https_mode = "proxy"; });
  auto serve = StartOn(base_.path());
  auto via_proxy = [&](const std::string& client, const std::string& password) {
    Client c(serve->port());
    return c.Do("POST", "/api/v1/auth/login", {{"identifier", "keeper"}, {"password", password}},
                {{"X-Forwarded-For", "198.51.100.77, " + client}, {"X-Forwarded-Proto", "https"}});
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(via_proxy("203.0.113.9", "Wrong-pass1").status, 401);
  EXPECT_EQ(via_proxy("203.0.113.9", kAdminPassword).status, 429);
  Reply other = via_proxy("203.0.113.10", kAdminPassword);
  EXPECT_EQ(other.status, 200) << other.raw;
  // The cookie is marked Secure although the connection to the program itself is plain HTTP.
  EXPECT_NE(other.set_cookie.find("; Secure"), std::string::npos) << other.set_cookie;
  EXPECT_NE(AllLogs(base_.path(), log_.Join("serve.log")).find("\"client_ip\":\"203.0.113.9\""), std::string::npos);
}

TEST_F(ServeAPITest, WithoutProxyModeForwardedAddressesDoNotSpreadGuesses) {
  auto serve = StartSeeded();
  Client guesser(serve->port());
  for (int i = 0; i < 5; ++i) {
    Reply r = guesser.Do("POST", "/api/v1/auth/login", {{"identifier", "keeper"}, {"password", "Wrong-pass1"}},
                         {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
    EXPECT_EQ(r.status, 401);
  }
  Reply blocked = guesser.Do("POST", "/api/v1/auth/login", {{"identifier", "keeper"}, {"password", kAdminPassword}},
                             {{"X-Forwarded-For", "192.0.2.99"}});
  EXPECT_EQ(blocked.status, 429);
}

TEST_F(ServeAPITest, PasswordChangeRacingASettingsSaveLosesNeither) {
  auto serve = StartSeeded();
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  Reply created =
      root.Do("POST", "/api/v1/users", {{"username", "ops"}, {"password", "Ops-pass12"}, {"role", "admin"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  Client ops(serve->port());
  ASSERT_EQ(ops.Login("ops", "Ops-pass12").status, 200);

  const std::string config_file = config::Default(base_.path()).paths.config + "/kelpo.json";
  std::string password = kAdminPassword;
  // Days run 7, 8, 9 and the password changes every round, so from the second round on a lost
  // write shows up as the previous round's value.
  for (int round = 0; round < 3; ++round) {
    Client keeper(serve->port());
    ASSERT_EQ(keeper.Login("keeper", password).status, 200);
    const std::string next = "Round-pass" + std::to_string(round);
    const int days = 7 + round;
    // The save runs on its own thread and client while this thread changes the password, so the
    // two requests can overlap. get() below joins it before `password` is reassigned or an
    // assertion can leave the round.
    auto settings = std::async(std::launch::async, [&] {
      return ops.Do("PUT", "/api/v1/settings", {{"acme", {{"renewal_threshold_days", days}}}});
    });
    Reply changed = keeper.Do("POST", "/api/v1/auth/password",
                              {{"current_password", password}, {"new_password", next}, {"confirm_password", next}});
    Reply saved = settings.get();
    ASSERT_EQ(changed.status, 200) << changed.raw;
    ASSERT_EQ(saved.status, 200) << saved.raw;
    password = next;
    auto file = config::Load(config_file);
    ASSERT_TRUE(file.ok()) << file.status().message();
    EXPECT_EQ(file->acme.renewal_threshold_days, days) << round;
    // The hash is checked against the new password, since bcrypt salts make two hashes of one
    // password differ.
    EXPECT_TRUE(auth::CheckPassword(file->admin.password_hash, password)) << round;
  }
  // What runs is what the file says.
  Client after(serve->port());
  EXPECT_EQ(after.Login("keeper", password).status, 200);
  // 9 is 7 + 2, the value of the last round.
  EXPECT_EQ(after.Do("GET", "/api/v1/settings").body["acme"].value("renewal_threshold_days", 0), 9);
}

}  // namespace
}  // namespace kelpo::desktop::testing
