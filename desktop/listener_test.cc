// The listener's request reader against raw loopback clients: head and
// field limits, the per-route body limits (declared and chunked), streamed
// uploads, timeouts, the per-address share, cancellation and shutdown.
#include "desktop/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/internal/testsupport/raw_client.h"
#include "desktop/body_limits.h"
#include "desktop/connection_quota.h"

namespace kelpo::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::DechunkedBody;
using testsupport::HeaderOf;
using testsupport::RawClient;
using testsupport::StatusOf;

// BodyRuleFor decides from method and path alone, so this table needs no listener. The refused
// shapes matter as much as the accepted ones: a looser path match would hand the large streamed
// limit to routes that never asked for it.
TEST(BodyRuleFor, EveryRouteGetsItsLimitBeforeTheBodyIsRead) {
  struct Case {
    const char* method;
    const char* path;
    int64_t limit;
    bool stream;
  };
  const Case cases[] = {
      {"POST", "/api/v1/domains/d-1/certificate/import", kUploadBodyLimit, true},
      {"POST", "/api/v1/ssh-keys", kSSHKeyBodyLimit, false},
      {"POST", "/reset", kResetBodyLimit, false},
      {"POST", "/api/v1/password-reset/resolve", kResetBodyLimit, false},
      {"POST", "/api/v1/servers", kDefaultBodyLimit, false},
      {"POST", "/api/v1/auth/login", kDefaultBodyLimit, false},
      {"PUT", "/api/v1/settings", kDefaultBodyLimit, false},
      // Only the exact route: another method, a missing or extra segment, or
      // a longer path gets the small default.
      {"PUT", "/api/v1/domains/d-1/certificate/import", kDefaultBodyLimit, false},
      {"POST", "/api/v1/domains//certificate/import", kDefaultBodyLimit, false},
      {"POST", "/api/v1/domains/a/b/certificate/import", kDefaultBodyLimit, false},
      {"POST", "/api/v1/domains/d-1/certificate/import/x", kDefaultBodyLimit, false},
      {"POST", "/api/v1/ssh-keys/x", kDefaultBodyLimit, false},
      {"GET", "/reset", kDefaultBodyLimit, false},
  };
  for (const Case& c : cases) {
    const BodyRule rule = BodyRuleFor(c.method, c.path);
    EXPECT_EQ(rule.limit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(rule.stream, c.stream) << c.method << " " << c.path;
    // Even the default rule carries a text, because the refusal is what the client reads in a 413
    // answer.
    EXPECT_FALSE(rule.refusal.empty());
  }
  EXPECT_EQ(BodyRuleFor("POST", "/api/v1/ssh-keys").refusal, "SSH 私钥请求内容过大");
}

// Admit hands out an owning handle, or null when refused, and a slot stays taken as long as its
// handle lives. That is why the handles are kept in variables here.
TEST(ConnectionQuota, CapsTheTotalAndEachAddressesShare) {
  ConnectionQuota quota(3, 2);
  auto a1 = quota.Admit("10.0.0.1");
  auto a2 = quota.Admit("10.0.0.1");
  EXPECT_NE(a1, nullptr);
  EXPECT_NE(a2, nullptr);
  EXPECT_EQ(quota.Admit("10.0.0.1"), nullptr);  // its share is taken
  auto b1 = quota.Admit("10.0.0.2");
  EXPECT_NE(b1, nullptr);
  EXPECT_EQ(quota.Admit("10.0.0.3"), nullptr);  // the total is taken
  a1.reset();
  // a2 and b1 are still held.
  EXPECT_EQ(quota.open(), 2u);
  EXPECT_NE(quota.Admit("10.0.0.3"), nullptr);  // a released slot is free again
}

// A listener on a free loopback port served by `handler` on its own thread.
class Served {
 public:
  // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow.
  // After a failed Bind listener_ stays null and no thread starts, so port() and listener() need a
  // successful one.
  explicit Served(httpapi::Handler handler, ListenerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which port() then reports, so tests can run side by
    // side.
    options.port = 0;
    auto bound = Listener::Bind(options, std::move(handler));
    EXPECT_TRUE(bound.ok()) << bound.status().message();
    if (!bound.ok()) return;
    listener_ = std::move(*bound);
    thread_ = std::thread([this] { (void)listener_->Run(); });
  }
  ~Served() {
    // Stop has to come before join, since Run returns only after it. A test may already have
    // stopped the listener; the second call returns at once.
    if (listener_) (void)listener_->Stop(core::Context::Background());
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_->port(); }
  Listener& listener() { return *listener_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// Answers the body's size (and where it came from) as text.
void Echo(httpapi::Request& req, httpapi::Response& res) {
  std::string body;
  const core::Status read = httpapi::ForEachBodyPiece(req, 65536, [&body](std::string_view piece) {
    body.append(piece);
    return core::Status();
  });
  // A failed read gives 400 here, so a 413 seen by a test comes from the listener and not from
  // this handler.
  if (!read.ok()) return httpapi::WriteText(res, 400, read.message());
  httpapi::WriteText(res, 200, std::string(req.body_source ? "streamed " : "whole ") + std::to_string(body.size()));
}

// Builds the head only. Callers send the body separately, or leave it out to see what the declared
// length alone brings about. Each line in extra must end with its own CRLF.
std::string Post(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One chunk in wire form: the size in hex, the data, and a CRLF after each, so 16384 bytes start
// with "4000". No caller sends the closing zero chunk, so these bodies never end by themselves.
std::string Chunk(size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'a') + "\r\n";
}

TEST(ListenerReader, HeadLimitsAndKeepAlive) {
  // Atomic because handlers run on the listener's workers. Declared before served, whose
  // destructor joins the serving thread while the counter still exists.
  std::atomic<int> handled{0};
  Served served([&](httpapi::Request& req, httpapi::Response& res) {
    ++handled;
    Echo(req, res);
  });
  {
    RawClient c(served.port());
    // Two requests on one connection, answered in order.
    ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string first = c.ReadResponse();
    EXPECT_EQ(StatusOf(first), 200) << first;
    EXPECT_EQ(HeaderOf(first, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(HeaderOf(first, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(HeaderOf(first, "Referrer-Policy"), "same-origin");
    EXPECT_EQ(HeaderOf(first, "Strict-Transport-Security"), "");  // plain HTTP
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  }
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  std::string fields_100, fields_101;
  for (int i = 0; i < 99; ++i) fields_100 += "X-F" + std::to_string(i) + ": v\r\n";  // plus Host
  fields_101 = fields_100 + "X-Extra: 1\r\nX-Extra2: 2\r\n";
  const Case cases[] = {
      {"100 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields_100 + "\r\n", 200},
      {"101 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields_101 + "\r\n", 431},
      {"head over 16 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, as a refused head ends the one it came on.
    RawClient client(served.port());
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    const std::string answer = client.ReadResponse();
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << "\n" << answer;
    if (c.status != 200) {
      EXPECT_TRUE(client.WaitClosed(5s)) << c.name;
    }
  }
  // The two pipelined requests and the 100-field one. The handler counts before it answers, so the
  // number is settled once the answers are read.
  EXPECT_EQ(handled.load(), 3);  // the refused heads never reached the handler
}

TEST(ListenerReader, BodiesOverTheirRoutesLimitAreRefusedWhileArriving) {
  std::atomic<int> handled{0};
  Served served([&](httpapi::Request& req, httpapi::Response& res) {
    ++handled;
    Echo(req, res);
  });
  {
    // Declared too large: refused from the head alone, nothing sent after it.
    RawClient c(served.port());
    // Declares 62914560 bytes against a limit of 65536 and sends none of them.
    ASSERT_TRUE(c.Send(Post("/api/v1/auth/login", 60 << 20)));
    const std::string answer = c.ReadResponse(5s);
    EXPECT_EQ(StatusOf(answer), 413) << answer;
    EXPECT_NE(answer.find("请求内容过大"), std::string::npos);
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    // Chunked: counted as the chunks come, refused soon after the limit.
    RawClient c(served.port());
    ASSERT_TRUE(c.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Counts body bytes without the chunk framing. Four chunks of 16384 just reach the 65536 limit
    // and the fifth passes it, but socket buffers accept more before the refusal is seen, hence
    // the loose 8 MiB bound. The loop stops on a readable answer or a failed send.
    size_t sent = 0;
    while (sent < (8u << 20) && !c.Readable(0ms) && c.Send(Chunk(16384))) sent += 16384;
    EXPECT_LT(sent, 8u << 20) << "never refused";
    const std::string answer = c.ReadResponse(5s);
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  {
    RawClient c(served.port());
    ASSERT_TRUE(c.Send(Post("/api/v1/ssh-keys", kSSHKeyBodyLimit + 1)));
    const std::string answer = c.ReadResponse(5s);
    EXPECT_EQ(StatusOf(answer), 413);
    // The general text checked for the login route is contained in this one, so only the full
    // wording shows that the route's own refusal was used.
    EXPECT_NE(answer.find("SSH 私钥请求内容过大"), std::string::npos);
  }
  EXPECT_EQ(handled.load(), 0);
  // Within the limits: whole for a small route, streamed for an upload.
  const struct {
    // The first two sizes are exactly the limit, which shows that it is inclusive; one byte more
    // was refused above.
    std::string path;
    size_t size;
    const char* answer;
  } ok[] = {
      {"/api/v1/auth/login", kDefaultBodyLimit, "whole 65536"},
      {"/api/v1/ssh-keys", kSSHKeyBodyLimit, "whole 2097152"},
      {"/api/v1/domains/d/certificate/import", 5u << 20, "streamed 5242880"},
  };
  for (const auto& c : ok) {
    RawClient client(served.port());
    ASSERT_TRUE(client.Send(Post(c.path, c.size, "Expect: 100-continue\r\n")));
    // The interim 100 is read as a response of its own. The body goes out only afterwards, and the
    // next read gets the final answer.
    EXPECT_EQ(StatusOf(client.ReadResponse()), 100) << c.path;
    ASSERT_TRUE(client.Send(std::string(c.size, 'k')));
    const std::string answer = client.ReadResponse();
    EXPECT_EQ(StatusOf(answer), 200) << c.path << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
  // A chunked upload past 20 MB is refused even though the handler reads it.
  RawClient upload(served.port());
  ASSERT_TRUE(upload.Send("POST /api/v1/domains/d/certificate/import HTTP/1.1\r\nHost: x\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"));
  // Upload chunks are 65536 bytes, and the cap is about twice the limit to leave room for buffered
  // data. Here the handler is already reading when the limit is passed, so the refusal has to
  // replace its answer.
  size_t sent = 0;
  while (sent < (40u << 20) && !upload.Readable(0ms) && upload.Send(Chunk(65536))) sent += 65536;
  const std::string refused = upload.ReadResponse(5s);
  EXPECT_EQ(StatusOf(refused), 413) << refused;
  EXPECT_LT(sent, 40u << 20);
}

TEST(ListenerReader, SlowHeadsAreDroppedAndOneAddressCannotTakeEverySlot) {
  ListenerOptions options;
  options.head_timeout = 300ms;
  options.max_connections_per_address = 3;
  Served served(Echo, options);
  // Each group of clients uses its own loopback address, so the slow connection takes nothing from
  // the share tested below.
  RawClient slow(served.port(), "127.0.0.2");
  // Stops in the middle of a field, so the head never completes and only head_timeout can end the
  // wait.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(5s));
  // Proves that the close came from the timeout and not at once. The bound is below 300ms because
  // the clock starts after connecting and sending.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(served.port(), "127.0.0.3"));
  RawClient over(served.port(), "127.0.0.3");
  EXPECT_TRUE(over.WaitClosed(5s));  // closed at once: this address's share is taken
  RawClient other(served.port(), "127.0.0.4");
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Three held connections are far below the default total of 4096, so only the per-address cap
  // refused the fourth.
  EXPECT_EQ(StatusOf(other.ReadResponse()), 200);
}

// A handler that waits for its context to end, reporting when it did.
struct Waiter {
  // A promise can be set only once, so one Waiter serves a single request. Promises cannot be
  // copied either, so the tests capture the Waiter by reference.
  std::promise<void> started;
  std::promise<std::string> ended;
  void operator()(httpapi::Request& req, httpapi::Response& res) {
    started.set_value();
    // Returns early with an error when the context ends; an OK after the full 30 seconds means
    // that nobody cancelled it.
    const core::Status s = req.ctx.WaitFor(30s);
    ended.set_value(s.ok() ? "still live" : "cancelled");
    httpapi::WriteText(res, 409, "cancelled");
  }
};

TEST(ListenerReader, AClientThatGoesAwayCancelsItsRequest) {
  Waiter waiter;
  auto ended = waiter.ended.get_future();
  auto started = waiter.started.get_future();
  Served served([&](httpapi::Request& req, httpapi::Response& res) { waiter(req, res); });
  {
    RawClient c(served.port());
    ASSERT_TRUE(c.Send("POST /api/v1/domains/x/issue HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    // The client may leave only once the handler is running; otherwise there might be no request
    // to cancel.
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  }  // closed here
  // Five seconds is well short of the handler's own 30, so a result in time can only come from
  // cancellation.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "cancelled");
}

// The handler ends only after Stop closed the acceptor, when the request's
// I/O context has nothing else to do: its answer must still be written.
TEST(ListenerReader, StopWaitsForAnAnswerThatComesAfterTheAcceptorClosed) {
  Waiter waiter;
  auto started = waiter.started.get_future();
  auto ended = waiter.ended.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  ListenerOptions options;
  options.io_threads = 1;  // the acceptor's context also carries the connection
  Served served(
      [&](httpapi::Request& req, httpapi::Response& res) {
        waiter(req, res);
        released.wait();
      },
      options);
  {
    RawClient c(served.port());
    ASSERT_TRUE(c.Send("POST /api/v1/domains/x/issue HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  }  // the client hangs up: the watcher cancels and has nothing left to watch
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
  auto stopped = std::async(std::launch::async, [&] { return served.listener().Stop(ctx); });
  for (int i = 0; i < 500 && RawClient(served.port()).ok(); ++i) std::this_thread::sleep_for(10ms);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  cancel();
}

TEST(ListenerReader, StopCancelsRunningRequestsAndTheyStillAnswer) {
  Waiter waiter;
  auto started = waiter.started.get_future();
  auto ended = waiter.ended.get_future();
  Served served([&](httpapi::Request& req, httpapi::Response& res) { waiter(req, res); });
  RawClient c(served.port());
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  // The deadline is longer than the 5s waits below, so Stop must finish because the request has
  // answered, not because its time ran out.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
  // Stop blocks until the running request has answered, so it gets its own thread while this one
  // reads that answer.
  auto stopped = std::async(std::launch::async, [&] { return served.listener().Stop(ctx); });
  const std::string answer = c.ReadResponse(5s);
  EXPECT_EQ(StatusOf(answer), 409) << answer;
  // HTTP/1.1 would keep the connection open by default; a stopping listener has to tell the client
  // that no further request will be served.
  EXPECT_EQ(HeaderOf(answer, "Connection"), "close");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_EQ(ended.get(), "cancelled");
  // Called only after Stop has returned, since ending the context earlier would cut short the wait
  // for running requests.
  cancel();
  RawClient late(served.port());
  // A refused connection, a failed send and an empty read all count as stopped; the test fails
  // only if an answer really arrives.
  EXPECT_FALSE(late.ok() && late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && !late.ReadResponse(1s).empty());
}

// Writes `pieces` pieces of 10,000 bytes, each starting with its number.
httpapi::BodyWriter Pieces(int pieces, std::atomic<int>* written = nullptr, core::Status* ended = nullptr) {
  return [=](const httpapi::BodySink& sink) {
    for (int i = 0; i < pieces; ++i) {
      std::string piece = std::to_string(i) + ":";
      piece.resize(10000, 'x');
      core::Status s = sink(piece);
      if (!s.ok()) {
        if (ended != nullptr) *ended = s;
        return s;
      }
      if (written != nullptr) ++*written;
    }
    return core::Status::OK();
  };
}

std::string PiecesText(int pieces) {
  std::string all;
  for (int i = 0; i < pieces; ++i) {
    std::string piece = std::to_string(i) + ":";
    piece.resize(10000, 'x');
    all += piece;
  }
  return all;
}

TEST(ListenerWriter, AWrittenBodyGoesOutInChunksOnAKeptConnection) {
  Served served([](httpapi::Request&, httpapi::Response& res) {
    httpapi::SetHeader(res.headers, "Content-Type", "application/json");
    res.body_writer = Pieces(300);
  });
  RawClient c(served.port());
  for (int round = 0; round < 2; ++round) {  // the connection stays usable after a streamed answer
    ASSERT_TRUE(c.Send("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = c.ReadResponse(10s);
    ASSERT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(HeaderOf(answer, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(HeaderOf(answer, "Content-Length"), "");
    EXPECT_EQ(HeaderOf(answer, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(DechunkedBody(answer), PiecesText(300)) << "round " << round;
  }
  // HTTP/1.0 knows no chunks: the body is gathered and sent with its length.
  RawClient old(served.port());
  ASSERT_TRUE(old.Send("GET /list HTTP/1.0\r\nHost: x\r\n\r\n"));
  const std::string answer = old.ReadResponse(10s);
  EXPECT_EQ(HeaderOf(answer, "Content-Length"), std::to_string(300 * 10000));
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), PiecesText(300));
}

TEST(ListenerWriter, AWriterThatFailsMidwayBreaksTheAnswerOff) {
  Served served([](httpapi::Request&, httpapi::Response& res) {
    res.body_writer = [](const httpapi::BodySink& sink) {
      if (core::Status s = sink("{\"items\":["); !s.ok()) return s;
      return core::Status::Error("database gone");
    };
  });
  RawClient c(served.port());
  ASSERT_TRUE(c.Send("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse(5s), "");  // no last chunk ever comes: never a short body that looks whole
  EXPECT_TRUE(c.WaitClosed(5s));
}

// A client that stops reading fills the socket buffers, and the worker waits
// for its next piece to be written: Stop must still end the request promptly.
TEST(ListenerWriter, AClientThatStopsReadingDoesNotHoldStop) {
  std::atomic<int> written{0};
  core::Status ended;
  std::promise<void> done;
  Served served([&](httpapi::Request&, httpapi::Response& res) {
    auto writer = Pieces(100000, &written, &ended);
    res.body_writer = [&, writer](const httpapi::BodySink& sink) {
      core::Status s = writer(sink);
      done.set_value();
      return s;
    };
  });
  RawClient c(served.port());
  ASSERT_TRUE(c.Send("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && written.load() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(written.load(), 10);
  std::this_thread::sleep_for(200ms);  // the buffers are full by now
  ASSERT_LT(written.load(), 100000);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(served.listener().Stop(ctx).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ended.ok());  // the sink refused the piece it was waiting to write
  cancel();
}

}  // namespace
}  // namespace kelpo::desktop
