/*
 * Runs mail delivery over HTTP against real local servers, with a fake environment supplying the
 * clock, the random bytes and the record of sleeps. The tests build settings, put a credential
 * into the fake store and call the delivery. They then compare the status text, the recorded
 * requests and the waits asked for. Two kinds of fault are kept apart: those inside an attempt are
 * retried and reported with a retry count, while those found earlier end the delivery with their
 * bare message. Session tests use a server that numbers its logins, so a stale cookie shows up as
 * a recorded problem.
 */
#include "backend/internal/notification/http_mail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/notification/http_session.h"
#include "backend/internal/notification/payload.h"
#include "backend/internal/notification/test_fakes.h"
#include "backend/internal/testsupport/http_server.h"

namespace kelpo::notification {
namespace {

using namespace std::chrono_literals;
using testing::FakeCredentials;

// The three secrets below are distinctive strings, so a plain substring search in an error message
// is enough to notice a leak.
constexpr char kToken[] = "tok-0123456789";
constexpr char kHMACKey[] = "hmac-key-9876";
constexpr char kPassword[] = "pa55-w0rd";
// FakeEnv's clock and its first 16 random bytes.
constexpr char kTimestamp[] = "1767225600";
constexpr char kRequestID[] = "000102030405060708090a0b0c0d0e0f";

// One request per connection: stopping a server then never waits for an
// idle keep-alive connection held by the client's pool.
class TestServer : public testsupport::HTTPTestServer {
 public:
  explicit TestServer(const Routes& routes)
      : HTTPTestServer([routes](httplib::Server& s) {
          // Set before the routes are added, so it holds for each server built through this class.
          s.set_keep_alive_max_count(1);
          routes(s);
        }) {}
};

struct Seen {
  std::string path, query, body;
  httplib::Headers headers;
};

// Requests seen by the test server, in order.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string query;
    // Rebuilt from the parsed parameters and not copied from the request line, so "?tenant=7"
    // becomes "tenant=7" and further pairs are joined with "&".
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    seen_.push_back({req.path, query, req.body, req.headers});
  }
  // Returns a copy made under the lock, because the handlers add entries from the server's threads
  // while the test reads.
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t Count() { return All().size(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Gives "" for a missing header as well as for an empty one, so an expectation of "" accepts both.
std::string Header(const Seen& s, const std::string& name) {
  const auto it = s.headers.find(name);
  return it == s.headers.end() ? "" : it->second;
}

// The text holds a line break, non-ASCII characters and "<b>&</b>", so that the payload has to
// escape something; the signature test looks for those escapes.
MailContent Mail() {
  return MailContent{.sender = "noreply@example.com",
                     .sender_name = "Kelpo",
                     .recipients = {"ops@example.com"},
                     .subject = "[Kelpo] 证书申请：a.example.com（成功）",
                     .text = "Kelpo 证书管理服务通知\n错误信息：<b>&</b>"};
}

class HTTPMailTest : public ::testing::Test {
 protected:
  // A baseline without authentication and without retries; each test changes only the fields it is
  // about. The credential reference is the key under which the tests store their credentials.
  config::NotificationConfig Settings(const std::string& endpoint) const {
    config::NotificationConfig s;
    s.http_enabled = true;
    s.endpoint = endpoint;
    s.http_path = "/api/email/send";
    s.http_login_path = "/api/login";
    s.http_auth_mode = "none";
    s.http_credential_ref = "secret://notification/http";
    s.http_headers = std::map<std::string, std::string>{};
    s.timeout_secs = 10;
    s.retry_count = 0;
    return s;
  }
  // Uses the fixture's environment, so sleeps add up over several deliveries in one test. A test
  // that needs a fresh record builds its own collaborators.
  core::Status Deliver(const config::NotificationConfig& s, const core::Context& ctx = core::Context::Background()) {
    const Collaborators deps{.credentials = &creds_, .http = http_.get(), .env = &env_};
    return DeliverHTTP(ctx, s, deps, Mail());
  }
  // No error text may carry a credential.
  static void ExpectNoSecrets(const core::Status& s) {
    for (const char* secret : {kToken, kHMACKey, kPassword}) {
      EXPECT_EQ(s.message().find(secret), std::string::npos) << s.message();
    }
  }

  core::FakeEnv env_;
  FakeCredentials creds_;
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  Recorder rec_;
};

TEST_F(HTTPMailTest, SendsThePayloadWithTheKelpoHeaders) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/base/api/email/send", [&](const httplib::Request& req, httplib::Response& res) {
      rec_.Add(req);
      res.set_content(R"({"errorNo":0})", "application/json");
    });
  });
  // The base path ends in a slash and the send path starts with one, yet the route expects a
  // single slash between them. The query of the endpoint must survive the joining.
  auto s = Settings(server.url() + "/base/?tenant=7");
  // The padded name must arrive trimmed as X-Tenant, and a configured User-Agent must replace the
  // client's own.
  s.http_headers = std::map<std::string, std::string>{{" X-Tenant ", "t-1"}, {"User-Agent", "Kelpo-Test"}};
  ASSERT_TRUE(Deliver(s).ok());

  const auto seen = rec_.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "tenant=7");
  EXPECT_EQ(seen[0].body, *EncodeMailPayload(Mail()));
  EXPECT_EQ(Header(seen[0], "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(seen[0], "Accept"), "application/json");
  EXPECT_EQ(Header(seen[0], "X-Kelpo-Request-Id"), kRequestID);
  EXPECT_EQ(Header(seen[0], "X-Kelpo-Timestamp"), kTimestamp);
  EXPECT_EQ(Header(seen[0], "X-Tenant"), "t-1");
  EXPECT_EQ(Header(seen[0], "User-Agent"), "Kelpo-Test");
  // The helper returns "" for an absent header, which is what mode none should lead to.
  EXPECT_EQ(Header(seen[0], "Authorization"), "");
  EXPECT_EQ(creds_.reads(), 0);  // mode none needs no credential
}

TEST_F(HTTPMailTest, BearerAndHMACAuthentication) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response& res) {
      rec_.Add(req);
      const std::string ts = req.get_header_value("X-Kelpo-Timestamp");
      const std::string id = req.get_header_value("X-Kelpo-Request-Id");
      // The server signs what it received: timestamp, request id and raw body joined with dots, as
      // in "1767225600.0001...0e0f.{...}". A signature made over other values than those sent in
      // the headers gives 401.
      const std::string want_sig = "sha256=" + core::Hex(core::HmacSha256(kHMACKey, ts + "." + id + "." + req.body));
      // Either scheme is accepted here, so one route serves all the cases; a wrong choice of key
      // or token matches neither and fails the delivery.
      const bool ok = req.get_header_value("Authorization") == std::string("Bearer ") + kToken ||
                      req.get_header_value("X-Kelpo-Signature") == want_sig;
      res.status = ok ? 200 : 401;
    });
  });
  // The credentials exercise trimming and the order of lookup. A blank "token" gives way to
  // "access_token". For HMAC, "key" is taken before "token" when "secret" and "hmac_secret" are
  // blank, and "token" alone still works as the last choice.
  struct Case {
    std::string mode;
    secretstore::Values credential;
  } cases[] = {
      {"bearer", {{"token", std::string(" ") + kToken + " "}}},
      {"bearer", {{"token", "  "}, {"access_token", kToken}}},
      {"hmac_sha256", {{"secret", kHMACKey}}},
      {"hmac_sha256", {{"secret", ""}, {"hmac_secret", " "}, {"key", kHMACKey}, {"token", "other"}}},
      {"hmac_sha256", {{"token", std::string(kHMACKey) + "\t"}}},
  };
  for (const auto& c : cases) {
    creds_.Put("secret://notification/http", c.credential);
    auto s = Settings(server.url());
    s.http_auth_mode = c.mode;
    const core::Status st = Deliver(s);
    EXPECT_TRUE(st.ok()) << c.mode << ": " << st.message();
  }
  // The signature covers the exact escaped body bytes.
  const auto seen = rec_.All();
  // Five cases without retries make five requests, so index 2 is the first HMAC case. The
  // assertion must stop the test before the indexing below if requests are lost.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[2].body.find("\\u003cb\\u003e\\u0026"), std::string::npos) << seen[2].body;
  EXPECT_EQ(Header(seen[2], "Authorization"), "");
}

