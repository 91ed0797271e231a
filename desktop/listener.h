// Optional network listener: serves the composed backend and the embedded
// interface over HTTP(S) for headless use.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/server.h"

namespace kelpo::desktop {

struct ListenerOptions {
  std::string host;
  int port = 0;
  std::string tls_cert;  // both set: HTTPS
  std::string tls_key;
  int worker_threads = 64;  // a long issue request must not starve others
};

class Listener : public httpapi::Stoppable {
 public:
  static core::Result<std::unique_ptr<Listener>> Bind(const ListenerOptions& options, httpapi::Handler handler);
  ~Listener() override;
  // Serves until Stop; returns once the listener has closed.
  core::Status Run();
  // Stops accepting and waits for in-flight requests (up to the context's deadline).
  core::Status Stop(const core::Context& ctx) override;
  int port() const { return port_; }
  bool tls() const { return tls_; }

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// "host:port" → parts; false when malformed.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace kelpo::desktop
