#include "backend/internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/testsupport/http_server.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpclient {
namespace {

using core::Context;
using core::ErrorKind;
using testsupport::HTTPTestServer;

// Holds a handler until the test releases it (or a second passes), so a
// request can be cancelled while the server is "working".
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(HTTPClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HTTPTestServer server([](httplib::Server& s) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Token", req.get_header_value("X-Token"));
      res.status = 201;
      res.set_content(req.body, "text/plain");
    };
    s.Get("/e", echo).Post("/e", echo).Put("/e", echo).Delete("/e", echo).Patch("/e", echo);
  });
  auto client = NewClient();
  const std::pair<std::string, std::string> cases[] = {
      {"GET", ""}, {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "x"}, {"DELETE", ""}, {"DELETE", "body"},
      {"PATCH", "p"}};
  for (const auto& [method, body] : cases) {
    Request req{.method = method, .url = server.url() + "/e", .headers = {{"X-Token", "t1"}}, .body = body};
    auto res = client->Do(Context::Background(), req);
    ASSERT_TRUE(res.ok()) << method << ": " << res.status().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->Header("x-method"), method);
    EXPECT_EQ(res->Header("x-agent"), DefaultUserAgent());
    EXPECT_EQ(res->Header("x-token"), "t1");
    EXPECT_EQ(res->body, body) << method;
  }
  EXPECT_TRUE(DefaultUserAgent().starts_with("Kelpo/"));
}

TEST(HTTPClientTest, ErrorStatusesAreResponsesAndRedirectsAreNotFollowedUnlessAsked) {
  HTTPTestServer server([](httplib::Server& s) {
    s.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    s.Get("/moved", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + req.get_header_value("X-Port") + "/fail");
    });
  });
  auto client = NewClient();
  auto failed = client->Do(Context::Background(), {.url = server.url() + "/fail"});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "busy");

  const Request moved{.url = server.url() + "/moved", .headers = {{"X-Port", std::to_string(server.port())}}};
  auto plain = client->Do(Context::Background(), moved);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  // Followed on request, but never to a plain-HTTP location.
  Request follow = moved;
  follow.follow_redirects = true;
  EXPECT_FALSE(client->Do(Context::Background(), follow).ok());
}

TEST(HTTPClientTest, RefusesBodiesOverTheCapInsteadOfCuttingThem) {
  HTTPTestServer server([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 8; ++i) sink.write(std::string(1024, 'y').data(), 1024);
        sink.done();
        return true;
      });
    });
  });
  auto client = NewClient();
  for (const std::string path : {"/big", "/chunked"}) {
    auto exact = client->Do(Context::Background(), {.url = server.url() + path, .max_response_bytes = 8192});
    ASSERT_TRUE(exact.ok()) << path;
    auto over = client->Do(Context::Background(), {.url = server.url() + path, .max_response_bytes = 1000});
    ASSERT_FALSE(over.ok()) << path;
    EXPECT_TRUE(over.status().Contains(BodyTooLarge())) << over.status().message();
    EXPECT_NE(over.status().message().find("上限 1000 字节"), std::string::npos) << over.status().message();
  }
}