// Missing credential fields, an unknown mode and refused headers are found anew in each attempt,
// so they use up the retries although no request leaves the client.
TEST_F(HTTPMailTest, FaultsInsideAnAttemptAreRetriedAndNeverShowSecrets) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response&) { rec_.Add(req); });
  });
  // Security header names are matched without regard to case and after trimming: " Authorization "
  // is reported as "Authorization". A name that is invalid in itself, such as two blanks or one
  // with a line break, is reported unchanged.
  struct Case {
    std::string mode;
    secretstore::Values credential;
    std::map<std::string, std::string> headers;
    std::string want;
  } cases[] = {
      {"bearer", {{"password", kPassword}}, {}, "HTTP Bearer 凭据中缺少 Token"},
      {"hmac_sha256", {{"access_token", kToken}}, {}, "HTTP HMAC 凭据中缺少签名密钥"},
      {"basic", {{"token", kToken}}, {}, "HTTP 通知认证方式无效：basic"},
      {"none", {}, {{" Authorization ", kToken}}, "HTTP 自定义请求头不允许覆盖安全头：Authorization"},
      {"none", {}, {{"x-kelpo-signature", "x"}}, "HTTP 自定义请求头不允许覆盖安全头：x-kelpo-signature"},
      {"none", {}, {{"COOKIE", "a=b"}}, "HTTP 自定义请求头不允许覆盖安全头：COOKIE"},
      {"none", {}, {{"X-Note", "a\nb"}}, "HTTP 自定义请求头无效：X-Note"},
      {"none", {}, {{"X-Note", "a\rb"}}, "HTTP 自定义请求头无效：X-Note"},
      {"none", {}, {{"  ", "v"}}, "HTTP 自定义请求头无效：  "},
      {"none", {}, {{"Authorization: Bearer x\r\nX", "v"}}, "HTTP 自定义请求头无效：Authorization: Bearer x\r\nX"},
  };
  for (const auto& c : cases) {
    creds_.Put("secret://notification/http", c.credential);
    auto s = Settings(server.url());
    s.http_auth_mode = c.mode;
    s.http_headers = c.headers;
    s.retry_count = 2;
    s.retry_intervals_secs = {1, 2};
    // The environment is shared by the whole loop, so only the difference belongs to the current
    // case.
    const size_t sleeps_before = env_.Sleeps().size();
    const core::Status st = Deliver(s);
    // The prefix carries the configured retry count, 2 here, followed by the error of the attempt.
    EXPECT_EQ(st.message(), "发送邮件通知失败，已重试 2 次：" + c.want);
    EXPECT_EQ(env_.Sleeps().size() - sleeps_before, 2u) << c.want;
    ExpectNoSecrets(st);
  }
  // The route would have recorded a request, so zero shows that the faults were caught before
  // sending.
  EXPECT_EQ(rec_.Count(), 0u);
}

