// A peer counts as listening only when the port it was given is its own: a
// port another process took between the pick and the peer's bind accepts
// too, and a test would then talk to the wrong server.
#include <gtest/gtest.h>

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::testsupport {
namespace {

// A Python server on 127.0.0.1:`port` that accepts and closes every connection.
std::vector<std::string> Server(int port) {
  return {"python3", "-c",
          "import socket\n"
          "s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen()\n"
          "while True: s.accept()[0].close()\n"};
}

TEST(PortOwnerTest, AnotherProcessOnThePortIsNotThePeer) {
  const TempDir dir;
  const int port = FreePort();
  // A server on its own port is listening.
  Process other(Server(port), dir.Join("other.log"));
  ASSERT_TRUE(WaitForPort(port, other)) << Tail(dir.Join("other.log"));
  // A peer given the same port (here one still starting) is not, though the port accepts.
  Process starting({"sleep", "30"}, dir.Join("sleep.log"));
  EXPECT_FALSE(WaitForPort(port, starting, std::chrono::milliseconds(600)));
}

}  // namespace
}  // namespace kelpo::testsupport
