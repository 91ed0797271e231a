#include "desktop/listener.h"

#include <malloc.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "desktop/on_demand_pool.h"

namespace kelpo::desktop {

struct Listener::Impl {
  std::unique_ptr<httplib::Server> server;
  httpapi::Handler handler;
  std::atomic<int> in_flight{0};
};

namespace {

// httplib parses a multipart body itself and leaves Request::body empty; the
// API reads uploads with its own streaming parser, so before the body is read
// the media type is parked under this name and put back in Bridge.
constexpr char kParkedContentType[] = "X-Kelpo-Parked-Content-Type";
constexpr size_t kTrimAfterBytes = 1 << 20;

httplib::Server::HandlerResponse ParkMultipartContentType(const httplib::Request& in, httplib::Response&) {
  // httplib owns a mutable request and hands it over as const; only its
  // headers change here, before anything has read them.
  auto& req = const_cast<httplib::Request&>(in);
  req.headers.erase(kParkedContentType);
  if (req.is_multipart_form_data()) {
    const std::string type = req.get_header_value("Content-Type");
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", "application/octet-stream");
    req.headers.emplace(kParkedContentType, type);
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void Bridge(const httpapi::Handler& handler, std::atomic<int>& in_flight, bool tls, const httplib::Request& in,
            httplib::Response& out) {
  in_flight.fetch_add(1);
  httpapi::Request req;
  req.method = in.method;
  req.target = in.target;
  req.ParseTarget();
  for (const auto& [k, v] : in.headers) {
    // httplib adds these two pseudo headers of its own.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    if (core::ToLower(k) == "content-type" && in.has_header(kParkedContentType)) continue;
    if (k == kParkedContentType) {
      req.headers.emplace("Content-Type", v);
      continue;
    }
    req.headers.emplace(k, v);
  }
  req.body = in.body;
  req.tls = tls;
  const bool v6 = in.remote_addr.find(':') != std::string::npos;
  req.remote_addr = (v6 ? "[" + in.remote_addr + "]" : in.remote_addr) + ":" + std::to_string(in.remote_port);
  httpapi::Response res;
  handler(req, res);
  out.status = res.status;
  std::string content_type;
  for (const auto& [k, v] : res.headers) {
    if (core::ToLower(k) == "content-type") content_type = v;
    else if (core::ToLower(k) != "content-length") out.headers.emplace(k, v);
  }
  const size_t body_size = res.body.size();
  if (!res.body.empty() || !content_type.empty()) {
    out.body = std::move(res.body);  // a large list answer is not copied once more
    out.set_header("Content-Type", content_type);
  }
  // A large answer's building blocks (rows, JSON tree, text) are freed by
  // now; hand their pages back instead of keeping them in this thread's arena.
  if (body_size > kTrimAfterBytes) ::malloc_trim(0);
  in_flight.fetch_sub(1);
}

}  // namespace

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
  if (impl_ && impl_->server) impl_->server->stop();
}

core::Result<std::unique_ptr<Listener>> Listener::Bind(const ListenerOptions& options, httpapi::Handler handler) {
  auto impl = std::make_unique<Impl>();
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!ssl->is_valid()) return core::Status::Error("加载 TLS 证书或私钥失败");
    impl->server = std::move(ssl);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  impl->handler = std::move(handler);
  const int threads = options.worker_threads;
  impl->server->new_task_queue = [threads] { return new OnDemandPool(threads); };
  impl->server->set_payload_max_length(64ull << 20);
  impl->server->set_read_timeout(30, 0);
  // Header and body go out in two writes: with Nagle on, every answer would
  // wait for the client's delayed acknowledgement. Keep-alive connections
  // serve many requests instead of httplib's default five.
  impl->server->set_tcp_nodelay(true);
  impl->server->set_keep_alive_max_count(1000);
  impl->server->set_pre_routing_handler(ParkMultipartContentType);
  Impl* raw = impl.get();
  auto route = [raw, tls](const httplib::Request& in, httplib::Response& out) {
    Bridge(raw->handler, raw->in_flight, tls, in, out);
  };
  const char* any = R"(.*)";
  impl->server->Get(any, route);
  impl->server->Post(any, route);
  impl->server->Put(any, route);
  impl->server->Delete(any, route);
  impl->server->Patch(any, route);
  impl->server->Options(any, route);
  int port = options.port;
  if (port == 0) {
    port = impl->server->bind_to_any_port(options.host.c_str());
    if (port < 0) return core::Status::Error("监听 " + options.host + " 失败");
  } else if (!impl->server->bind_to_port(options.host.c_str(), port)) {
    return core::Status::Error("监听 " + options.host + ":" + std::to_string(port) + " 失败");
  }
  std::unique_ptr<Listener> l(new Listener(std::move(impl)));
  l->port_ = port;
  l->tls_ = tls;
  return l;
}

core::Status Listener::Run() {
  if (!impl_->server->listen_after_bind()) {
    if (!impl_->server->is_running()) return core::Status();  // stopped: "server closed" is success
    return core::Status::Error("监听服务异常退出");
  }
  return core::Status();
}

core::Status Listener::Stop(const core::Context& ctx) {
  impl_->server->stop();
  // Wait for requests already being served, but no longer than the caller allows.
  while (impl_->in_flight.load() > 0) {
    if (core::Status s = ctx.WaitFor(std::chrono::milliseconds(20)); !s.ok()) return s;
  }
  return core::Status();
}

}  // namespace kelpo::desktop
