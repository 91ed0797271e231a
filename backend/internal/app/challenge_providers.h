// The DNS provider factory behind the narrow interface the certificate
// service holds.
#pragma once

#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/dnsprovider/factory.h"

namespace kelpo::app {

// The DNS provider factory as the certificate service asks for it.
class ChallengeProviders : public certservice::ProviderFactory {
 public:
  explicit ChallengeProviders(const dnsprovider::ProviderFactory* factory) : factory_(factory) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const secretstore::Values& credentials) override {
    return factory_->Create(provider_id, credentials);
  }

 private:
  const dnsprovider::ProviderFactory* factory_;
};

}  // namespace kelpo::app
