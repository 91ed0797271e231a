// The UDP readiness check against a real pebble-challtestsrv: the server
// stays up and accepts TCP when its UDP port was taken, and only the UDP
// probe tells the two apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "backend/internal/core/unique_fd.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::testsupport {
namespace {

// A UDP socket holding 127.0.0.1:`port`, as another test's client socket may.
core::UniqueFd HoldUDP(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(UDPDNSReadinessTest, ADNSServerIsReadyOnlyWhenItAnswersOverUDP) {
  struct Case {
    const char* what;
    bool udp_taken;
  };
  for (const Case& c : {Case{"UDP port free", false}, Case{"UDP port taken", true}}) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const int dns = FreeTCPAndUDPPort(), management = FreePort();
    const core::UniqueFd holder = c.udp_taken ? HoldUDP(dns) : core::UniqueFd();
    Process server({"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01",
                    "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(management)},
                   dir.Join("challtestsrv.log"));
    ASSERT_TRUE(WaitForPort(dns, server)) << Tail(dir.Join("challtestsrv.log"));
    EXPECT_EQ(WaitForUDPDNS(dns, server, std::chrono::seconds(c.udp_taken ? 2 : 20)), !c.udp_taken)
        << Tail(dir.Join("challtestsrv.log"));
    EXPECT_FALSE(server.Wait(std::chrono::milliseconds(0)).has_value()) << "the server goes on either way";
  }
}

TEST(UDPDNSReadinessTest, AServerThatEndsIsNoWaitForTheDeadline) {
  const TempDir dir;
  Process ended({"true"}, dir.Join("true.log"));
  ASSERT_TRUE(ended.Wait(std::chrono::seconds(30)).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForUDPDNS(FreeTCPAndUDPPort(), ended, std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kelpo::testsupport
