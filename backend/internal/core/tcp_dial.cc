/*
 * Resolves a host and tries its addresses one after another with non-blocking connects, all under
 * a single deadline. Each pending connect is waited for in WaitFd, which polls in short slices so
 * that an ended context is noticed soon. The first connected socket is returned; otherwise the
 * caller gets the error of the last address tried.
 */
#include "backend/internal/core/tcp_dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kelpo::core {
namespace {

// How long one poll may block before the context is looked at again.
constexpr std::chrono::milliseconds kSlice(50);

// Puts the dial address in the message in place of WaitFd's general deadline text, and keeps the
// kind.
Status TimedOut(const std::string& what) {
  return Status::Error(what + " 超时", ErrorKind::kDeadlineExceeded);
}

Status ConnectOne(const Context& ctx, const addrinfo* ai, SteadyClock::time_point deadline,
                        const std::string& what, UniqueFd* out) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return Status::FromErrno(what, errno);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; other errors are final for this
    // address.
    if (errno != EINPROGRESS) return Status::FromErrno(what, errno);
    if (Status s = WaitFd(ctx, fd.get(), POLLOUT, deadline); !s.ok()) {
      // The context's own error even when it ended just after the deadline.
      KELPO_RETURN_IF_ERROR(ctx.Err());
      return s.Has(ErrorKind::kDeadlineExceeded) ? TimedOut(what) : s;
    }
    // Writable only means that the attempt has finished, also when it was refused. SO_ERROR tells
    // which.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Status::FromErrno(what, errno);
    if (err != 0) return Status::FromErrno(what, err);
  }
  *out = std::move(fd);
  return Status::OK();
}

}  // namespace

Status WaitFd(const Context& ctx, int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    const auto now = SteadyClock::now();
    if (now >= deadline) return DeadlineExceededError();
    const auto wait = std::min<SteadyClock::duration>(kSlice, deadline - now);
    pollfd p{fd, events, 0};
    // Rounded up, since 0.3 ms cut to 0 would make poll return at once and spin until the
    // deadline.
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0 && errno != EINTR) return Status::FromErrno("poll", errno);
    // Error and hang-up flags count as ready too, so the caller must find out the state of `fd`
    // itself.
    if (n > 0) return Status::OK();
  }
}

Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, int port,
                                     SteadyClock::time_point deadline) {
  const std::string port_text = std::to_string(port);
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port_text;
  const std::string what = "dial tcp " + address;
  KELPO_RETURN_IF_ERROR(ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return Status::Error(what + ": " + ::gai_strerror(rc), ErrorKind::kUnavailable);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Status last = Status::Error(what + ": 没有可用地址", ErrorKind::kUnavailable);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd;
    last = ConnectOne(ctx, ai, deadline, what, &fd);
    if (last.ok()) return fd;
    // The deadline is shared, so once it has passed or the context has ended, further addresses
    // could not succeed.
    if (ctx.Done() || SteadyClock::now() >= deadline) break;
  }
  return last;
}

}  // namespace kelpo::core
