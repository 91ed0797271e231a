// Optional network listener: serves the composed backend and the embedded
// interface over HTTP(S) for headless use. Event-driven (Boost.Beast): a few
// I/O threads read and write every connection, handlers run on a bounded
// worker pool, and every limit is enforced while the request is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/server.h"

namespace kelpo::desktop {

struct ListenerOptions {
  std::string host;
  int port = 0;
  std::string tls_cert;  // both set: HTTPS, reloaded when the files change
  std::string tls_key;
  int worker_threads = 64;  // a long issue request must not starve others
  int io_threads = 0;  // 0: one per core, at most 6
  size_t max_connections = 4096;
  size_t max_connections_per_address = 512;
  // The whole request head (and a TLS handshake) must arrive within this.
  std::chrono::milliseconds head_timeout{10000};
  // A keep-alive connection may wait this long for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Longest pause inside a body, and longest write of one answer.
  std::chrono::milliseconds io_timeout{30000};
};

class Listener : public httpapi::Stoppable {
 public:
  static core::Result<std::unique_ptr<Listener>> Bind(const ListenerOptions& options, httpapi::Handler handler);
  ~Listener() override;
  // Serves until Stop; returns once the listener has closed.
  core::Status Run();
  // Stops accepting, cancels the context of every running request, waits
  // for their answers (up to the context's deadline), then closes every
  // connection. A later call returns at once.
  core::Status Stop(const core::Context& ctx) override;
  int port() const { return port_; }
  bool tls() const { return tls_; }
  // Connections open right now (for /metrics); safe from any thread.
  size_t OpenConnections() const;

  struct Impl;  // the connections' shared state, private to listener.cc

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// "host:port" → parts; false when malformed.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace kelpo::desktop