// Settings and credential lookups are checked once, ahead of the attempts. Their messages
// therefore lack the retry prefix, and the record of sleeps stays empty in spite of three
// configured retries.
TEST_F(HTTPMailTest, FaultsBeforeTheAttemptsEndTheDeliveryAtOnce) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response&) { rec_.Add(req); });
  });
  creds_.Put("secret://notification/http", {{"token", kToken}});
  struct Case {
    std::string name;
    // Edits otherwise valid settings, so each case has just one fault.
    std::function<void(config::NotificationConfig&)> change;
    std::string want;
  } cases[] = {
      {"endpoint", [](auto& s) { s.endpoint = "ftp://mail.example.com"; }, "第三方邮箱 API 地址格式无效"},
      {"path", [](auto& s) { s.http_path = "api/email/send"; }, "HTTP 通知请求路径必须以 / 开头"},
      {"no ref",
       [](auto& s) {
         s.http_auth_mode = "bearer";
         s.http_credential_ref = "  ";
       },
       "HTTP 通知凭据引用不能为空"},
      {"unknown ref",
       [](auto& s) {
         s.http_auth_mode = "bearer";
         s.http_credential_ref = "secret://notification/none";
       },
       "读取 HTTP 通知凭据失败：敏感凭据不存在"},
  };
  for (const auto& c : cases) {
    auto s = Settings(server.url());
    s.retry_count = 3;
    s.retry_intervals_secs = {30, 120, 600};
    // Applied last, so that a case could also override the retry settings above.
    c.change(s);
    EXPECT_EQ(Deliver(s).message(), c.want) << c.name;
  }
  // Without a credential reader.
  auto s = Settings(server.url());
  s.http_auth_mode = "bearer";
  // The credentials member is left at its default; mode bearer needs it, whereas mode none would
  // not.
  const Collaborators no_reader{.http = http_.get(), .env = &env_};
  EXPECT_EQ(DeliverHTTP(core::Context::Background(), s, no_reader, Mail()).message(), "HTTP 通知凭据存储未配置");
  // Without random bytes for the request identifier.
  env_.FailRandom(true);
  EXPECT_EQ(Deliver(Settings(server.url())).message(), "生成通知请求 ID 失败");
  env_.FailRandom(false);

  EXPECT_EQ(rec_.Count(), 0u);
  EXPECT_TRUE(env_.Sleeps().empty());
}

