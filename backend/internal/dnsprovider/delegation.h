// CNAME delegation: the record of the domain being validated is written by
// another provider under a dedicated validation domain, which the domain's
// "_acme-challenge" name points to with a CNAME the operator keeps.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/acme/challenge_provider.h"

namespace kelpo::dnsprovider {

class DelegationProvider : public acme::ChallengeProvider {
 public:
  DelegationProvider(std::string delegated_domain, std::unique_ptr<acme::ChallengeProvider> target)
      : delegated_domain_(std::move(delegated_domain)), target_(std::move(target)) {}

  // The target writes and removes "_acme-challenge.<delegated domain>".
  core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;

  const std::string& delegated_domain() const { return delegated_domain_; }

 private:
  std::string delegated_domain_;
  std::unique_ptr<acme::ChallengeProvider> target_;
};

// An empty domain → "CNAME 委派域名无效"; no target → "CNAME 委派目标 Provider 不可用".
core::Result<std::unique_ptr<acme::ChallengeProvider>> NewDelegationProvider(
    std::string delegated_domain, std::unique_ptr<acme::ChallengeProvider> target);

}  // namespace kelpo::dnsprovider
