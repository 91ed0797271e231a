/*
 * Exercises path resolution, request filtering, embedded asset serving, address parsing and the
 * worker pool; no Listener is started. The handler tests put a stub core at the end of a chain and
 * have it echo what reached it, so the answer shows which layer handled the request. The pool
 * tests run real threads and read their results once Shutdown has drained the queue, or after
 * waiting for the workers to go idle.
 */
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/internal/httpapi/test_util.h"
#include "desktop/entry_paths.h"
#include "desktop/listener.h"
#include "desktop/request_routing.h"
#include "desktop/worker_pool.h"

namespace kelpo::desktop {
namespace {

using httpapi::testing::Call;

EnvLookup FakeEnv(std::map<std::string, std::string> vars) { return core::MapEnv(std::move(vars)); }

TEST(EntryPaths, BaseDirAndConfigPath) {
  // The padding is trimmed and repeated or trailing slashes collapse, so " /data//kelpo/ " gives
  // "/data/kelpo", ahead of HOME.
  EXPECT_EQ(ResolveBaseDir(FakeEnv({{"KELPO_DESKTOP_BASE_DIR", " /data//kelpo/ "}, {"HOME", "/home/u"}}), "/opt/k/kelpo"),
            "/data/kelpo");
  // A value of spaces counts as unset, so the lookup falls through to HOME.
  EXPECT_EQ(ResolveBaseDir(FakeEnv({{"KELPO_DESKTOP_BASE_DIR", "  "}, {"HOME", "/home/u"}}), "/opt/k/kelpo"),
            "/home/u/.config");
  // XDG_CONFIG_HOME is taken as it stands; only the HOME fallback gets "/.config" appended.
  EXPECT_EQ(ResolveBaseDir(FakeEnv({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}), ""), "/xdg");
  EXPECT_EQ(ResolveBaseDir(FakeEnv({}), "/opt/k/kelpo"), "/opt/k");
  EXPECT_EQ(ResolveBaseDir(FakeEnv({}), ""), ".");

  EXPECT_EQ(ResolveConfigPath(FakeEnv({{"KELPO_CONFIG_PATH", "   "}}), "/b"), "/b/Kelpo/config/kelpo.json");
  EXPECT_EQ(ResolveConfigPath(FakeEnv({{"KELPO_CONFIG_PATH", " /etc/k.json "}}), "/b"), "/etc/k.json");
}

TEST(DesktopHandler, FiltersGetsOfNonCorePaths) {
  httpapi::Handler core = [](httpapi::Request& req, httpapi::Response& res) {
    // Status 299 marks an answer as the core's own, distinct from the filter's 404.
    httpapi::WriteText(res, 299, "core " + req.method + " " + req.body);
  };
  httpapi::Handler h = DesktopHandler(core);
  // Prefixes match whole segments and are case-sensitive: "/reset/x" passes, "/resetting" and
  // "/API/v1/status" do not. Only GET is filtered, so DELETE "/readyz" reaches the core while GET
  // "/readyz" gets 404.
  struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/status", 299}, {"GET", "/api", 299},        {"GET", "/healthz", 299},
      {"GET", "/reset", 299},         {"GET", "/reset/x?y=1", 299}, {"HEAD", "/api/v1/status", 299},
      {"GET", "/readyz", 404},        {"GET", "/apix", 404},        {"GET", "/resetting", 404},
      {"GET", "/favicon.ico", 404},   {"GET", "/API/v1/status", 404}, {"POST", "/anything", 299},
      {"DELETE", "/readyz", 299},     {"OPTIONS", "/x", 299},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(h, c.method, c.target).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(Call(h, "POST", "/api/v1/auth/login", {}, "{\"a\":1}").body, "core POST {\"a\":1}");
  EXPECT_EQ(Call(h, "GET", "/readyz").body, "404 page not found");
}

TEST(AssetServer, EmbeddedFilesInterfaceRoutesThenTheNextHandler) {
  AssetSet assets;
  assets.Add("/index.html", "<html>app</html>");
  assets.Add("/assets/app.js", "js");
  httpapi::Handler core = [](httpapi::Request& req, httpapi::Response& res) {
    httpapi::WriteText(res, 200, "core " + req.path);
  };
  // The window's chain and the listener's: the same interface in front.
  httpapi::Handler window = AssetServer(assets, DesktopHandler(core));
  // Without DesktopHandler in this chain, a GET that matches no asset or interface route reaches
  // the core instead of ending in 404.
  httpapi::Handler listener = AssetServer(assets, core);
  for (const httpapi::Handler& h : {window, listener}) {
    EXPECT_EQ(Call(h, "GET", "/").body, "<html>app</html>");
    httpapi::Response js = Call(h, "GET", "/assets/app.js");
    EXPECT_EQ(js.body, "js");
    EXPECT_EQ(httpapi::HeaderValue(js.headers, "Content-Type"), "text/javascript; charset=utf-8");
    // A reload or deep link on an interface screen shows the interface again.
    for (const char* path : {"/login", "/dashboard", "/settings/users"}) {
      httpapi::Response page = Call(h, "GET", path);
      EXPECT_EQ(page.body, "<html>app</html>") << path;
      EXPECT_EQ(httpapi::HeaderValue(page.headers, "Cache-Control"), "no-cache") << path;
    }
    EXPECT_EQ(Call(h, "GET", "/api/v1/status").body, "core /api/v1/status");
    EXPECT_EQ(Call(h, "GET", "/reset").body, "core /reset");
    // A matching path is not enough: POST skips both the assets and the interface routes.
    EXPECT_EQ(Call(h, "POST", "/assets/app.js").body, "core /assets/app.js");
    EXPECT_EQ(Call(h, "POST", "/dashboard").body, "core /dashboard");
    httpapi::Response head = Call(h, "HEAD", "/assets/app.js");
    EXPECT_TRUE(head.body.empty());
    // HEAD reports the size of the file, 2 bytes for "js", although no body is sent.
    EXPECT_EQ(httpapi::HeaderValue(head.headers, "Content-Length"), "2");
  }
  // Backend paths and missing files never become the interface.
  EXPECT_EQ(Call(window, "GET", "/readyz").body, "404 page not found");
  EXPECT_EQ(Call(window, "GET", "/favicon.ico").body, "404 page not found");
  EXPECT_EQ(Call(listener, "GET", "/readyz").body, "core /readyz");
  // A core route with a trailing slash reaches the router (and its redirect), not the interface.
  for (const char* path : {"/healthz/", "/readyz/", "/reset/", "/api/"}) {
    EXPECT_EQ(Call(listener, "GET", path).body, std::string("core ") + path) << path;
  }
  EXPECT_EQ(Call(listener, "GET", "/api/v1/x").body, "core /api/v1/x");
  EXPECT_EQ(Call(listener, "GET", "/missing.js").body, "core /missing.js");
}

TEST(Listener, SplitHostPort) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(SplitHostPort("127.0.0.1:8080", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  // The brackets of an IPv6 host are stripped, and port 0 is accepted.
  EXPECT_TRUE(SplitHostPort("[::1]:0", &host, &port));
  EXPECT_EQ(host, "::1");
  // The outputs are written only after both parts parse, so a refused text leaves host and port
  // unchanged.
  EXPECT_FALSE(SplitHostPort("localhost", &host, &port));
  EXPECT_FALSE(SplitHostPort("h:99999", &host, &port));
  EXPECT_FALSE(SplitHostPort("h:8a", &host, &port));
}

TEST(WorkerPool, RunsJobsOnABoundedSetOfThreadsAndDrainsOnShutdown) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  WorkerPool pool({.max_threads = 3});
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      const int now = ++running;
      // Raises peak to now without a lock. A failed exchange reloads p, so the loop ends once now
      // is stored or another thread has recorded at least as much: with now 3 and p 1, losing to a
      // thread that stored 2 retries against 2.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Holding each job briefly makes jobs overlap, so the limit of 3 is really put under
      // pressure.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    }));
  }
  pool.Shutdown();  // every queued job has run when this returns
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(threads.size(), 3u);
  // After Shutdown a job is refused and never run, so done stays at 30 below.
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  pool.Shutdown();  // idempotent
  EXPECT_EQ(done.load(), 30);
}

TEST(WorkerPool, StartsWorkersOnlyWhenAllAreBusyAndNeverPastTheLimit) {
  WorkerPool pool({.max_threads = 4, .idle_spin = std::chrono::microseconds(50)});
  std::atomic<int> done{0};
  // One job at a time: the single worker is reused.
  for (int i = 0; i < 5; ++i) {
    // The job raises done before its worker is idle again, so waiting on done alone could let the
    // next Submit find the worker busy and start a second one, breaking the count of 1 below.
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    // Until the job ran and its worker waits again.
    while (done.load() <= i || pool.idle() != pool.threads()) std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.threads(), 1u);
  // Blocked jobs force new workers up to the limit; the rest wait their turn.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Four jobs occupy the reused worker and three new ones; the other six stay queued.
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  // Read straight after the loop, so this relies on Submit having counted a new worker by the time
  // it returns.
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard lock(mu);
    // Set under mu so that no job can miss the wake-up between testing release and starting to
    // wait. It must come before Shutdown, which would otherwise wait forever for the blocked jobs.
    release = true;
  }
  cv.notify_all();
  pool.Shutdown();  // queued jobs still run
  // Five single jobs plus ten blocked ones; those still queued find release already true and do
  // not wait.
  EXPECT_EQ(done.load(), 15);
}

}  // namespace
}  // namespace kelpo::desktop
