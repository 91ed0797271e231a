#include "desktop/listener.h"

#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "desktop/body_limits.h"
#include "desktop/body_pipe.h"
#include "desktop/connection_quota.h"
#include "desktop/request_head.h"
#include "desktop/tls_context.h"
#include "desktop/worker_pool.h"

namespace kelpo::desktop {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// Requests arrive back to back under load; see WorkerPoolOptions::idle_spin.
constexpr auto kWorkerIdleSpin = std::chrono::microseconds(50);
constexpr auto kDisconnectPoll = std::chrono::milliseconds(200);
// After a refusal the rest of the body is read and dropped for a moment, so
// the client is not reset before it has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How often a worker waiting for a streamed piece to be written looks at its
// request's context (Stop cancels it, so a stopping listener is never held).
constexpr auto kStreamPoll = std::chrono::milliseconds(50);
// Beyond this many I/O threads the handlers, not the reading and writing, set the pace.
constexpr int kMaxAutoIOThreads = 6;

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Counts a request from dispatch until its answer is written or its
// connection is gone.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  ~InFlight() { n_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

struct Listener::Impl {
  explicit Impl(const ListenerOptions& o)
      : options(o),
        quota(o.max_connections, o.max_connections_per_address),
        server(core::Context::WithCancel(core::Context::Background())),
        io(MakeContexts(o.io_threads)),
        acceptor(*io.front()),
        retry(*io.front()),
        pool({.max_threads = static_cast<size_t>(o.worker_threads), .idle_spin = kWorkerIdleSpin}) {}

  // One context per I/O thread: each connection stays on one thread, with
  // no lock or hand-over between I/O threads.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxAutoIOThreads);
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  net::io_context& NextContext() { return *io[next_io++ % io.size()]; }

  void Accept();
  void OnAccept(tcp::socket socket);

