// Loopback DNS peers for tests: the table-driven server of
// testdata/dns_server.py, and a bare UDP socket that never answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::acme::testing {

// A UDP socket bound on `address`:`port` (0: any free port); closed on destruction.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Waits (at most ~10 s) for one datagram; false when none came.
  bool Receive();
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// testdata/dns_server.py answering from `config` (see the script for its keys).
// The socket is bound before the child starts, so early queries just wait for it.
class TestDnsServer {
 public:
  TestDnsServer(const testsupport::TempDir& dir, const std::string& name, const nlohmann::json& config,
                const std::string& address = "127.0.0.1", uint16_t port = 0);
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(port_); }

 private:
  std::string address_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace kelpo::acme::testing