// Intervals are used by position, and a retry without an interval of its own follows at once. With
// 3 retries and {5} there is one sleep of 5s and then two immediate retries; an interval of 0
// causes no sleep call, so {0, 7} with one retry records nothing.
TEST_F(HTTPMailTest, RetrySchedule) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response& res) {
      rec_.Add(req);
      res.status = 500;
    });
  });
  struct Case {
    int64_t retries;
    std::vector<int64_t> intervals;
    std::vector<core::Duration> want_sleeps;
  } cases[] = {
      {3, {30, 120, 600}, {30s, 120s, 600s}},
      {2, {}, {}},
      {3, {5}, {5s}},
      {1, {0, 7}, {}},
      {0, {30}, {}},
  };
  for (const auto& c : cases) {
    // A new environment per case, so its sleeps can be compared as a whole list.
    core::FakeEnv env;
    const Collaborators deps{.credentials = &creds_, .http = http_.get(), .env = &env};
    auto s = Settings(server.url());
    s.retry_count = c.retries;
    s.retry_intervals_secs = c.intervals;
    const size_t before = rec_.Count();
    const core::Status st = DeliverHTTP(core::Context::Background(), s, deps, Mail());
    EXPECT_EQ(st.message(), "发送邮件通知失败，已重试 " + std::to_string(c.retries) + " 次：邮件服务返回 HTTP 500");
    // The first attempt is not a retry, hence the plus one: 3 retries mean 4 requests.
    EXPECT_EQ(rec_.Count() - before, static_cast<size_t>(c.retries + 1));
    EXPECT_EQ(env.Sleeps(), c.want_sleeps);
  }
  // Every attempt of one delivery carries the same request identifier.
  const auto seen = rec_.All();
  // Entries 0 and 3 are the first and the last of the four requests made by the first case.
  EXPECT_EQ(Header(seen[0], "X-Kelpo-Request-Id"), Header(seen[3], "X-Kelpo-Request-Id"));
}

