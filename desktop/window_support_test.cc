// The window's GUI-free parts: the cookie jar of its own origin, the bridge
// to the real API (sign-in, origin rule, sign-out), the size and position
// kept between starts, and the script file of the tests.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "desktop/cookie_jar.h"
#include "desktop/window_bridge.h"
#include "desktop/window_script.h"
#include "desktop/window_state.h"

namespace kelpo::desktop {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Call;

// Each line becomes a separate Set-Cookie entry, the way a server sends several cookies in one
// response.
httpapi::Response WithCookies(std::initializer_list<const char*> lines) {
  httpapi::Response res;
  for (const char* line : lines) res.headers.emplace("Set-Cookie", line);
  return res;
}

// The stages share one jar and one fake clock, so each builds on the cookies and the time the
// earlier ones left; reordering them changes the expected headers.
TEST(CookieJar, KeepsSendsAndForgetsCookiesAsABrowserWould) {
  core::FakeEnv env;
  CookieJar jar(&env);
  // The last two lines lack a usable name=value pair; the exact headers expected below show that
  // they are dropped without harming the valid cookies beside them.
  httpapi::Response res = WithCookies({"kelpo_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=1800",
                                       "kelpo_reset_csrf=tok; Path=/reset; HttpOnly; SameSite=Strict; Max-Age=600",
                                       "no-equals-sign", "=nameless"});
  res.headers.emplace("Content-Type", "application/json");
  // Store changes the response it is given: it takes the Set-Cookie lines out and leaves the other
  // headers in place.
  jar.Store("/api/v1/auth/login", res);
  EXPECT_EQ(res.headers.count("Set-Cookie"), 0u) << "the page never sees the session token";
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);

  struct {
    const char* path;
    const char* header;
  } cases[] = {
      {"/api/v1/domains", "kelpo_session=abc"},
      {"/reset", "kelpo_reset_csrf=tok; kelpo_session=abc"},  // longer path first
      {"/reset/x", "kelpo_reset_csrf=tok; kelpo_session=abc"},
      {"/resetting", "kelpo_session=abc"},
  };
  // A cookie path matches whole segments: /reset covers /reset/x but not /resetting, although the
  // text begins the same way.
  for (const auto& c : cases) EXPECT_EQ(jar.HeaderFor(c.path), c.header) << c.path;

  // A newer value replaces the old; Max-Age 0 removes; time ends the rest.
  httpapi::Response renewed = WithCookies({"kelpo_session=def; Path=/; Max-Age=1800"});
  // The name and path equal those of the stored cookie, so the value is replaced rather than a
  // second kelpo_session being added.
  jar.Store("/api/v1/auth/session", renewed);
  EXPECT_EQ(jar.HeaderFor("/api"), "kelpo_session=def");
  httpapi::Response cleared = WithCookies({"kelpo_reset_csrf=; Path=/reset; Max-Age=0"});
  jar.Store("/reset", cleared);
  EXPECT_EQ(jar.HeaderFor("/reset"), "kelpo_session=def");
  // One second past the renewed cookie's Max-Age of 1800; the clock has not moved before this, so
  // the expiry comes from this step alone.
  env.Advance(1801s);
  EXPECT_EQ(jar.HeaderFor("/api"), "");

  // Without Max-Age a cookie lasts as long as the window; without Path it
  // belongs to the request path's directory.
  httpapi::Response session_only = WithCookies({"pref=1"});
  // The directory of /api/v1/auth/login is /api/v1/auth, so the cookie goes to
  // /api/v1/auth/session but not to /api/v1/domains.
  jar.Store("/api/v1/auth/login", session_only);
  env.Advance(24h * 30);
  EXPECT_EQ(jar.HeaderFor("/api/v1/auth/session"), "pref=1");
  EXPECT_EQ(jar.HeaderFor("/api/v1/domains"), "");
}

TEST(CookieJar, RefusesOversizedAndTooManyCookies) {
  core::FakeEnv env;
  CookieJar jar(&env);
  // The value alone fills kMaxCookieBytes, so the name pushes the cookie over the limit.
  const std::string big = "big=" + std::string(CookieJar::kMaxCookieBytes, 'x') + "; Path=/";
  httpapi::Response res;
  res.headers.emplace("Set-Cookie", big);
  // Five more than the jar may hold, each small and valid, so that only the count can be the
  // reason for leaving some out.
  for (size_t i = 0; i < CookieJar::kMaxCookies + 5; ++i) {
    res.headers.emplace("Set-Cookie", "c" + std::to_string(i) + "=v; Path=/");
  }
  jar.Store("/", res);
  const std::string header = jar.HeaderFor("/");
  EXPECT_EQ(header.find("big="), std::string::npos);
  // Each cookie in the header contributes exactly one equals sign, as the value v has none, so
  // counting the signs counts the cookies kept.
  EXPECT_EQ(std::count(header.begin(), header.end(), '='), static_cast<long>(CookieJar::kMaxCookies));
}

