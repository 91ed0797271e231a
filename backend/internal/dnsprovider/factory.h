// Turns a provider identifier and its credential map into the dns-01
// challenge provider the ACME client and the credential test use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/internal/acme/challenge_provider.h"
#include "backend/internal/core/env.h"
#include "backend/internal/dnsprovider/catalog.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/httpclient/client.h"

namespace kelpo::dnsprovider {

// What the credential test needs of the factory.
class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                        const Credentials& credentials) const = 0;
};

// Keeps no state besides its collaborators; Create may run concurrently and
// builds new client objects every time.
class ChallengeProviderFactory : public ProviderFactory {
 public:
  // The HTTP client a provider's requests go through, by provider id.
  using ClientFor = std::function<httpclient::Client*(const std::string& provider_id)>;

  // `http` must outlive the factory and every provider it built.
  explicit ChallengeProviderFactory(httpclient::Client* http, core::Env* env = core::Env::Default(),
                                    Endpoints endpoints = Endpoints::FromEnvironment(core::ProcessEnv()))
      : ChallengeProviderFactory([http](const std::string&) { return http; }, env, std::move(endpoints)) {}
  // Each provider its own client (to tell their requests apart); every client
  // `http_for` returns must outlive the factory and the providers it built.
  explicit ChallengeProviderFactory(ClientFor http_for, core::Env* env = core::Env::Default(),
                                    Endpoints endpoints = Endpoints::FromEnvironment(core::ProcessEnv()))
      : http_for_(std::move(http_for)), env_(env), endpoints_(std::move(endpoints)) {}

  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const Credentials& credentials) const override;

 private:
  core::Result<std::unique_ptr<acme::ChallengeProvider>> CreateGoogle(const Credentials& cleaned) const;
  core::Result<std::unique_ptr<acme::ChallengeProvider>> CreateDelegation(const Credentials& cleaned) const;

  const ClientFor http_for_;
  core::Env* env_;
  Endpoints endpoints_;
};

}  // namespace kelpo::dnsprovider