TEST_F(HTTPMailTest, CancelledWaitEndsTheDelivery) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response& res) {
      rec_.Add(req);
      // Cancels while the first request is being answered, so the delivery meets the cancelled
      // context no later than the wait before its first retry. The status must say cancelled and
      // not report the 503.
      cancel();
      res.status = 503;
    });
  });
  auto s = Settings(server.url());
  s.retry_count = 3;
  s.retry_intervals_secs = {30, 120, 600};
  const core::Status st = Deliver(s, ctx);
  EXPECT_TRUE(st.Has(core::ErrorKind::kCanceled)) << st.message();
  EXPECT_EQ(rec_.Count(), 1u);
}

TEST_F(HTTPMailTest, AnswersStatusesAndBusinessCodes) {
  // A 2xx answer counts as delivered unless its body is an object with a non-zero integer errorNo;
  // plain text, an array or the string "500" do not count as an error. A bad HTTP status wins over
  // a body with errorNo 0, and 401 and 403 get the text for an expired session. A body of exactly
  // the limit passes, one byte more fails, and the size is reported even ahead of a 500.
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: delivered
  } cases[] = {
      {200, "", ""},
      {204, "", ""},
      {200, "queued", ""},
      {200, R"({"errorNo":0,"errorMsg":""})", ""},
      {200, R"({"errorNo":"500"})", ""},
      {200, R"([1,2])", ""},
      {200, R"({"errorNo":500,"errorMsg":"quota"})", "邮件服务业务失败，错误码 500"},
      {200, R"({"errorNo":403})", "邮件服务登录会话已失效，业务错误码 403"},
      {401, "", "邮件服务登录会话已失效，HTTP 状态码 401"},
      {403, R"({"errorNo":0})", "邮件服务登录会话已失效，HTTP 状态码 403"},
      {404, "", "邮件服务返回 HTTP 404"},
      {302, "", "邮件服务返回 HTTP 302"},
      {200, std::string(kMaxMailAPIResponse, 'x'), ""},
      {200, std::string(kMaxMailAPIResponse + 1, 'x'), "邮件服务响应超过允许大小"},
      {500, std::string(kMaxMailAPIResponse + 1, 'x'), "邮件服务响应超过允许大小"},
      {200, std::string(4 * kMaxMailAPIResponse, 'x'), "邮件服务响应超过允许大小"},
  };
  for (const auto& c : cases) {
    // One server per case, since the handler reads the status and body of the current case by
    // reference.
    TestServer server([&](httplib::Server& s) {
      s.Post("/api/email/send", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        if (!c.body.empty()) res.set_content(c.body, "application/json");
      });
    });
    const core::Status st = Deliver(Settings(server.url()));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.status << " " << c.body.substr(0, 40) << ": " << st.message();
    } else {
      // Without retries the prefix still appears, with a count of 0. The body is cut to 40
      // characters because some cases are as long as the response limit.
      EXPECT_EQ(st.message(), "发送邮件通知失败，已重试 0 次：" + c.want) << c.status << " " << c.body.substr(0, 40);
    }
  }
  // A far larger answer is not read into memory at all; it fails too.
  TestServer big([&](httplib::Server& s) {
    s.Post("/api/email/send", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 * kMaxMailAPIResponse, 'x'), "text/plain");
    });
  });
  EXPECT_FALSE(Deliver(Settings(big.url())).ok());
}

// The mail API side of session authentication: a login that sets a session
// cookie and a CSRF cookie, and a send call that wants both back.
class SessionServer {
 public:
  // login_statuses[i]: HTTP status of login i+1 (200 when the list is shorter);
  // expire_first: how the first send refuses the session ("http" or "business").
  SessionServer(std::vector<int> login_statuses, std::string expire_first)
      : login_statuses_(std::move(login_statuses)),
        expire_first_(std::move(expire_first)),
        server_([this](httplib::Server& s) {
          s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
          s.Post("/api/email/send", [this](const httplib::Request& req, httplib::Response& res) { Send(req, res); });
        }) {}