// The bridge in front of the real API: what the window's page sends through
// its own scheme behaves as a same-origin browser page.
class WindowBridgeTest : public httpapi::testing::EndpointTest {
 protected:
  // The bridge wraps handler_ once the fixture is started, and gets a new jar for each test, so no
  // sign-in carries over from one test to another.
  void SetUp() override {
    EndpointTest::SetUp();
    Start();
    window_ = WindowBridge(handler_, std::make_shared<CookieJar>(&env_));
  }
  // Sends what a page of the window would send. No Cookie header is set here, so a session can
  // last from one call to the next only through the bridge's jar. An empty origin leaves the
  // Origin header out altogether.
  httpapi::Response Page(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& origin = "kelpo://app") {
    httpapi::Headers headers{{"Content-Type", "application/json"}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    headers.emplace("Referer", "kelpo://app/dashboard");
    return Call(window_, method, target, std::move(headers), body);
  }
  // Declared before window_ and therefore destroyed after it, because the jar held by the bridge
  // keeps a pointer to this environment.
  core::FakeEnv env_;
  httpapi::Handler window_;
};

TEST_F(WindowBridgeTest, SignedInPageWorksAndForeignOriginsAreRefused) {
  // Shows that the jar starts without a session, so the 200 after the login is owed to the login.
  EXPECT_EQ(Page("GET", "/api/v1/auth/session").status, 401);
  httpapi::Response login =
      Page("POST", "/api/v1/auth/login", R"({"identifier":"keeper","password":"Admin-pass1","remember":true})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.headers.count("Set-Cookie"), 0u);

  httpapi::Response session = Page("GET", "/api/v1/auth/session");
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(Body(session)["account"], "keeper");
  EXPECT_EQ(Page("POST", "/api/v1/domains", R"({"name":"a.example.com","certificate_type":"single"})").status, 201);

  // Each entry defeats a different loose comparison: another scheme and host, a host that merely
  // starts with localhost, the literal null that browsers send for opaque origins, and a string
  // that has the window's own origin as a prefix.
  for (const char* foreign : {"https://evil.example", "http://localhost.evil.example", "null", "kelpo://appx"}) {
    httpapi::Response refused =
        Page("POST", "/api/v1/domains", R"({"name":"b.example.com","certificate_type":"single"})", foreign);
    // The page is signed in at this point, so the refusal comes from the origin and not from a
    // lacking session; the message is compared for the same reason.
    EXPECT_EQ(refused.status, 403) << foreign;
    EXPECT_EQ(Body(refused)["error"], "请求来源校验失败") << foreign;
  }
  // A Cookie header of the page's own making is never used.
  httpapi::Headers forged{{"Cookie", "kelpo_session=forged"}, {"Origin", "kelpo://app"}};
  // Calls the bridge directly, since Page cannot add a Cookie. Status 200 means the session in the
  // jar was sent in place of the forged one.
  EXPECT_EQ(Call(window_, "GET", "/api/v1/domains", forged).status, 200);

  // After sign-out the same jar must no longer open anything, neither the session itself nor the
  // data behind it.
  EXPECT_EQ(Page("POST", "/api/v1/auth/logout").status, 200);
  EXPECT_EQ(Page("GET", "/api/v1/auth/session").status, 401);
  EXPECT_EQ(Page("GET", "/api/v1/domains").status, 401);
}

TEST(WindowState, SavedAndLoaded) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("window-state.json");
  EXPECT_FALSE(LoadWindowState(path).has_value());
  // The negative x checks that a window on a monitor left of the origin survives the round trip.
  const WindowState s{{-20, 40, 1280, 800}, true};
  ASSERT_TRUE(SaveWindowState(path, s).ok());
  EXPECT_EQ(LoadWindowState(path), s);
  // Each text breaks one rule of the loader. The number 1e12 is parsed as floating point, so it
  // already fails the integer check, before the range check is reached.
  for (const char* bad : {"", "[]", "{broken", R"({"x":1,"y":2,"width":0,"height":700})",
                          R"({"x":1,"y":2,"width":"1200","height":700})", R"({"x":1,"y":2,"width":1200})",
                          R"({"x":1e12,"y":2,"width":1200,"height":700})",
                          R"({"x":1,"y":2,"width":1200,"height":700,"maximized":"yes"})"}) {
    testsupport::WriteAll(path, bad);
    EXPECT_FALSE(LoadWindowState(path).has_value()) << bad;
  }
}

TEST(WindowState, OpeningFrameFitsTheMonitorItIsOn) {
  // The second monitor begins where the first ends, at x 1920, and is smaller, so a frame may fit
  // one and not the other.
  const std::vector<WindowRect> monitors{{0, 0, 1920, 1040}, {1920, 0, 1280, 1000}};
  struct {
    std::optional<WindowState> saved;
    std::optional<WindowRect> frame;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {WindowState{{100, 50, 1440, 900}}, WindowRect{100, 50, 1440, 900}},
      {WindowState{{2000, 10, 1440, 900}}, WindowRect{1920, 10, 1280, 900}},  // shrunk to the second monitor
      {WindowState{{100, 50, 800, 500}}, WindowRect{100, 50, 1100, 720}},     // grown to the minimum
      {WindowState{{1500, 600, 1440, 900}}, WindowRect{480, 140, 1440, 900}},  // moved back onto the monitor
      {WindowState{{4000, 50, 1440, 900}}, std::nullopt},                      // monitor gone: centred
      {WindowState{{-300, 50, 1440, 900}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // For the frame at x 2000, the width shrinks from 1440 to 1280, the whole second monitor,
    // which leaves 1920 as the only possible x. The frame at x -300 gives none although much of it
    // would be visible, because the corner alone decides.
    EXPECT_EQ(OpeningFrame(c.saved, monitors, 1100, 720), c.frame)
        << (c.saved ? std::to_string(c.saved->frame.x) : std::string("none"));
  }
}

TEST(WindowScript, ReadsStepsAndRefusesMalformedFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("script.json");
  testsupport::WriteAll(path, R"({"report": "/tmp/r.json", "steps": [
      {"eval": "return 1", "save": "/tmp/one", "timeout_ms": 5000}, {"reload": true}, {"snapshot": "/tmp/s.png"}]})");
  auto script = LoadWindowScript(path);
  ASSERT_TRUE(script.ok()) << script.status().message();
  EXPECT_EQ(script->report, "/tmp/r.json");
  ASSERT_EQ(script->steps.size(), 3u);
  EXPECT_EQ(script->steps[0].kind, ScriptStep::Kind::kEval);
  EXPECT_EQ(script->steps[0].save, "/tmp/one");
  EXPECT_EQ(script->steps[0].timeout, 5000ms);
  EXPECT_EQ(script->steps[1].kind, ScriptStep::Kind::kReload);
  EXPECT_EQ(script->steps[2].text, "/tmp/s.png");

  // In turn: no steps, steps that are not a list, an unknown kind, a negative timeout, and a step
  // that is not an object.
  for (const char* bad : {"{}", R"({"steps": {}})", R"({"steps": [{"click": "x"}]})",
                          R"({"steps": [{"eval": "x", "timeout_ms": -1}]})", R"({"steps": [1]})"}) {
    testsupport::WriteAll(path, bad);
    auto refused = LoadWindowScript(path);
    ASSERT_FALSE(refused.ok()) << bad;
    // These files can be read, so the error must carry the prefix for bad content; the missing
    // file below fails earlier, while reading.
    EXPECT_TRUE(refused.status().message().starts_with("窗口脚本格式无效：")) << refused.status().message();
  }
  EXPECT_FALSE(LoadWindowScript(dir.Join("missing.json")).ok());

  const WindowScript check = SelfCheckScript("/tmp/out.txt", "");
  // An empty PNG path leaves the snapshot step out, so the probe stands alone.
  ASSERT_EQ(check.steps.size(), 1u);
  EXPECT_EQ(check.steps[0].save, "/tmp/out.txt");
  EXPECT_EQ(SelfCheckScript("/tmp/out.txt", "/tmp/shot.png").steps.back().kind, ScriptStep::Kind::kSnapshot);
}

}  // namespace
}  // namespace kelpo::desktop
