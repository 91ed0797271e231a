// Certificate issuance for one request through an ACME CA with dns-01.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/internal/acme/account.h"
#include "backend/internal/acme/challenge_provider.h"
#include "backend/internal/acme/client.h"
#include "backend/internal/acme/directory_urls.h"
#include "backend/internal/certificate/resource.h"

namespace kelpo::acme {

struct ObtainRequest {
  std::vector<std::string> domains;
  std::string account_email;  // informational
  std::string environment;    // "staging" or "production"; empty means production
  std::string preferred_chain;
  std::string replaces;  // certificate ID of the certificate being renewed (RFC 9773); may be empty
  std::string profile;   // ACME profile; empty: the CA's default
  std::string key_type;  // certificate key (key_types.h); empty: RSA 2048
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual core::Result<certificate::Resource> Obtain(const core::Context& ctx, const ObtainRequest& request) = 0;
};

// (account user, challenge provider, environment) → issuer; the user must
// outlive the issuer and receives a registration made during Obtain.
using IssuerFactory = std::function<std::unique_ptr<Issuer>(AccountUser*, ChallengeProvider*, const std::string&)>;

// Collaborators with real defaults; tests point them at loopback peers.
struct IssuerDeps {
  DirectoryURLs directories = DirectoryURLs::FromEnvironment(config::ProcessEnv());
  httpclient::Client* http = nullptr;        // absent: a libcurl client with the user agent
  TXTResolver* resolver = nullptr;   // absent: c-ares (KELPO_DNS_RESOLVERS, else the zone's authoritative servers)
  core::Env* env = core::Env::Default();
  logging::Logger* logger = nullptr;  // receives clean-up failures
};

class ACMEIssuer : public Issuer {
 public:
  ACMEIssuer(AccountUser* user, ChallengeProvider* provider, std::string environment,
             core::Duration propagation_timeout, core::Duration propagation_interval, IssuerDeps deps = {})
      : user_(user),
        provider_(provider),
        environment_(std::move(environment)),
        propagation_timeout_(propagation_timeout),
        propagation_interval_(propagation_interval),
        deps_(std::move(deps)) {}

  core::Result<certificate::Resource> Obtain(const core::Context& ctx, const ObtainRequest& request) override;

 private:
  AccountUser* user_;
  ChallengeProvider* provider_;
  std::string environment_;
  core::Duration propagation_timeout_;
  core::Duration propagation_interval_;
  IssuerDeps deps_;
};

// The composition's factory: every issuer gets the configured propagation
// timing (seconds from the "acme" configuration section, used as given).
IssuerFactory NewIssuerFactory(core::Duration propagation_timeout, core::Duration propagation_interval,
                               IssuerDeps deps = {});

// Passes Present/CleanUp through and answers a fixed propagation timing.
class PropagationProvider : public ChallengeProvider {
 public:
  PropagationProvider(ChallengeProvider* inner, PropagationTiming timing) : inner_(inner), timing_(timing) {}
  core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    return inner_->Present(ctx, domain, token, key_auth);
  }
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    return inner_->CleanUp(ctx, domain, token, key_auth);
  }
  std::optional<PropagationTiming> Timeout() const override { return timing_; }

 private:
  ChallengeProvider* inner_;
  PropagationTiming timing_;
};

}  // namespace kelpo::acme