  std::string url() const { return server_.url(); }
  // The counters are atomic because the handlers raise them on server threads while the test
  // thread reads them.
  int logins() const { return logins_; }
  int sends() const { return sends_; }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }

 private:
  // Handlers collect mismatches here as text, and the test thread asserts later that the list is
  // empty.
  void Problem(std::string p) {
    std::lock_guard<std::mutex> lock(mu_);
    problems_.push_back(std::move(p));
  }
  void Login(const httplib::Request& req, httplib::Response& res) {
    // Counts from 1 and goes into both cookies, so login 2 hands out "sid=s2" and "c2" and a send
    // with older cookies can be told apart.
    const int n = ++logins_;
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Parsing does not throw; an unreadable body yields a discarded value, which compares unequal
    // and is recorded too. The account must arrive as "ops", trimmed from the stored " ops ".
    if (body != nlohmann::json{{"account", "ops"}, {"password", kPassword}}) Problem("login body " + req.body);
    if (req.get_header_value("Origin") != url()) Problem("login origin");
    if (req.get_header_value("Referer") != url() + "/") Problem("login referer");
    if (req.has_header("X-Kelpo-Request-Id")) Problem("login carries a request id");
    const size_t i = static_cast<size_t>(n - 1);
    res.status = i < login_statuses_.size() ? login_statuses_[i] : 200;
    // A refused login sets no cookies, so the client has nothing new to send with.
    if (res.status != 200) return;
    res.set_header("Set-Cookie", "sid=s" + std::to_string(n) + "; Path=/; HttpOnly");
    res.set_header("Set-Cookie", std::string(kCSRFCookie) + "=c" + std::to_string(n) + "; Path=/");
    res.set_content(R"({"errorNo":0})", "application/json");
  }
  void Send(const httplib::Request& req, httplib::Response& res) {
    const int n = ++sends_;
    // The newest login is the only session accepted. Refused logins count as well, so after the
    // sequence 200, 500, 200 the cookies must carry the number 3.
    const std::string current = std::to_string(logins_.load());
    // The cookies must come back in the order in which they were set, joined by "; ".
    if (req.get_header_value("Cookie") != "sid=s" + current + "; " + kCSRFCookie + "=c" + current) {
      Problem("send cookie " + req.get_header_value("Cookie"));
    }
    if (req.get_header_value("X-CSRF-Token") != "c" + current) Problem("send csrf");
    if (req.get_header_value("Origin") != url() || req.get_header_value("Referer") != url() + "/") {
      Problem("send origin");
    }
    // Only the first send is refused, either by the HTTP status or by errorNo 403 in a successful
    // answer. Later sends fall through and get the default success.
    if (n == 1 && expire_first_ == "http") {
      res.status = 401;
    } else if (n == 1 && expire_first_ == "business") {
      res.set_content(R"({"errorNo":403,"errorMsg":"session expired"})", "application/json");
    }
  }

  std::vector<int> login_statuses_;
  std::string expire_first_;
  std::atomic<int> logins_{0}, sends_{0};
  std::mutex mu_;
  std::vector<std::string> problems_;
  // Declared last, so it is built after the members its handlers use and destroyed before them.
  // Moving it up would let a handler reach members that do not exist yet or any more.
  TestServer server_;
};

TEST_F(HTTPMailTest, SessionLogsInAgainAfterTheSessionExpired) {
  creds_.Put("secret://notification/http", {{"username", " ops "}, {"password", kPassword}});
  // With one retry the course is login 1, send 1 refused, login 2, send 2, so two of each. With
  // logins {200, 500} the second attempt stops at login 2, and the third makes login 3 and send 2.
  struct Case {
    std::vector<int> login_statuses;
    std::string expire;
    int retries;
    int want_logins, want_sends;
  } cases[] = {
      {{}, "http", 1, 2, 2},
      {{}, "business", 1, 2, 2},
      // The second login fails: that attempt fails with the login error and
      // the next one logs in once more.
      {{200, 500}, "http", 2, 3, 2},
  };
  for (const auto& c : cases) {
    SessionServer server(c.login_statuses, c.expire);
    auto s = Settings(server.url());
    s.http_auth_mode = "session";
    s.retry_count = c.retries;
    s.retry_intervals_secs = {30, 120};
    const core::Status st = Deliver(s);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(server.logins(), c.want_logins);
    EXPECT_EQ(server.sends(), c.want_sends);
    // Checked after the delivery, this covers the cookies, CSRF token, origin and login body of
    // all requests in the case.
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
  }
}

