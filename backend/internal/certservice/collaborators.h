// What the certificate service and the renewal scheduler need from the rest
// of the system, as narrow interfaces.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/acme/account.h"
#include "backend/internal/acme/challenge_provider.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/acme/renewal_info.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/domain/renewal_state.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::certservice {

// The domain records whose certificate state the service drives.
class DomainStateRepository {
 public:
  virtual ~DomainStateRepository() = default;
  virtual core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id,
                                              const std::string& status,
                                              std::optional<core::TimePoint> expires_at) = 0;
};

// Reads one credential map from the secret store.
using CredentialReader = secretstore::Getter;

// Builds the dns-01 provider of a DNS service from its credentials.
class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                        const secretstore::Values& credentials) = 0;
};

// Loads (or makes) and stores the ACME account of an environment.
using AccountManager = acme::AccountManager;

// Every domain, ordered by name.
class DomainLister {
 public:
  virtual ~DomainLister() = default;
  virtual core::Result<std::vector<domain::Domain>> List(const core::Context& ctx) = 0;
};

// Obtains (and, through the workflow, installs) a domain's certificate.
class CertificateIssuer {
 public:
  virtual ~CertificateIssuer() = default;
  virtual core::Result<IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) = 0;
};

// The facts of a domain's current certificate the scheduler plans with.
struct CertificateFacts {
  std::string certificate_id;  // RFC 9773; empty when the certificate has none
  core::TimePoint not_before;
  core::TimePoint not_after;
};

// Reads a domain's current certificate and asks its CA for the renewal window.
class RenewalInfoSource {
 public:
  virtual ~RenewalInfoSource() = default;
  virtual core::Result<CertificateFacts> Inspect(const core::Context& ctx, const domain::Domain& d) = 0;
  // nullopt: the domain's CA offers no renewal information.
  virtual core::Result<std::optional<acme::RenewalInfo>> Window(const core::Context& ctx, const domain::Domain& d,
                                                                const std::string& certificate_id) = 0;
};

// Where the scheduler keeps its per-domain state between runs.
class RenewalStateStore {
 public:
  virtual ~RenewalStateStore() = default;
  virtual core::Result<std::vector<domain::RenewalState>> List(const core::Context& ctx) = 0;
  virtual core::Status Put(const core::Context& ctx, const domain::RenewalState& state) = 0;
};

}  // namespace kelpo::certservice
