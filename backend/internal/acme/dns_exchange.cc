/*
 * Builds c-ares channels and drives them from the calling thread. Exchange gives each question a
 * slot, sends them all, then loops: gather the channels' sockets, poll them, let c-ares process
 * what is ready, and look at the context. c-ares calls OnReply from within those calls, which is
 * why the slots need no lock. A slot takes only the status and the raw bytes; reading the records
 * is left to the callers.
 */
#include "backend/internal/acme/dns_exchange.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace kelpo::acme {
namespace {

using core::Status;

// The library needs one process-wide initialisation before the first channel.
void InitAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The slot of one question. `done` is kept apart from the status because a failed query is
// finished too, and the reply starts out with a failure status before anything has happened.
struct Pending {
  bool done = false;
  DnsReply reply;
};

// The buffer belongs to c-ares and is gone after the callback, so the bytes are copied. It is null
// when a query ends without a reply, as on a timeout or a cancel; the message then stays empty and
// Answered() is false.
void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* pending = static_cast<Pending*>(arg);
  pending->done = true;
  pending->reply.status = status;
  if (abuf != nullptr && alen > 0) pending->reply.message.assign(abuf, abuf + alen);
}

// Sleeps no longer than this between looks at the context, which has no wake-up hook.
constexpr int kMaxWaitMs = 50;

}  // namespace

core::Result<DnsChannel> DnsChannel::Create(const ChannelOptions& options) {
  InitAres();
  ares_options opts{};
  opts.timeout = static_cast<int>(options.timeout.count());
  opts.tries = options.tries;
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (!options.recursion) {
    opts.flags = ARES_FLAG_NORECURSE;
    // The mask tells c-ares which option fields to read; without this bit the flags above would be
    // ignored.
    mask |= ARES_OPT_FLAGS;
  }
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS) {
    return Status::Error(std::string("初始化 DNS 解析器失败：") + ares_strerror(rc));
  }
  return DnsChannel(Ptr(raw));
}

core::Result<DnsChannel> DnsChannel::System(const ChannelOptions& options) { return Create(options); }

core::Result<DnsChannel> DnsChannel::FromList(const ChannelOptions& options, const std::vector<std::string>& servers) {
  auto channel = Create(options);
  if (!channel.ok()) return channel.status();
  std::string csv;
  for (const std::string& s : servers) csv += (csv.empty() ? "" : ",") + s;
  if (int rc = ares_set_servers_ports_csv(channel->get(), csv.c_str()); rc != ARES_SUCCESS) {
    return Status::Error("DNS 解析服务器无效：" + csv + "（" + ares_strerror(rc) + "）");
  }
  return channel;
}

core::Result<DnsChannel> DnsChannel::FromAddresses(const ChannelOptions& options,
                                                   const std::vector<std::string>& addresses, uint16_t port) {
  auto channel = Create(options);
  if (!channel.ok()) return channel.status();
  // c-ares takes a linked list, built here inside a vector. The vector has its full size from the
  // start, so the `next` pointers into it stay valid.
  std::vector<ares_addr_port_node> nodes(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    ares_addr_port_node& node = nodes[i];
    node.udp_port = node.tcp_port = port;
    // inet_pton returns 1 only for a complete address text, so a host name or an address with a
    // port appended fails both attempts and is refused.
    if (inet_pton(AF_INET, addresses[i].c_str(), &node.addr.addr4) == 1) {
      node.family = AF_INET;
    } else if (inet_pton(AF_INET6, addresses[i].c_str(), &node.addr.addr6) == 1) {
      node.family = AF_INET6;
    } else {
      return Status::Error("DNS 服务器地址无效：" + addresses[i]);
    }
    node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  if (int rc = ares_set_servers_ports(channel->get(), nodes.empty() ? nullptr : nodes.data()); rc != ARES_SUCCESS) {
    return Status::Error(std::string("设置 DNS 服务器失败：") + ares_strerror(rc));
  }
  return channel;
}

// Cancelling ends everything pending on a channel, not just the questions of this call, so a
// channel must not be in use by another exchange at the same time.
core::Result<std::vector<DnsReply>> Exchange(const core::Context& ctx, const std::vector<DnsQuestion>& questions) {
  if (Status s = ctx.Err(); !s.ok()) return s;
  std::vector<ares_channel> channels;
  for (const DnsQuestion& q : questions) {
    // Several questions may share a channel. Listing it once keeps its sockets from being polled
    // twice.
    if (std::find(channels.begin(), channels.end(), q.channel->get()) == channels.end()) {
      channels.push_back(q.channel->get());
    }
  }
  // Sized once: the callbacks hold pointers into it. Every exit below cancels
  // what is still pending first, so no callback outlives it.
  std::vector<Pending> pending(questions.size());
  auto cancel_all = [&] {
    for (ares_channel c : channels) ares_cancel(c);
  };
  for (size_t i = 0; i < questions.size(); ++i) {
    // OnReply can run before ares_query returns, for instance when the name cannot be encoded. The
    // slot exists by then, and the loop checks for completion before its first poll.
    ares_query(questions[i].channel->get(), questions[i].name.c_str(), ns_c_in, questions[i].type, OnReply,
               &pending[i]);
  }
  auto all_done = [&] {
    return std::all_of(pending.begin(), pending.end(), [](const Pending& p) { return p.done; });
  };
  while (!all_done()) {
    if (Status s = ctx.Err(); !s.ok()) {
      cancel_all();
      return s;
    }
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    timeval wait{0, kMaxWaitMs * 1000};
    for (ares_channel c : channels) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(c, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({socks[i], events, 0});
        owners.push_back(c);
      }
      timeval buf{};
      // ares_timeout returns the shorter of the time passed in and the channel's own next timeout,
      // so `wait` shrinks over the channels to the soonest of them, starting from the 50 ms limit.
      wait = *ares_timeout(c, &wait, &buf);
    }
    if (fds.empty()) break;  // nothing left in flight; unanswered questions keep their failure status
    // Rounded up to whole milliseconds: 300 µs gives (300 + 999) / 1000 = 1. Rounding down would
    // give 0 and make the loop spin until the timeout is due.
    const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    if (::poll(fds.data(), fds.size(), ms) > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if (got == 0) continue;
        // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
        // notices the failure. Ignored, they would make every later poll return at once.
        ares_process_fd(owners[i], (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                        (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    for (ares_channel c : channels) ares_process_fd(c, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
  }
  // After the early break this may still call OnReply, so it has to come before the replies are
  // moved out of their slots.
  cancel_all();
  std::vector<DnsReply> replies;
  replies.reserve(pending.size());
  for (Pending& p : pending) replies.push_back(std::move(p.reply));
  return replies;
}

}  // namespace kelpo::acme
