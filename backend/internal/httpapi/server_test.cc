/*
 * Sends requests through a Server's handler and checks status, headers, bodies and log entries,
 * then tests a few helpers directly. The fixture lays out a small frontend directory with
 * certificate files beside it, and each server test builds its own Server from a Config, a set of
 * secret store views and a readiness check. The store doubles return views that point back at
 * themselves, so they must outlive the servers using them. The last tests cover panic-style
 * recovery, message sanitizing, JSON binding and shutdown, and need no files.
 */
#include "backend/internal/httpapi/server.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/sanitize.h"
#include "backend/internal/httpapi/request_id.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/logging/memory_logger.h"

namespace kelpo::httpapi {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::RecordingLogger;

// Secret store double: reads succeed unless the reference is listed as broken.
class FakeSecrets : public secretstore::Getter, public secretstore::Putter, public secretstore::Deleter {
 public:
  core::Status Put(const core::Context&, const std::string&, const secretstore::Values&) override { return {}; }
  core::Status Delete(const core::Context&, const std::string&) override { return {}; }
  core::Result<secretstore::Values> Get(const core::Context&, const std::string& ref) override {
    // Only an exact match fails, so a caller that forgot to trim a padded reference would get a
    // successful read here and the broken-reference case would not fail as expected.
    if (ref == broken) return core::Status::Error("条目不存在");
    return secretstore::Values{{"token", "x"}};
  }
  // Fills all three views with this one object. The views are plain pointers to it, so a later
  // change to `broken` is seen by servers and cases that already hold them.
  secretstore::Views Views() { return {.getter = this, .putter = this, .deleter = this}; }
  std::string broken;
};

// A store that can write and delete but not read: its getter view stays null, which lets a test
// tell "no store at all" from "a store that cannot be read back".
class WriterOnly : public secretstore::Putter, public secretstore::Deleter {
 public:
  core::Status Put(const core::Context&, const std::string&, const secretstore::Values&) override { return {}; }
  core::Status Delete(const core::Context&, const std::string&) override { return {}; }
  secretstore::Views Views() { return {.putter = this, .deleter = this}; }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the path, which works because TearDown removes the tree after
    // each of them.
    base_ = fs::temp_directory_path() / ("kelpo-server-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "web" / "assets");
    std::ofstream(base_ / "web" / "index.html") << "<html>index</html>";
    std::ofstream(base_ / "web" / "assets" / "app.js") << "console.log(1)";
    // Lies beside the web directory, not in it. Its text "outside" is the marker the path-climbing
    // cases search for in every response.
    std::ofstream(base_ / "secret.txt") << "outside";
    std::ofstream(base_ / "tls.crt") << "cert";
    std::ofstream(base_ / "tls.key") << "key";
  }
  void TearDown() override { fs::remove_all(base_); }

  // The frontend directory and the logger are the same for every server; secrets and the readiness
  // check default to empty, which leaves the server without a store and without a database probe.
  std::unique_ptr<Server> Make(config::Config cfg, secretstore::Views secrets = {}, ReadinessCheck check = {}) {
    Dependencies deps;
    deps.config = std::move(cfg);
    deps.frontend_dir = (base_ / "web").string();
    deps.logger = &logger_;
    deps.secrets = secrets;
    deps.readiness = std::move(check);
    return std::make_unique<Server>(std::move(deps));
  }

  // A configuration that passes every readiness step when paired with a readable store and a
  // healthy database. Cases start from it and spoil one thing, so the reason they get can come
  // only from that edit.
  config::Config ReadyConfig() {
    config::Config cfg = config::Default(base_.string());
    cfg.setup_ready = true;
    cfg.dns.credential_ref = "secret://dns/installation";
    cfg.server.tls_cert = (base_ / "tls.crt").string();
    cfg.server.tls_key = (base_ / "tls.key").string();
    return cfg;
  }

