/*
 * Answers the credential test's public DNS questions through the ACME client's DNS code. TXT
 * lookups go to a resolver built once at construction, while CNAMEs are followed here, one query
 * per hop, until a name has no further alias.
 */
#include "backend/internal/setup/public_dns.h"

#include <arpa/nameser.h>

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/dns_exchange.h"
#include "backend/internal/acme/dns_message.h"
#include "backend/internal/core/env_lookup.h"

namespace kelpo::setup {
namespace {

// Enough for any sane delegation; stops CNAME loops.
constexpr int kMaxCnameHops = 8;

class AresPublicDNS : public PublicDNS {
 public:
  explicit AresPublicDNS(std::vector<std::string> resolvers)
      : resolvers_(std::move(resolvers)), txt_(acme::NewAresResolver(resolvers_)) {}

  core::Result<std::vector<std::string>> LookupTXT(const core::Context& ctx, const std::string& fqdn) override {
    return txt_->LookupTXT(ctx, fqdn);
  }

  core::Result<std::string> FollowCNAME(const core::Context& ctx, const std::string& fqdn) override {
    std::vector<std::string> servers = resolvers_;
    if (servers.empty()) {
      // Read on each call, and only when no resolvers were passed in.
      if (auto env = core::GetEnv("KELPO_DNS_RESOLVERS")) servers = acme::ParseResolverList(*env);
    }
    auto channel = servers.empty() ? acme::DnsChannel::System({}) : acme::DnsChannel::FromList({}, servers);
    if (!channel.ok()) return channel.status();
    std::string name = acme::CanonicalName(fqdn);
    // Eight aliases are allowed: hops 0 to 7 follow them, and hop 8 confirms that the last name
    // has none. A ninth alias ends in the error below.
    for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
      auto replies = acme::Exchange(ctx, {{&*channel, name, ns_t_cname}});
      if (!replies.ok()) return replies.status();
      // An unanswered query must not pass for "no CNAME", or the caller would take the alias for
      // the final name.
      if (!replies->front().Answered()) {
        return core::Status::Error("查询 " + name + " 的 CNAME 记录失败", core::ErrorKind::kUnavailable);
      }
      std::string target = acme::CnameTarget(replies->front().message, name);
      if (target.empty()) return name + ".";
      name = std::move(target);
    }
    return core::Status::Error("CNAME 链过长：" + fqdn, core::ErrorKind::kUnavailable);
  }

 private:
  // Must stay declared before txt_, whose initialiser reads it.
  std::vector<std::string> resolvers_;
  std::unique_ptr<acme::TXTResolver> txt_;
};

}  // namespace

std::unique_ptr<PublicDNS> NewPublicDNS(std::vector<std::string> resolvers) {
  return std::make_unique<AresPublicDNS>(std::move(resolvers));
}

}  // namespace kelpo::setup
