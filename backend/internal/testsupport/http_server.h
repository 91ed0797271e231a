// A loopback HTTP(S) server for tests that stand in for a remote API: the
// test registers its handlers on the httplib::Server, the server listens on
// a free port of 127.0.0.1 and is stopped and joined on destruction.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelpo::testsupport {

class HTTPTestServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Plain HTTP.
  explicit HTTPTestServer(const Routes& routes);
  // HTTPS with the given PEM certificate and key files.
  HTTPTestServer(const std::string& cert_file, const std::string& key_file, const Routes& routes);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;

 private:
  void Start(const Routes& routes);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kelpo::testsupport
