/*
 * Passes both halves of a challenge to the wrapped provider, swapping the caller's domain for the
 * fixed validation domain and leaving the token and key authorization unchanged, so the same
 * record is written and later removed.
 */
#include "backend/internal/dnsprovider/delegation.h"

#include "backend/internal/dnsprovider/errors.h"

namespace kelpo::dnsprovider {

core::Status DelegationProvider::Present(const core::Context& ctx, const std::string&, const std::string& token,
                                         const std::string& key_auth) {
  return target_->Present(ctx, delegated_domain_, token, key_auth);
}

core::Status DelegationProvider::CleanUp(const core::Context& ctx, const std::string&, const std::string& token,
                                         const std::string& key_auth) {
  return target_->CleanUp(ctx, delegated_domain_, token, key_auth);
}

core::Result<std::unique_ptr<acme::ChallengeProvider>> NewDelegationProvider(
    std::string delegated_domain, std::unique_ptr<acme::ChallengeProvider> target) {
  // The constructor accepts anything and both methods dereference the target unchecked, so these
  // two tests are what guarantees a usable object.
  if (delegated_domain.empty()) return MarkedError(ErrInvalidDelegatedDomain(), "CNAME 委派域名无效");
  if (!target) return MarkedError(ErrDelegatedProviderUnavailable(), "CNAME 委派目标 Provider 不可用");
  return std::unique_ptr<acme::ChallengeProvider>(new DelegationProvider(std::move(delegated_domain), std::move(target)));
}

}  // namespace kelpo::dnsprovider