  const ListenerOptions options;
  httpapi::Handler handler;
  std::unique_ptr<TLSContextSource> tls;
  ConnectionQuota quota;  // outlives the connections that hold its slots
  // Every request's context descends from this one; Stop cancels it.
  const std::pair<core::Context, core::Context::CancelFn> server;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<net::io_context>> io;
  size_t next_io = 0;  // used by the accepting thread only
  tcp::acceptor acceptor;
  net::steady_timer retry;
  WorkerPool pool;  // declared last: joined first, before the I/O objects go
};

namespace {

// Beast's parse errors share one category.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, Listener::Impl* impl, std::unique_ptr<ConnectionQuota::Slot> slot, std::string remote,
          bool tls, std::shared_ptr<net::ssl::context> tls_context)
      : stream_(std::move(stream)),
        impl_(impl),
        slot_(std::move(slot)),
        remote_(std::move(remote)),
        tls_(tls),
        tls_context_(std::move(tls_context)),
        watch_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHead();
    } else {
      Tcp().expires_after(impl_->options.head_timeout);
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](ErrorCode ec) {
        if (!ec) self->ReadHead();
      });
    }
  }

 private:
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }
  std::shared_ptr<Session> Self() { return this->shared_from_this(); }

  // Between keep-alive requests: the idle timeout runs until the first byte
  // of the next head, then the head timeout.
  void AwaitRequest() {
    if (impl_->stopping.load()) return;
    if (buffer_.size() > 0) return ReadHead();
    Tcp().expires_after(impl_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kHeadLimit), [self = Self()](ErrorCode ec, size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->ReadHead();
    });
  }

  void ReadHead() {
    parser_.emplace();
    PrepareParser(*parser_);
    body_.clear();
    pipe_.reset();
    limit_passed_ = false;
    Tcp().expires_after(impl_->options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = Self()](ErrorCode ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(ErrorCode ec) {
    if (ec) {
      std::string_view refusal;
      if (const int status = HeadErrorStatus(ec, &refusal); status != 0) return Refuse(status, refusal);
      return;  // closed, reset or too slow: nothing to answer
    }
    const HeadVerdict verdict = JudgeHead(*parser_);
    rule_ = verdict.rule;
    if (verdict.refuse_status != 0) return Refuse(verdict.refuse_status, verdict.refusal);
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return Continue();
    BeginBody();
  }

  void Continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Tcp().expires_after(impl_->options.io_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), [self = Self()](ErrorCode ec, size_t) {
      if (!ec) self->BeginBody();
    });
  }

  void BeginBody() {
    piece_ = std::make_unique<char[]>(kBodyPieceSize);
    if (!rule_.stream) return ReadWholeBody();
    // The handler pulls the body; the connection reads a piece per pull.
    std::weak_ptr<Session> weak = Self();
    auto [ctx, cancel] = core::Context::WithCancel(impl_->server.first);
    request_ctx_ = ctx;
    cancel_ = cancel;
    pipe_ = std::make_shared<BodyPipe>(
        [weak] {
          if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->ReadStreamedPiece(); });
        },
        ctx);
    Dispatch();
  }

  // One piece of body into piece_; `done` gets the bytes read.
  template <class Done>
  void ReadPiece(Done done) {
    auto& body = parser_->get().body();
    body.data = piece_.get();
    body.size = kBodyPieceSize;
    body.more = true;
    Tcp().expires_after(impl_->options.io_timeout);
    reading_ = true;
    http::async_read_some(stream_, buffer_, *parser_, [self = Self(), done](ErrorCode ec, size_t) {
      self->reading_ = false;
      if (ec == http::error::need_buffer) ec = {};
      done(ec, kBodyPieceSize - self->parser_->get().body().size);
    });
  }

  void ReadWholeBody() {
    ReadPiece([self = Self()](ErrorCode ec, size_t n) {
      if (ec == http::error::body_limit) return self->Refuse(413, self->rule_.refusal);
      if (ec) return self->RefuseIfMalformed(ec);
      self->body_.append(self->piece_.get(), n);
      if (!self->parser_->is_done()) return self->ReadWholeBody();
      self->piece_.reset();
      self->Dispatch();
    });
  }

  // A malformed body (bad chunk framing) is answered; a connection that
  // broke or stalled is simply dropped.
  void RefuseIfMalformed(ErrorCode ec) {
    if (IsParseError(ec) && ec != http::error::partial_message) return Refuse(400, "请求格式无效");
  }

  void ReadStreamedPiece() {
    std::shared_ptr<BodyPipe> pipe = pipe_;
    if (pipe == nullptr || reading_) return;
    if (parser_->is_done()) return pipe->Deliver({}, true);
    ReadPiece([self = Self(), pipe](ErrorCode ec, size_t n) {
      if (ec == http::error::body_limit) {
        self->limit_passed_ = true;
        return pipe->Fail(core::Status::Error(std::string(self->rule_.refusal), core::ErrorKind::kInvalidArgument));
      }
      if (ec) {
        // The client went away or stalled: the request is cancelled.
        self->cancel_();
        return pipe->Fail(core::Status::Error("读取请求内容失败：" + ec.message()));
      }
      if (self->pipe_ != pipe) return;  // answered meanwhile
      // A chunk header alone carries no data: read on.
      if (n == 0 && !self->parser_->is_done()) return self->ReadStreamedPiece();
      pipe->Deliver(std::string_view(self->piece_.get(), n), self->parser_->is_done());
    });
  }

  httpapi::Request BuildRequest() {
    const auto& head = parser_->get();
    httpapi::Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.ParseTarget();
    for (const auto& field : head) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(body_);
    req.body_source = pipe_;
    req.remote_addr = remote_;
    req.tls = tls_;
    return req;
  }

  void Dispatch() {
    if (pipe_ == nullptr) {
      auto [ctx, cancel] = core::Context::WithCancel(impl_->server.first);
      request_ctx_ = ctx;
      cancel_ = cancel;
    }
    keep_alive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    httpapi::Request req = BuildRequest();
    req.ctx = request_ctx_;
    in_flight_.emplace(impl_->in_flight);
    Tcp().expires_never();  // a long issue must not time its own connection out
    WatchForHangUp();
    // The running handler is work of this connection's I/O context: without
    // it a context whose other work ended (the acceptor closed by Stop, the
    // client gone) returns from run() and the answer posted below never runs.
    auto busy = net::make_work_guard(stream_.get_executor());
    impl_->pool.Submit([self = Self(), req = std::move(req), busy = std::move(busy)]() mutable {
      httpapi::Response res;
      try {
        self->impl_->handler(req, res);
      } catch (const std::exception&) {
        res = {};
        httpapi::WriteJSON(res, 500, {{"error", "服务器内部错误"}});
      }
      const core::Context ctx = req.ctx;
      req = {};  // an upload's body is not held while a slow client reads the answer
      if (res.body_writer && !res.omit_body && self->version_ >= 11) return self->SendWritten(std::move(res), ctx);
      if (core::Status s = httpapi::DrainBody(res); !s.ok()) {
        res = {};
        httpapi::WriteJSON(res, 500, {{"error", "服务器内部错误"}});
      }
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->Respond(std::move(res)); });
    });
  }

  // While the handler runs, a client that closes its end cancels the
  // request's context (an issue stops instead of running for nobody).
  void WatchForHangUp() {
    watch_.expires_after(kDisconnectPoll);
    watch_.async_wait([self = Self()](ErrorCode ec) {
      if (ec || !self->in_flight_) return;
      pollfd p{self->Tcp().socket().native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        self->cancel_();
        return;
      }
      self->WatchForHangUp();
    });
  }

  template <class Message>
  void AddListenerHeaders(Message& msg) {
    // A page that brings its own policy (the reset page) keeps it.
    if (msg.find("Content-Security-Policy") == msg.end()) msg.set("Content-Security-Policy", kContentSecurityPolicy);
    msg.set("X-Content-Type-Options", "nosniff");
    if (msg.find("Referrer-Policy") == msg.end()) msg.set("Referrer-Policy", "same-origin");
    if (tls_) msg.set(http::field::strict_transport_security, "max-age=31536000");
  }

  void Respond(httpapi::Response res) {
    watch_.cancel();
    if (limit_passed_) {
      in_flight_.reset();
      return Refuse(413, rule_.refusal);
    }
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(res.status));
    std::string length;
    for (auto& [name, value] : res.headers) {
      if (core::ToLower(name) == "content-length") {
        length = value;
        continue;
      }
      msg->insert(name, value);
    }
    AddListenerHeaders(*msg);
    if (res.omit_body) {
      msg->set(http::field::content_length, length.empty() ? std::to_string(res.body.size()) : length);
    } else {
      msg->body() = std::move(res.body);
      msg->prepare_payload();
    }
    // A body the handler left unread cannot be skipped safely: close.
    const bool keep = keep_alive_ && parser_->is_done() && !impl_->stopping.load();
    msg->keep_alive(keep);
    pipe_.reset();
    Tcp().expires_after(impl_->options.io_timeout);
    http::async_write(stream_, *msg, [self = Self(), msg, keep](ErrorCode ec, size_t) {
      self->in_flight_.reset();
      if (ec) return;
      if (!keep) return self->Linger();
      self->AwaitRequest();
    });
  }

  // An operation on the connection's thread that a worker waits for.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ErrorCode ec;
  };
  using Started = std::function<void(std::function<void(ErrorCode)>)>;

  // Posts `start` to the connection's thread; it calls back when done.
  std::shared_ptr<Pending> Begin(Started start) {
    auto pending = std::make_shared<Pending>();
    net::post(stream_.get_executor(), [pending, start = std::move(start)] {
      start([pending](ErrorCode ec) {
        std::lock_guard<std::mutex> lock(pending->mu);
        pending->done = true;
        pending->ec = ec;
        pending->cv.notify_all();
      });
    });
    return pending;
  }

  // Waits (on the worker) for `pending`; gives up when the request is
  // cancelled, so a client that stopped reading, or a listener that stops,
  // never holds the worker.
  static core::Status Await(const std::shared_ptr<Pending>& pending, const core::Context& ctx) {
    std::unique_lock<std::mutex> lock(pending->mu);
    while (!pending->cv.wait_for(lock, kStreamPoll, [&] { return pending->done; })) {
      if (ctx.Done()) return ctx.Err();
    }
    if (pending->ec) return core::Status::Error("发送应答失败：" + pending->ec.message());
    return core::Status::OK();
  }

  // Sends a written body in chunks (on the worker): while one piece is being
  // written the writer makes the next, and waits for the first before handing
  // it over, so the connection holds two pieces at most, however long the
  // answer. A writer that fails midway leaves the
  // chunked body unterminated and closes: the client sees a broken answer,
  // never a short one that looks whole.
  void SendWritten(httpapi::Response res, const core::Context& ctx) {
    auto head = std::make_shared<http::response<http::empty_body>>();
    head->result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) {
      if (core::ToLower(name) != "content-length") head->insert(name, value);
    }
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    core::Status sent = Await(Begin([self = Self(), head, serializer](auto done) {
      self->watch_.cancel();
      if (self->limit_passed_) return done(http::error::body_limit);
      head->version(self->version_);
      self->AddListenerHeaders(*head);
      head->chunked(true);
      head->keep_alive(self->keep_alive_ && self->parser_->is_done() && !self->impl_->stopping.load());
      self->pipe_.reset();
      self->Tcp().expires_after(self->impl_->options.io_timeout);
      http::async_write_header(self->stream_, *serializer,
                               [head, serializer, done](ErrorCode ec, size_t) { done(ec); });
    }), ctx);
    std::shared_ptr<Pending> writing;
    if (sent.ok()) {
      sent = res.body_writer([&](std::string_view piece) {
        if (piece.empty()) return core::Status::OK();
        if (writing) {
          if (core::Status s = Await(writing, ctx); !s.ok()) return s;
        }
        auto data = std::make_shared<std::string>(piece);
        writing = Begin([self = Self(), data](auto done) {
          self->Tcp().expires_after(self->impl_->options.io_timeout);
          net::async_write(self->stream_, http::make_chunk(net::buffer(*data)),
                           [data, done](ErrorCode ec, size_t) { done(ec); });
        });
        return core::Status::OK();
      });
    }
    if (sent.ok() && writing) sent = Await(writing, ctx);
    if (sent.ok()) {
      sent = Await(Begin([self = Self()](auto done) {
        self->Tcp().expires_after(self->impl_->options.io_timeout);
        net::async_write(self->stream_, http::make_chunk_last(), [done](ErrorCode ec, size_t) { done(ec); });
      }), ctx);
    }
    res = {};
    const bool whole = sent.ok();
    const bool keep = whole && head->keep_alive();
    net::post(stream_.get_executor(), [self = Self(), whole, keep] {
      self->in_flight_.reset();
      if (self->limit_passed_) return self->Refuse(413, self->rule_.refusal);
      if (keep) return self->AwaitRequest();
      if (whole) return self->Linger();
      ErrorCode ignored;
      self->Tcp().socket().close(ignored);
    });
  }

  // Answers with a JSON error and closes the connection without reading
  // what remains of the request.
  void Refuse(int status, std::string_view message) {
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(status));
    msg->set(http::field::content_type, "application/json; charset=utf-8");
    AddListenerHeaders(*msg);
    msg->body() = nlohmann::json{{"error", message}}.dump();
    msg->keep_alive(false);
    msg->prepare_payload();
    Tcp().expires_after(impl_->options.io_timeout);
    http::async_write(stream_, *msg, [self = Self(), msg](ErrorCode ec, size_t) {
      if (!ec) self->Linger();
    });
  }

  // Half-closes, then drops what the client still sends for a moment, so a
  // client busy sending a refused body still reads the answer.
  void Linger() {
    ErrorCode ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (reading_) return;  // a body read still pending ends the connection itself
    if (!piece_) piece_ = std::make_unique<char[]>(kBodyPieceSize);
    Tcp().expires_after(kLinger);
    Drop();
  }

  void Drop() {
    Tcp().async_read_some(net::buffer(piece_.get(), kBodyPieceSize), [self = Self()](ErrorCode ec, size_t) {
      if (!ec) self->Drop();
    });
  }

  Stream stream_;
  Listener::Impl* impl_;
  std::unique_ptr<ConnectionQuota::Slot> slot_;
  const std::string remote_;
  const bool tls_;
  std::shared_ptr<net::ssl::context> tls_context_;  // kept for the stream's lifetime
  net::steady_timer watch_;
  beast::flat_buffer buffer_{kHeadLimit + kBodyPieceSize};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> piece_;
  std::string body_;
  BodyRule rule_;
  std::shared_ptr<BodyPipe> pipe_;
  bool limit_passed_ = false;
  bool reading_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  core::Context request_ctx_ = core::Context::Background();
  core::Context::CancelFn cancel_ = [] {};
  std::optional<InFlight> in_flight_;
};