TEST(HTTPClientTest, OnlyHttpsLeavesTheMachine) {
  auto client = NewClient();
  const std::pair<std::string, bool> cases[] = {
      {"http://example.com/x", false}, {"http://10.0.0.1/x", false}, {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},   {"not a url", false},         {"http://127.0.0.1:1/x", true},
      {"http://localhost:1/x", true},  {"http://[::1]:1/x", true},
  };
  for (const auto& [url, allowed] : cases) {
    auto res = client->Do(Context::Background(), {.url = url, .timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(res.ok()) << url;  // nothing listens on port 1
    EXPECT_EQ(res.status().Has(ErrorKind::kInvalidArgument), !allowed) << url << ": " << res.status().message();
  }
}

TEST(HTTPClientTest, ContextCancellationAndDeadlinesEndARequestInFlight) {
  auto gate = std::make_shared<Gate>();
  HTTPTestServer server([gate](httplib::Server& s) {
    s.Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
      gate->Enter();
      res.set_content("late", "text/plain");
    });
  });
  auto client = NewClient();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    gate->WaitEntered();
    cancel();
  });
  auto cancelled = client->Do(ctx, {.url = server.url() + "/slow"});
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.status().Has(ErrorKind::kCanceled)) << cancelled.status().message();

  auto [short_ctx, cancel2] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto expired = client->Do(short_ctx, {.url = server.url() + "/slow"});
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.status().Has(ErrorKind::kDeadlineExceeded)) << expired.status().message();
  cancel2();

  auto timed_out =
      client->Do(Context::Background(), {.url = server.url() + "/slow", .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.status().Has(ErrorKind::kDeadlineExceeded)) << timed_out.status().message();
  gate->Open();

  auto [done_ctx, cancel3] = Context::WithCancel(Context::Background());
  cancel3();
  EXPECT_TRUE(client->Do(done_ctx, {.url = server.url() + "/slow"}).status().Has(ErrorKind::kCanceled));
}

TEST(HTTPClientTest, ErrorTextsCarryNoCredentials) {
  const int port = testsupport::FreePort();  // nothing listens there
  auto client = NewClient();
  auto res = client->Do(Context::Background(),
                        {.method = "POST",
                         .url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) +
                                "/v1/zones?Signature=s3cr3t&AccessKeyId=AKID#frag",
                         .headers = {{"Authorization", "Bearer tok-123"}}});
  ASSERT_FALSE(res.ok());
  const std::string text = res.status().message();
  for (const char* secret : {"hunter2", "s3cr3t", "AKID", "tok-123", "user", "frag"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("POST http://127.0.0.1:" + std::to_string(port) + "/v1/zones"), std::string::npos) << text;
  EXPECT_TRUE(res.status().Has(ErrorKind::kUnavailable));
  EXPECT_EQ(RedactURL("https://[::1]:8443/a/b?x=1"), "https://[::1]:8443/a/b");
}

TEST(HTTPClientTest, VerifiesTLSAgainstTheConfiguredRoots) {
  testsupport::TempDir dir;
  const auto chain = certificate::testcerts::MakeChain({"localhost"});
  testsupport::WriteAll(dir.Join("cert.pem"), chain.FullChain());
  testsupport::WriteAll(dir.Join("key.pem"), chain.leaf.key_pem);
  testsupport::WriteAll(dir.Join("root.pem"), chain.root.cert_pem);
  HTTPTestServer server(dir.Join("cert.pem"), dir.Join("key.pem"), [](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  });
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/ok";

  auto trusted = NewClient({.ca_file = dir.Join("root.pem")})->Do(Context::Background(), {.url = url});
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  EXPECT_EQ(trusted->body, "tls");

  // The system store does not know this root; the name must match too.
  testsupport::WriteAll(dir.Join("other.pem"), certificate::testcerts::MakeChain({"x"}).root.cert_pem);
  EXPECT_FALSE(NewClient({.ca_file = dir.Join("other.pem")})->Do(Context::Background(), {.url = url}).ok());
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port()) + "/ok";
  EXPECT_FALSE(NewClient({.ca_file = dir.Join("root.pem")})->Do(Context::Background(), {.url = by_ip}).ok());
}

TEST(HTTPClientTest, OneClientServesManyThreads) {
  std::atomic<int> hits{0};
  HTTPTestServer server([&](httplib::Server& s) {
    s.Get("/n", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::to_string(++hits), "text/plain");
    });
  });
  auto client = NewClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += client->Do(Context::Background(), {.url = server.url() + "/n"}).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(hits.load(), 40);
}

}  // namespace
}  // namespace kelpo::httpclient
