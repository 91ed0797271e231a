/*
 * Looks up TXT records in one of two ways. Explicitly listed resolvers are simply asked; without a
 * list, the record's zone and name servers are found through a recursive channel, the servers are
 * asked directly and their answers intersected. When that route fails, the recursive channel
 * answers instead, unless the context has ended. Both ways turn replies into values through the
 * same function, and neither keeps channels or answers between lookups.
 */
#include "backend/internal/acme/dns.h"

#include <ares.h>
#include <arpa/nameser.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "backend/internal/acme/dns_authority.h"
#include "backend/internal/acme/dns_exchange.h"
#include "backend/internal/acme/dns_message.h"
#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/text.h"

namespace kelpo::acme {
namespace {

using core::Status;
using TxtResult = core::Result<std::vector<std::string>>;

// NOERROR without TXT and NXDOMAIN both mean "not there (yet)".
TxtResult TxtFromReply(const std::string& fqdn, const DnsReply& reply) {
  if (reply.status == ARES_ENODATA || reply.status == ARES_ENOTFOUND) return std::vector<std::string>{};
  if (reply.status != ARES_SUCCESS) {
    return Status::Error("查询 TXT 记录 " + fqdn + " 失败：" + ares_strerror(reply.status),
                         core::ErrorKind::kUnavailable);
  }
  return TxtValues(reply.message);
}

// Recursion desired: the resolver follows CNAMEs and returns the chain with the TXT answer.
TxtResult AskResolvers(const core::Context& ctx, DnsChannel& channel, const std::string& fqdn) {
  // One question gives one reply, so taking the front is enough.
  auto replies = Exchange(ctx, {{&channel, fqdn, ns_t_txt}});
  if (!replies.ok()) return replies.status();
  return TxtFromReply(fqdn, replies->front());
}

// Opens a new channel for each lookup, so nothing from an earlier one can be reused while a caller
// polls for a new record.
class DirectResolver : public TXTResolver {
 public:
  explicit DirectResolver(std::vector<std::string> resolvers) : resolvers_(std::move(resolvers)) {}

  TxtResult LookupTXT(const core::Context& ctx, const std::string& fqdn) override {
    auto channel = DnsChannel::FromList({}, resolvers_);
    if (!channel.ok()) return channel.status();
    return AskResolvers(ctx, *channel, fqdn);
  }

 private:
  std::vector<std::string> resolvers_;
};

class AuthoritativeResolver : public TXTResolver {
 public:
  explicit AuthoritativeResolver(AuthoritativeOptions options) : options_(std::move(options)) {}

  // Finds the authority, asks it, and falls back to the bootstrap resolvers if either step fails.
  TxtResult LookupTXT(const core::Context& ctx, const std::string& fqdn) override {
    const ChannelOptions recursive{.timeout = options_.query_timeout, .tries = options_.tries};
    auto bootstrap = options_.bootstrap.empty() ? DnsChannel::System(recursive)
                                                : DnsChannel::FromList(recursive, options_.bootstrap);
    if (!bootstrap.ok()) return bootstrap.status();
    // An empty list from the authority is a success and is returned as it is. Only errors lead to
    // the fallback, so a resolver's stale copy cannot stand in for a record the authority does not
    // have.
    if (auto authority = FindAuthority(ctx, *bootstrap, fqdn); authority.ok()) {
      if (auto values = AskAuthority(ctx, *authority); values.ok()) return values;
    }
    // Whatever kept the authoritative servers out of reach, the resolvers may still answer.
    if (Status s = ctx.Err(); !s.ok()) return s;
    return AskResolvers(ctx, *bootstrap, fqdn);
  }

 private:
  // The values every answering server has: the authority may validate against any of them.
  TxtResult AskAuthority(const core::Context& ctx, const Authority& authority) const {
    // The name servers answer from their own zone data, so recursion is not requested.
    const ChannelOptions direct{.timeout = options_.query_timeout, .tries = options_.tries, .recursion = false};
    std::vector<DnsChannel> channels;
    channels.reserve(authority.servers.size());
    // Each name server gets one channel with all its addresses, so a server with several addresses
    // still counts as one in the intersection.
    for (const std::vector<std::string>& addresses : authority.servers) {
      auto channel = DnsChannel::FromAddresses(direct, addresses, options_.nameserver_port);
      if (!channel.ok()) return channel.status();
      channels.push_back(std::move(*channel));
    }
    std::vector<DnsQuestion> questions;
    // The questions point into `channels`, so they are built only once that vector has reached its
    // final size; growing it later could move the channels.
    for (DnsChannel& channel : channels) questions.push_back({&channel, authority.name, ns_t_txt});
    auto replies = Exchange(ctx, questions);
    if (!replies.ok()) return replies.status();
    std::optional<std::vector<std::string>> common;
    // This error stands if there are no replies at all; otherwise the last failing server's error
    // takes its place. It is returned only when no server answered.
    TxtResult last_error = Status::Error("DNS 区域 " + authority.zone + " 没有可用的 NS 服务器",
                                         core::ErrorKind::kUnavailable);
    for (const DnsReply& reply : *replies) {
      TxtResult values = TxtFromReply(authority.name, reply);
      // A server that fails is left out and does not empty the result: {new} and a timeout give
      // {new}.
      if (!values.ok()) {
        last_error = values;
        continue;
      }
      if (!common) {
        common = std::move(*values);
      } else {
        // Keeps what this server has too: {old, new} followed by {new} leaves {new}. A server that
        // answers without the record empties the set, so a lagging one holds the check back.
        std::erase_if(*common, [&](const std::string& v) {
          return std::find(values->begin(), values->end(), v) == values->end();
        });
      }
    }
    if (!common) return last_error;
    return *common;
  }

  AuthoritativeOptions options_;
};

}  // namespace

std::vector<std::string> ParseResolverList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes text.size() because a trailing comma puts `pos` there, where substr gives
  // an empty item that is dropped. For "a, ,b" the items are "a", a blank and "b", and the result
  // is a and b.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = core::TrimSpace(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::unique_ptr<TXTResolver> NewAresResolver(std::vector<std::string> resolvers) {
  if (resolvers.empty()) {
    // A variable holding just commas and blanks parses to an empty list and so leads to the
    // authoritative lookup, like an unset one.
    if (auto env = core::GetEnv("KELPO_DNS_RESOLVERS")) resolvers = ParseResolverList(*env);
  }
  // Given resolvers are asked as they are: test servers such as pebble-challtestsrv
  // do not answer SOA, so no zone could be found through them.
  if (!resolvers.empty()) return std::make_unique<DirectResolver>(std::move(resolvers));
  return NewAuthoritativeResolver();
}

std::unique_ptr<TXTResolver> NewAuthoritativeResolver(AuthoritativeOptions options) {
  return std::make_unique<AuthoritativeResolver>(std::move(options));
}

}  // namespace kelpo::acme
