/*
 * Binds a listening loopback socket to a port the kernel picks and leaves connections unaccepted.
 */
#include "backend/internal/testsupport/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelpo::testsupport {

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_.get(), 16) == 0 &&
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // Reached only when bind, listen and getsockname all succeeded, so ok() covers each of them.
    port_ = ntohs(addr.sin_port);
  }
}

}  // namespace kelpo::testsupport