  fs::path base_;
  RecordingLogger logger_;
};

TEST_F(ServerTest, RequestIDsAreEchoedOrMadeAndLogged) {
  auto server = Make(config::Default(base_.string()));
  Handler h = server->GetHandler();
  // Accepted IDs have 8 to 128 characters: 8 and 128 are echoed, 7 and 129 are replaced.
  // "abcd.efgh" has a legal length and fails only for its dot, as the accented one does for its
  // non-ASCII letter.
  struct {
    std::string sent;
    bool echoed;
  } cases[] = {{std::string(8, 'a'), true},  {std::string(128, 'Z'), true}, {"abc-DEF_123", true},
               {std::string(7, 'a'), false}, {std::string(129, 'a'), false}, {"abcd.efgh", false},
               {"abcdéfgh", false},         {"", false}};
  for (const auto& c : cases) {
    Headers headers;
    // The padding checks that the value is trimmed before it is measured and echoed. The empty
    // case sends no header at all, so it covers a request without an ID.
    if (!c.sent.empty()) headers.emplace(kRequestIDHeader, "  " + c.sent + " ");
    Response res = Call(h, "GET", "/healthz", headers);
    std::string id = HeaderValue(res.headers, kRequestIDHeader);
    if (c.echoed) {
      EXPECT_EQ(id, c.sent);
    } else {
      // A generated ID is "kelpo-" (6 characters) followed by 32 lowercase hex digits, 38 in
      // total; the search below starts at index 6 to skip the prefix.
      EXPECT_EQ(id.size(), 38u) << c.sent;
      EXPECT_EQ(id.rfind("kelpo-", 0), 0u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    }
  }
  auto entries = logger_.Entries();
  ASSERT_FALSE(entries.empty());
  // The newest entry belongs to the last request of the loop. Attributes are checked by position,
  // so reordering the access log's fields breaks this test even when their values stay right.
  const auto& last = entries.back();
  EXPECT_EQ(last.msg, "HTTP 请求完成");
  ASSERT_EQ(last.attrs.size(), 6u);
  EXPECT_EQ(last.attrs[0].key, "request_id");
  EXPECT_EQ(last.attrs[2].value, "/healthz");
  EXPECT_EQ(last.attrs[3].value, 200);
  EXPECT_EQ(last.attrs[4].key, "duration_ms");
  EXPECT_EQ(last.attrs[5].key, "client_ip");
  EXPECT_EQ(last.attrs[5].value, "127.0.0.1");
}

TEST_F(ServerTest, HealthStatusAndUnconfiguredEndpoints) {
  auto server = Make(config::Default(base_.string()));
  Handler h = server->GetHandler();
  Response health = Call(h, "GET", "/healthz");
  EXPECT_EQ(nlohmann::json::parse(health.body), (nlohmann::json{{"status", "ok"}, {"service", "kelpo"}}));

  Response status = Call(h, "GET", "/api/v1/status");
  auto body = nlohmann::json::parse(status.body);
  // Compares the whole object, so an extra field shown to a visitor who is not signed in would
  // fail here.
  EXPECT_EQ(body, (nlohmann::json{{"service", "kelpo"}, {"version", "0.1.0"}, {"config_version", 1},
                                  {"setup_ready", false}}));
  // Installed after the handler was taken: the handler has to consult the hook on each request,
  // not capture it when it is built.
  server->has_session = [](Request&) { return true; };
  auto signed_in = nlohmann::json::parse(Call(h, "GET", "/api/v1/status").body);
  EXPECT_EQ(signed_in["https_mode"], "direct");
  EXPECT_EQ(signed_in["database_driver"], "sqlite");
  EXPECT_TRUE(signed_in.contains("reset_url"));

  Response domains = Call(h, "GET", "/api/v1/domains");
  EXPECT_EQ(domains.status, 409);
  EXPECT_EQ(nlohmann::json::parse(domains.body)["error"], "请先完成初始化配置");
  // A known path with a wrong method answers the plain 404 text, not 405.
  EXPECT_EQ(Call(h, "DELETE", "/healthz").body, "404 page not found");
}

TEST_F(ServerTest, ReadinessReasonsInOrder) {
  FakeSecrets secrets;
  WriterOnly writer_only;
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    secretstore::Views secrets;
    bool db_ok;
    std::string reason;  // empty: ready
  };
  // Every case but the last spoils one condition of ReadyConfig. The padded SMTP reference also
  // proves trimming, since the double knows it only without spaces, and the directory given as TLS
  // key shows that an existing path is not enough.
  std::vector<Case> cases = {
      {"fresh", [](config::Config& c) { c.setup_ready = false; }, secrets.Views(), true, "setup_incomplete"},
      {"no dns ref", [](config::Config& c) { c.dns.credential_ref = "  "; }, secrets.Views(), true,
       "dns_credential_missing"},
      {"no store", [](config::Config&) {}, {}, true, "secret_store_unavailable"},
      {"write-only store", [](config::Config&) {}, writer_only.Views(), true, "secret_store_unavailable"},
      {"broken ref",
       [](config::Config& c) { c.notification.smtp_credential_ref = " secret://notification/smtp "; },
       secrets.Views(), true, "credential_unavailable"},
      {"no tls", [](config::Config& c) { c.server.tls_cert = ""; }, secrets.Views(), true, "tls_material_unavailable"},
      {"tls is dir", [this](config::Config& c) { c.server.tls_key = base_.string(); }, secrets.Views(), true,
       "tls_material_unavailable"},
      {"db down", [](config::Config&) {}, secrets.Views(), false, "database_unavailable"},
      {"ready", [](config::Config&) {}, secrets.Views(), true, ""},
  };
  // Set after the cases were built, yet effective, because their views point at this object. Cases
  // that leave the SMTP reference alone are not affected.
  secrets.broken = "secret://notification/smtp";
  for (const auto& c : cases) {
    config::Config cfg = ReadyConfig();
    c.edit(cfg);
    // `ok` is copied into the check, so the server does not depend on the loop variable.
    auto server = Make(cfg, c.secrets, [ok = c.db_ok](const core::Context&) {
      return ok ? core::Status() : core::Status::Error("ping failed");
    });
    Response res = Call(server->GetHandler(), "GET", "/readyz");
    auto body = nlohmann::json::parse(res.body);
    if (c.reason.empty()) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(body["status"], "ready");
    } else {
      EXPECT_EQ(res.status, 503) << c.name;
      // Exact equality also shows that the cause, such as "ping failed", does not reach the
      // client; only the reason code does.
      EXPECT_EQ(body, (nlohmann::json{{"status", "not_ready"}, {"service", "kelpo"}, {"reason", c.reason}}))
          << c.name;
    }
  }
}

