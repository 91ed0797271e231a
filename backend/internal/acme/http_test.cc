// The libcurl client against a one-shot loopback HTTP server.
#include "backend/internal/acme/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kelpo::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Accepts one connection, records the request head and body, sends `reply`.
class OneShotServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect before
  // Serve reaches accept. Port 0 lets the kernel choose a free port.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    timeval timeout{10, 0};  // never block the test forever when the client fails to connect
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname has replaced the zero port in addr with the one chosen.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // Serve still uses fd_, so the thread must end before the socket is closed. If no client
    // comes, the receive timeout ends accept and with it the join.
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string request;  // valid once the client call returned

 private:
  void Serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // Read until the head is complete and the announced body has arrived.
    for (;;) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      size_t head_end = request.find("\r\n\r\n");
      // The head may arrive in several reads; keep collecting until the blank line is there.
      if (head_end == std::string::npos) continue;
      size_t want = 0;
      // 16 is the length of "Content-Length: ". Without that header want stays 0 and the request
      // ends at the blank line.
      if (size_t cl = request.find("Content-Length: "); cl != std::string::npos) want = std::stoul(request.substr(cl + 16));
      // The 4 covers the CRLF CRLF after the head. With the 7-byte body {"a":1} reading stops at
      // head_end + 11 bytes.
      if (request.size() >= head_end + 4 + want) break;
    }
    // The reply goes out after the last append to request, which is why a test may read request
    // once its client has the answer.
    ssize_t written = ::write(conn, reply_.data(), reply_.size());
    (void)written;
    ::close(conn);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPClientTest, SendsUserAgentAndParsesHeaders) {
  // Covers a repeated Link header as well as two links inside one header; the body is the two
  // bytes announced.
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nReplay-Nonce: abc\r\nLink: <https://ca.test/dir>;rel=\"index\"\r\n"
      "Link: <https://ca.test/cert/1/1>;rel=\"alternate\", <https://ca.test/cert/1/2>; rel=\"alternate\"\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto client = NewCurlClient({});
  auto response = client->Do(core::Context::Background(), "POST", server.URL("/acct"), "application/jose+json", "{\"a\":1}");
  ASSERT_TRUE(response.ok()) << response.status().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{}");
  EXPECT_EQ(response->Header("replay-nonce"), "abc");
  EXPECT_THAT(LinkURLs(*response, "alternate"), ElementsAre("https://ca.test/cert/1/1", "https://ca.test/cert/1/2"));
  EXPECT_THAT(LinkURLs(*response, "index"), ElementsAre("https://ca.test/dir"));
  EXPECT_THAT(server.request, HasSubstr("POST /acct HTTP/1.1\r\n"));
  EXPECT_THAT(server.request, HasSubstr("User-Agent: Kelpo/0.1\r\n"));
  EXPECT_THAT(server.request, HasSubstr("Content-Type: application/jose+json\r\n"));
  EXPECT_THAT(server.request, HasSubstr("\r\n\r\n{\"a\":1}"));
}

TEST(HTTPClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  // Do checks the context before it touches the network, so the error is kCanceled and not the
  // kUnavailable that a failed connection would give.
  auto response = NewCurlClient({})->Do(ctx, "GET", "http://127.0.0.1:1/", "", "");
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.status().Has(core::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kelpo::acme
