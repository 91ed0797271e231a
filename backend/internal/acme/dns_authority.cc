/*
 * Finds the servers that hold a DNS record by asking recursive resolvers in three steps, each fed
 * by the one before: CNAME queries give the final name, SOA queries walking up from it give the
 * zone, and NS and address queries give the servers. FindAuthority runs them in that order and
 * stops at the first error. An error from Exchange is passed on unchanged, while an unusable
 * CNAME, SOA or NS reply becomes a kUnavailable error.
 */
#include "backend/internal/acme/dns_authority.h"

#include <arpa/nameser.h>
#include <netdb.h>

#include "backend/internal/acme/dns_message.h"

namespace kelpo::acme {
namespace {

using core::Status;

// Enough for any sane delegation, and a stop for loops.
constexpr int kMaxCnameHops = 8;

Status Unavailable(const std::string& message) { return Status::Error(message, core::ErrorKind::kUnavailable); }

core::Result<DnsReply> Ask(const core::Context& ctx, DnsChannel& channel, const std::string& name, int type) {
  auto replies = Exchange(ctx, {{&channel, name, type}});
  if (!replies.ok()) return replies.status();
  return std::move(replies->front());
}

// A failed query also when it carries no message to read.
Status QueryFailure(const std::string& what, const std::string& name, const DnsReply& reply) {
  return Unavailable("查询 " + name + " 的 " + what + " 记录失败：" + ares_strerror(reply.status));
}

// The name itself, then each parent, until a SOA reply names the zone.
core::Result<std::string> FindZone(const core::Context& ctx, DnsChannel& bootstrap, const std::string& name) {
  // For a.example.com the candidates are a.example.com, example.com and com. A name without a dot
  // turns into the empty string, which ends the loop before the root is asked.
  for (std::string candidate = name; !candidate.empty();) {
    auto reply = Ask(ctx, bootstrap, candidate, ns_t_soa);
    if (!reply.ok()) return reply.status();
    // NXDOMAIN and empty replies count as answered and must not stop the walk, since their
    // authority section can carry the SOA that names the zone.
    if (!reply->Answered()) return QueryFailure("SOA", candidate, *reply);
    if (std::string zone = ZoneFromSoaReply(reply->message, candidate); !zone.empty()) return zone;
    const size_t dot = candidate.find('.');
    candidate = dot == std::string::npos ? "" : candidate.substr(dot + 1);
  }
  return Unavailable("找不到 " + name + " 所在的 DNS 区域");
}

core::Result<std::vector<std::vector<std::string>>> NameServerAddresses(const core::Context& ctx,
                                                                        DnsChannel& bootstrap,
                                                                        const std::string& zone) {
  auto reply = Ask(ctx, bootstrap, zone, ns_t_ns);
  if (!reply.ok()) return reply.status();
  const std::vector<std::string> hosts = reply->status == ARES_SUCCESS ? NameServerHosts(reply->message)
                                                                       : std::vector<std::string>{};
  if (hosts.empty()) {
    return reply->Answered() ? Unavailable("DNS 区域 " + zone + " 没有 NS 记录") : QueryFailure("NS", zone, *reply);
  }
  std::vector<std::vector<std::string>> servers(hosts.size());
  std::vector<DnsQuestion> questions;
  std::vector<size_t> asked_for;  // index into `hosts` of each question
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Glue spares a host its own lookups. With two hosts and glue for the first only, the A and
    // AAAA questions both carry index 1 in asked_for.
    servers[i] = GlueAddresses(reply->message, hosts[i]);
    if (!servers[i].empty()) continue;
    for (int type : {ns_t_a, ns_t_aaaa}) {  // A first keeps IPv4 first
      questions.push_back({&bootstrap, hosts[i], type});
      asked_for.push_back(i);
    }
  }
  if (!questions.empty()) {
    auto replies = Exchange(ctx, questions);
    if (!replies.ok()) return replies.status();
    for (size_t q = 0; q < questions.size(); ++q) {
      // A failed lookup is skipped, not returned: the host may have addresses of the other family,
      // and other hosts may still resolve.
      if ((*replies)[q].status != ARES_SUCCESS) continue;
      const int family = questions[q].type == ns_t_a ? AF_INET : AF_INET6;
      for (std::string& address : AnswerAddresses((*replies)[q].message, family)) {
        servers[asked_for[q]].push_back(std::move(address));
      }
    }
  }
  // Erased only after the replies are stored, because asked_for holds indexes into servers that an
  // earlier removal would shift.
  std::erase_if(servers, [](const std::vector<std::string>& addresses) { return addresses.empty(); });
  if (servers.empty()) return Unavailable("DNS 区域 " + zone + " 的 NS 服务器地址解析失败");
  return servers;
}

}  // namespace

core::Result<std::string> FollowCnames(const core::Context& ctx, DnsChannel& resolvers, const std::string& fqdn) {
  std::string name = CanonicalName(fqdn);
  // Hop 0 asks about the original name, so nine queries follow at most eight CNAMEs: the ninth
  // must find none, or the chain counts as too long.
  for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
    auto reply = Ask(ctx, resolvers, name, ns_t_cname);
    if (!reply.ok()) return reply.status();
    if (!reply->Answered()) return QueryFailure("CNAME", name, *reply);
    std::string target = CnameTarget(reply->message, name);
    if (target.empty()) return name;
    name = std::move(target);
  }
  return Unavailable("CNAME 链过长：" + fqdn);
}

core::Result<Authority> FindAuthority(const core::Context& ctx, DnsChannel& bootstrap, const std::string& fqdn) {
  Authority authority;
  // The record lives where the CNAME points, so that is where its zone is looked for.
  auto name = FollowCnames(ctx, bootstrap, fqdn);
  if (!name.ok()) return name.status();
  authority.name = std::move(*name);
  auto zone = FindZone(ctx, bootstrap, authority.name);
  if (!zone.ok()) return zone.status();
  authority.zone = std::move(*zone);
  auto servers = NameServerAddresses(ctx, bootstrap, authority.zone);
  if (!servers.ok()) return servers.status();
  authority.servers = std::move(*servers);
  return authority;
}

}  // namespace kelpo::acme