// A failure of the first login ends the delivery at once with the bare login message, although
// three retries are configured.
TEST_F(HTTPMailTest, SessionLoginFailures) {
  // The first two cases fail on the credential alone: one has no password, the other a blank
  // account. The last one logs in properly but gets no cookie, which also counts as a failed
  // login.
  struct Case {
    secretstore::Values credential;
    int status;
    std::string body;
    bool cookies;
    std::string want;
  } cases[] = {
      {{{"account", "ops"}}, 200, "", true, "HTTP 通知会话凭据必须包含账号和密码"},
      {{{"account", " "}, {"password", kPassword}}, 200, "", true, "HTTP 通知会话凭据必须包含账号和密码"},
      {{{"identifier", "ops"}, {"password", kPassword}}, 500, "", true, "HTTP 通知登录接口返回 HTTP 500"},
      {{{"identifier", "ops"}, {"password", kPassword}}, 200, R"({"errorNo":7,"errorMsg":" 账号已锁定 "})", true,
       "HTTP 通知登录失败，错误码 7：账号已锁定"},
      {{{"identifier", "ops"}, {"password", kPassword}}, 200, R"({"errorNo":8})", true, "HTTP 通知登录失败，错误码 8"},
      {{{"identifier", "ops"}, {"password", kPassword}}, 200, R"({"errorNo":0})", false,
       "HTTP 通知登录成功但未返回会话 Cookie"},
  };
  for (const auto& c : cases) {
    int sends = 0;
    TestServer server([&](httplib::Server& s) {
      s.Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        if (c.cookies) res.set_header("Set-Cookie", "sid=abc");
        if (!c.body.empty()) res.set_content(c.body, "application/json");
      });
      // The route exists so that a mail sent after a failed login would be counted.
      s.Post("/api/email/send", [&](const httplib::Request&, httplib::Response&) { ++sends; });
    });
    creds_.Put("secret://notification/http", c.credential);
    auto s = Settings(server.url());
    s.http_auth_mode = "session";
    s.retry_count = 3;
    s.retry_intervals_secs = {30, 120, 600};
    const core::Status st = Deliver(s);
    EXPECT_EQ(st.message(), c.want);
    ExpectNoSecrets(st);
    EXPECT_EQ(sends, 0);
  }
  // Only the first login ends the delivery: no waits were needed.
  EXPECT_TRUE(env_.Sleeps().empty());
}

// The part of the answer that is kept consists of blanks only, so it does not parse as JSON and
// the login is judged by its cookie alone.
TEST_F(HTTPMailTest, LoginAnswerIsCutNotRefused) {
  TestServer server([&](httplib::Server& s) {
    s.Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=abc");
      // A business error beyond the first 64 KiB is never seen.
      res.set_content(std::string(kMaxMailAPIResponse, ' ') + R"({"errorNo":9})", "application/json");
    });
    s.Post("/api/email/send", [&](const httplib::Request& req, httplib::Response&) { rec_.Add(req); });
  });
  creds_.Put("secret://notification/http", {{"account", "ops"}, {"password", kPassword}});
  auto s = Settings(server.url());
  s.http_auth_mode = "session";
  const core::Status st = Deliver(s);
  EXPECT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(rec_.Count(), 1u);
  EXPECT_EQ(Header(rec_.All()[0], "Cookie"), "sid=abc");
  // The login set no cookie with the CSRF name, so there is no token to send back.
  EXPECT_EQ(Header(rec_.All()[0], "X-CSRF-Token"), "");
}

}  // namespace
}  // namespace kelpo::notification