std::string Describe(const tcp::endpoint& peer) {
  const std::string host = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

}  // namespace

void Listener::Impl::Accept() {
  acceptor.async_accept(NextContext(), [this](ErrorCode ec, tcp::socket socket) {
    if (stopping.load() || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a transient failure: retry shortly instead of spinning.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](ErrorCode) { Accept(); });
      return;
    }
    OnAccept(std::move(socket));
    Accept();
  });
}

void Listener::Impl::OnAccept(tcp::socket socket) {
  ErrorCode ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  auto slot = quota.Admit(peer.address().to_string());
  if (slot == nullptr) return;  // over the cap or this address's share: closed at once
  socket.set_option(tcp::no_delay(true), ec);
  if (tls != nullptr) {
    std::shared_ptr<net::ssl::context> context = tls->Current();
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    std::make_shared<Session<Stream>>(Stream(beast::tcp_stream(std::move(socket)), *context), this, std::move(slot),
                                      Describe(peer), true, context)
        ->Start();
    return;
  }
  std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), this, std::move(slot),
                                               Describe(peer), false, nullptr)
      ->Start();
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!core::SplitHostPort(text, &h, &p).ok()) return false;
  const int n = core::ParsePort(p);
  if (n < 0) return false;
  *host = h.empty() ? "0.0.0.0" : h;
  *port = n;
  return true;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  if (!impl_) return;
  (void)Stop(core::Context::Background());
  impl_->pool.Shutdown();  // no worker still holds a connection
}

