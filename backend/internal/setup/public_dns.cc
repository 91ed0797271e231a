#include "backend/internal/setup/public_dns.h"

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/dns_authority.h"
#include "backend/internal/acme/dns_exchange.h"
#include "backend/internal/core/env_lookup.h"

namespace kelpo::setup {
namespace {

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
      if (auto env = core::GetEnv("KELPO_DNS_RESOLVERS")) servers = acme::ParseResolverList(*env);
    }
    auto channel = servers.empty() ? acme::DnsChannel::System({}) : acme::DnsChannel::FromList({}, servers);
    if (!channel.ok()) return channel.status();
    auto name = acme::FollowCnames(ctx, *channel, fqdn);
    if (!name.ok()) return name.status();
    return *name + ".";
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
