/*
 * Exercises the router through testing::Call, which passes a method and target to a handler and
 * returns the response. The fixture registers echo routes whose bodies reveal which route matched
 * and with which parameters, so one string comparison covers both. The last test builds its own
 * router to record the order in which global middleware and the fallback run.
 */
#include "backend/internal/httpapi/router.h"

#include <gtest/gtest.h>

#include "backend/internal/httpapi/test_util.h"

namespace kelpo::httpapi {
namespace {

using testing::Call;

Handler Echo(std::string name) {
  return [name](Request& req, Response& res) {
    std::string text = name;
    // Each parameter is appended as " name=value", so the restore route called with d1 and v2
    // answers "restore id=d1 version=v2".
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    WriteText(res, 200, text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/api/v1/domains", Echo("list"));
    router_.Handle("GET", "/api/v1/domains/:id/servers", Echo("servers"));
    router_.Handle("POST", "/api/v1/domains/:id/certificate/versions/:version/restore", Echo("restore"));
    router_.Handle("GET", "/api/v1/users/:id", Echo("user"));
    // Comes after "/users/:id", so the "me" case passes only if a static segment beats a parameter
    // that was registered earlier.
    router_.Handle("GET", "/api/v1/users/me", Echo("me"));
    router_.Handle("POST", "/api/v1/setup", Echo("setup"));
    // The middleware reads the id before the handler runs, so the "deny" case needs parameters to
    // be filled in before route middleware. Returning without calling next keeps the echo out of
    // the 403 body.
    RouteGroup g = router_.Group("/api/v1/guarded", {[](Request& q, Response& s, const Handler& next) {
                                   if (q.Param("id") == "deny") return WriteText(s, 403, "denied");
                                   next(q, s);
                                 }});
    g.Handle("GET", "/:id", Echo("guarded"));
    handler_ = [this](Request& q, Response& s) { router_.Serve(q, s); };
  }
  Router router_;
  Handler handler_;
};

// The fixture sets no fallback, so the 404 rows expect the router's own text.
TEST_F(RouterTest, MatchesExactPathsAndParameters) {
  struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/domains", 200, "list"},
      {"GET", "/api/v1/domains/abc/servers", 200, "servers id=abc"},
      {"POST", "/api/v1/domains/d1/certificate/versions/v2/restore", 200, "restore id=d1 version=v2"},
      {"GET", "/api/v1/users/me", 200, "me"},           // static segment wins
      {"GET", "/api/v1/users/u%201", 200, "user id=u 1"},  // decoded path
      {"GET", "/api/v1/guarded/ok", 200, "guarded id=ok"},
      {"GET", "/api/v1/guarded/deny", 403, "denied"},
      {"DELETE", "/api/v1/domains", 404, "404 page not found"},  // no 405
      {"GET", "/api/v1/unknown", 404, "404 page not found"},
      {"GET", "/api/v1/domains/x/servers/extra", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    Response res = Call(handler_, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectsTrailingSlash) {
  // The slash goes but the query stays. POST expects 307 because that status makes the client
  // repeat the method and body, which 301 does not guarantee.
  Response get = Call(handler_, "GET", "/api/v1/domains/?page=2");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(HeaderValue(get.headers, "Location"), "/api/v1/domains?page=2");
  Response post = Call(handler_, "POST", "/api/v1/setup/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(HeaderValue(post.headers, "Location"), "/api/v1/setup");
  // Only a route of the same method counts.
  EXPECT_EQ(Call(handler_, "PUT", "/api/v1/setup/").status, 404);
}

TEST(Router, FallbackAndGlobalMiddlewareOrder) {
  Router r;
  std::string order;
  r.Use([&](Request& q, Response& s, const Handler& next) {
    order += "a";
    next(q, s);
    order += "A";
  });
  r.Use([&](Request& q, Response& s, const Handler& next) {
    order += "b";
    next(q, s);
  });
  r.NoRoute([&](Request&, Response& s) {
    order += "f";
    WriteText(s, 404, "fallback");
  });
  Response res = Call([&](Request& q, Response& s) { r.Serve(q, s); }, "GET", "/nothing");
  EXPECT_EQ(res.body, "fallback");
  // The two middlewares enter in registration order, the fallback runs inside both, and "A" is the
  // first one resuming after next returns.
  EXPECT_EQ(order, "abfA");
}

}  // namespace
}  // namespace kelpo::httpapi