core::Result<std::unique_ptr<Listener>> Listener::Bind(const ListenerOptions& options, httpapi::Handler handler) {
  auto impl = std::make_unique<Impl>(options);
  impl->handler = std::move(handler);
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  if (tls) {
    auto source = TLSContextSource::Open(options.tls_cert, options.tls_key);
    if (!source.ok()) return source.status();
    impl->tls = std::move(*source);
  }
  ErrorCode ec;
  const std::string where = options.host + ":" + std::to_string(options.port);
  const net::ip::address address = net::ip::make_address(options.host, ec);
  if (ec) return core::Status::Error("监听 " + where + " 失败：地址无效");
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(options.port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return core::Status::Error("监听 " + where + " 失败：" + ec.message());
  const int port = impl->acceptor.local_endpoint().port();
  std::unique_ptr<Listener> l(new Listener(std::move(impl)));
  l->port_ = port;
  l->tls_ = tls;
  return l;
}

size_t Listener::OpenConnections() const { return impl_->quota.open(); }

core::Status Listener::Run() {
  if (impl_->stopping.load()) return core::Status();
  impl_->Accept();
  std::vector<std::thread> threads;
  // The contexts besides the acceptor's have no work yet: keep them running.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (size_t i = 1; i < impl_->io.size(); ++i) {
    guards.push_back(net::make_work_guard(*impl_->io[i]));
    threads.emplace_back([this, i] { impl_->io[i]->run(); });
  }
  impl_->io.front()->run();
  for (std::thread& t : threads) t.join();
  return core::Status();
}

core::Status Listener::Stop(const core::Context& ctx) {
  // The first call does the waiting; a later one (the runtime closing after
  // a signal already stopped the listener) must not add its own deadline.
  if (impl_->stopping.exchange(true)) return core::Status();
  net::post(*impl_->io.front(), [impl = impl_.get()] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
  impl_->server.second();
  // Running requests answer (cancelled ones quickly), but no longer than the caller allows.
  core::Status waited;
  while (impl_->in_flight.load() > 0) {
    if (waited = ctx.WaitFor(std::chrono::milliseconds(20)); !waited.ok()) break;
  }
  for (auto& io : impl_->io) io->stop();  // every connection closes with the I/O objects
  return waited;
}

}  // namespace kelpo::desktop