TEST_F(ServerTest, FrontendFallback) {
  auto server = Make(config::Default(base_.string()));
  Handler h = server->GetHandler();
  struct {
    const char* method;
    const char* target;
    int status;
    const char* body_has;
    const char* cache;
  } cases[] = {
      {"GET", "/", 200, "index", "no-cache"},
      {"GET", "/settings/users", 200, "index", "no-cache"},
      {"GET", "/assets/app.js", 200, "console", "public, max-age=31536000, immutable"},
      {"HEAD", "/assets/app.js", 200, "", "public, max-age=31536000, immutable"},
      {"GET", "/assets/missing.js", 404, "404 page not found", ""},
      {"GET", "/api/v1/unknown", 404, "404 page not found", ""},
      {"GET", "/api", 404, "404 page not found", ""},
      {"GET", "/readyz", 503, "not_ready", ""},
      {"GET", "/reset/x", 404, "404 page not found", ""},
      {"POST", "/settings", 404, "404 page not found", ""},
      // Climbing is cleaned away first, so nothing outside the directory is reachable...
      {"GET", "/../secret.txt", 404, "404 page not found", ""},
      {"GET", "/assets/../../secret.txt", 404, "404 page not found", ""},
      // ...and a file reached through ".." is refused by the static-file responder.
      {"GET", "/assets/../assets/app.js", 400, "invalid URL path", "public, max-age=31536000, immutable"},
      {"GET", "/index.html", 301, "", "no-cache"},
  };
  for (const auto& c : cases) {
    Response res = Call(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // An empty `body_has` is found at position 0 of any body, so the HEAD and redirect cases check
    // no content here.
    EXPECT_NE(res.body.find(c.body_has), std::string::npos) << c.target << ": " << res.body;
    EXPECT_EQ(res.body.find("outside"), std::string::npos) << c.target;
    EXPECT_EQ(HeaderValue(res.headers, "Cache-Control"), c.cache) << c.target;
  }
  // The handler obtained before the swap is used again, which shows that a replaced configuration
  // reaches requests without building a new server.
  config::Config disabled = config::Default(base_.string());
  disabled.web.enabled = false;
  server->ReplaceConfig(disabled);
  EXPECT_EQ(Call(h, "GET", "/settings/users").status, 404);
}

TEST(Recovery, AnswersEmpty500KeepsRequestIDAndLogs) {
  logging::MemoryLogger log;
  Router r;
  // Recovery is registered first and so wraps the middleware that sets the request ID. The header
  // is already on the response when the exception passes through, and has to survive the reset of
  // status and body.
  r.Use(RecoveryMiddleware(&log));
  r.Use([](Request& q, Response& s, const Handler& next) {
    SetHeader(s.headers, kRequestIDHeader, "kelpo-test-id");
    next(q, s);
  });
  r.Handle("GET", "/boom", [](Request&, Response& s) {
    // Writes a body before throwing, so the test proves that a half-made 200 answer is discarded.
    WriteText(s, 200, "partial");
    throw std::runtime_error("boom");
  });
  Response res = Call([&](Request& q, Response& s) { r.Serve(q, s); }, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(HeaderValue(res.headers, kRequestIDHeader), "kelpo-test-id");
  EXPECT_TRUE(log.Has(logging::Level::kError, "HTTP 请求处理异常"));
}

TEST(CertificateTaskErrorMessage, MapsCancellationAndTimeout) {
  // The cancellation is wrapped in another message, so it must be recognized by its kind and not
  // by its text. Any other cause gets the general message, which keeps "secret leaked" out of the
  // answer.
  EXPECT_EQ(CertificateTaskErrorMessage(core::Status::Wrap("申请失败：", core::CanceledError())), "证书任务已取消");
  EXPECT_EQ(CertificateTaskErrorMessage(core::DeadlineExceededError()), "证书任务执行超时");
  EXPECT_EQ(CertificateTaskErrorMessage(core::Status::Error("dns: secret leaked")), "证书申请或部署失败");
}

TEST(SanitizeDeploymentReport, HidesFailureCausesOnACopy) {
  // One success and one failure summarize to failed = 1 and status "partial". Sanitizing must keep
  // both and the success message, and replace only the failed server's text.
  deployment::Report report = deployment::Summarize(
      {{"s1", "web-1", "success", "证书部署成功", "b1"}, {"s2", "web-2", "failed", "ssh: handshake failed: key mismatch", ""}});
  deployment::Report clean = SanitizeDeploymentReport(report);
  EXPECT_EQ(clean.results[0].message, "证书部署成功");
  EXPECT_EQ(clean.results[1].message, "证书部署失败");
  EXPECT_EQ(clean.failed, 1);
  EXPECT_EQ(clean.status, "partial");
  EXPECT_EQ(report.results[1].message, "ssh: handshake failed: key mismatch");  // caller's report untouched
  EXPECT_EQ(SanitizeDeploymentReport(deployment::Report{}), deployment::Report{});
}

TEST(BindJSON, RefusesMissingRequestAndSecondValue) {
  EXPECT_EQ(BindJSON(nullptr, 0).status().message(), "请求上下文或请求体为空");
  Request req;
  // Two complete objects back to back are refused, while trailing blanks and a newline after one
  // object are accepted below.
  req.body = "{\"a\":1}{\"b\":2}";
  EXPECT_EQ(BindJSON(&req, 16384).status().message(), "请求体包含多段 JSON 数据");
  req.body = "{\"a\":1} \n";
  EXPECT_TRUE(BindJSON(&req, 16384).ok());
}

}  // namespace
}  // namespace kelpo::httpapi

namespace kelpo::httpapi {
namespace {

// Counts its Stop calls and always succeeds, so a repeated stop shows up as a number above 1.
class CountingListener : public Stoppable {
 public:
  int stops = 0;
  core::Status Stop(const core::Context&) override {
    ++stops;
    return core::Status::OK();
  }
};

TEST(ServerShutdown, StopsTheListenerOnceAndForgetsIt) {
  Server server(Dependencies{});
  auto listener = std::make_unique<CountingListener>();
  // The server gets a bare pointer and the test keeps ownership. Shutdown must therefore drop the
  // pointer, or the second call would reach a destroyed object.
  server.AttachListener(listener.get());
  EXPECT_TRUE(server.Shutdown(core::Context::Background()).ok());
  EXPECT_EQ(listener->stops, 1);
  listener.reset();  // the listener's owner is gone before the second close
  EXPECT_TRUE(server.Shutdown(core::Context::Background()).ok());
}

}  // namespace
}  // namespace kelpo::httpapi
