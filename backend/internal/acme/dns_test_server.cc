/*
 * Runs a scripted DNS server for tests as a Python child process. The socket is bound here first
 * and handed over by descriptor number, so the port is known before the child runs and queries
 * sent early wait in the socket's buffer. The configuration is written to disk before the child
 * that reads it is started.
 */
#include "backend/internal/acme/dns_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelpo::acme::testing {

UdpSocket::UdpSocket(const std::string& address, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);  // no CLOEXEC: the server process inherits it
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free one, and getsockname then overwrites `addr` with it, so
  // the port is read back only afterwards.
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Close();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket() { Close(); }

// Resetting the descriptor makes a second call harmless, as when the destructor runs after a
// failed constructor.
void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdpSocket::Receive() {
  // Ten seconds at most, so a packet that never comes fails the test instead of hanging it. A
  // timeout, an error and an empty datagram all give false.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  return ::recv(fd_, buf, sizeof buf, 0) > 0;
}

TestDnsServer::TestDnsServer(const testsupport::TempDir& dir, const std::string& name, const nlohmann::json& config,
                             const std::string& address, uint16_t port)
    : address_(address) {
  UdpSocket socket(address, port);
  if (!socket.ok()) return;
  port_ = socket.port();
  const std::string config_path = dir.Join(name + ".json");
  testsupport::WriteAll(config_path, config.dump());
  process_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"/usr/bin/python3", KELPO_ACME_TESTDATA "/dns_server.py", "--fd",
                               std::to_string(socket.fd()), config_path},
      dir.Join(name + ".log"));
  ok_ = process_->pid() > 0;
}  // the parent's copy of the socket closes here; the child keeps serving on its own

}  // namespace kelpo::acme::testing
