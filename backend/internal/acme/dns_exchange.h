// Blocking, cancellable DNS queries on c-ares: channels aimed at chosen
// servers, and several questions in flight at once.
#pragma once

#include <ares.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

struct ChannelOptions {
  std::chrono::milliseconds timeout{2000};  // first try; c-ares doubles it on later rounds
  int tries = 2;
  bool recursion = true;  // authoritative servers are asked without
};

// One c-ares channel; destroying it ends whatever it still has pending.
class DnsChannel {
 public:
  // The servers of the system's resolver configuration.
  static core::Result<DnsChannel> System(const ChannelOptions& options);
  // "host[:port]" entries, port 53 when absent.
  static core::Result<DnsChannel> FromList(const ChannelOptions& options, const std::vector<std::string>& servers);
  // IPv4/IPv6 address texts, all asked on `port`.
  static core::Result<DnsChannel> FromAddresses(const ChannelOptions& options,
                                                const std::vector<std::string>& addresses, uint16_t port);

  ares_channel get() const { return channel_.get(); }

 private:
  struct Deleter {
    void operator()(ares_channel c) const { ares_destroy(c); }
  };
  using Ptr = std::unique_ptr<std::remove_pointer_t<ares_channel>, Deleter>;
  explicit DnsChannel(Ptr channel) : channel_(std::move(channel)) {}
  static core::Result<DnsChannel> Create(const ChannelOptions& options);

  Ptr channel_;
};

struct DnsQuestion {
  DnsChannel* channel;
  std::string name;
  int type;  // ns_t_txt, ns_t_soa, ...
};

struct DnsReply {
  // c-ares' verdict: ARES_SUCCESS only with answers; ARES_ENODATA (NOERROR,
  // empty) and ARES_ENOTFOUND (NXDOMAIN) still carry the message.
  int status = ARES_ECONNREFUSED;
  std::vector<unsigned char> message;
  // A well-formed answer, positive or negative.
  bool Answered() const {
    return !message.empty() && (status == ARES_SUCCESS || status == ARES_ENODATA || status == ARES_ENOTFOUND);
  }
};

// Sends every question at once and waits for all replies, in question order.
// When `ctx` ends first, the pending questions are dropped and its error returned.
core::Result<std::vector<DnsReply>> Exchange(const core::Context& ctx, const std::vector<DnsQuestion>& questions);

}  // namespace kelpo::acme
