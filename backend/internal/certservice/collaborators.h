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
#include "backend/internal/domain/renewal_candidates.h"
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

// The domains a renewal run reads: at least every automatically renewed
// one expiring by `expiring_by`, never issued, or whose stored state asks
// for a look by `now` (or whose certificate changed since it was read).
// More is harmless: the scheduler decides per domain.
class DomainLister {
 public:
  virtual ~DomainLister() = default;
  virtual core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context& ctx,
                                                                        const domain::RenewalCandidateQuery& q) = 0;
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
  // The states of those of `domain_ids` that have one.
  virtual core::Result<std::vector<domain::RenewalState>> ListFor(const core::Context& ctx,
                                                                  const std::vector<std::string>& domain_ids) = 0;
  // Saves the whole state; its `recheck` mark is cleared.
  virtual core::Status Put(const core::Context& ctx, const domain::RenewalState& state) = 0;
};

}  // namespace kelpo::certservice
