/*
 * Runs an httplib server on its own thread for the lifetime of the object; both constructors end
 * in Start, which returns only once the server is running.
 */
#include "backend/internal/testsupport/http_server.h"

#include <chrono>
#include <stdexcept>

namespace kelpo::testsupport {

HTTPTestServer::HTTPTestServer(const Routes& routes) : server_(std::make_unique<httplib::Server>()) {
  Start(routes);
}

HTTPTestServer::HTTPTestServer(const std::string& cert_file, const std::string& key_file, const Routes& routes)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS test server: unusable certificate or key");
  Start(routes);
}

void HTTPTestServer::Start(const Routes& routes) {
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // Binding happened first, on this thread, so port_ is already settled and a bind failure could
  // still throw to the caller.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HTTPTestServer::~HTTPTestServer() {
  // Stopping makes the listen call return; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HTTPTestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kelpo::testsupport
