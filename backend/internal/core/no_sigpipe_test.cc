#include "backend/internal/core/no_sigpipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(ScopedNoSigpipe, AWriteToAGonePeerFailsWithoutEndingTheProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  {
    const ScopedNoSigpipe guard;
    errno = 0;
    EXPECT_EQ(::write(fds[0], "x", 1), -1);  // without the guard SIGPIPE would end the test
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(SigpipePending());
  }
  // The signal it raised was taken, and SIGPIPE is deliverable again.
  EXPECT_FALSE(SigpipePending());
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelpo::core
