// The certificate service: obtains a domain's certificate through ACME,
// imports one from files, and reads, validates and lists the one in use. It
// drives the domain's certificate state while it issues ("issuing", then
// "valid" or "failed") and stores every certificate through the file store.
// Deployment and notification belong to the workflow around it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backend/internal/acme/issuer.h"
#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certificate/validator.h"
#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/live_value.h"

namespace kelpo::certservice {

struct ServiceDeps {
  DomainStateRepository* repository = nullptr;
  CredentialReader* credentials = nullptr;
  ProviderFactory* providers = nullptr;
  AccountManager* accounts = nullptr;
  certificate::FileStore store;  // the configured certificate and backup roots
  acme::IssuerFactory new_issuer;
  std::string preferred_chain;  // empty: the authority's default chain
  core::Env* env = nullptr;      // clock of the validity checks; null: system clock
};

// Calls may run from several tasks at once; callers keep two operations on
// one domain apart. Each call works with the configuration in force when it
// started.
class Service {
 public:
  Service(config::Config cfg, ServiceDeps deps);

  // Installs the configuration later calls work with (settings and setup
  // changes). `released` runs once no call works with the replaced one, e.g.
  // to delete the DNS credential only it named.
  void UpdateConfig(config::Config cfg, std::function<void()> released = nullptr);

  core::Result<IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) const;
  // No domain record and no state: the setup wizard keeps the result so it
  // can roll the files back if setup fails later.
  core::Result<certificate::SavedResource> IssueForSetup(const core::Context& ctx,
                                                         const SetupCertificateRequest& request) const;
  core::Result<IssueResult> Import(const core::Context& ctx, const ImportRequest& request) const;
  core::Result<IssueResult> Current(const core::Context& ctx, const std::string& domain_id) const;
  // Current, then the files on disk with the chain verified against the
  // system roots (not for a domain on the ACME staging environment).
  core::Result<certificate::ValidationResult> ValidateCurrent(const core::Context& ctx,
                                                              const std::string& domain_id) const;
  // Zero or one entry: only the version in use is kept.
  core::Result<std::vector<certificate::SavedResource>> ListVersions(const core::Context& ctx,
                                                                     const std::string& domain_id) const;
  core::Result<IssueResult> RestoreVersion(const core::Context& ctx, const std::string& domain_id,
                                           const std::string& version) const;

 private:
  // Steps after the domain was marked "issuing"; any error here marks it "failed".
  core::Result<certificate::SavedResource> ObtainAndSave(const core::Context& ctx, const config::Config& cfg,
                                                         const domain::Domain& d,
                                                         const std::vector<std::string>& names,
                                                         const std::string& provider_id) const;
  // Obtains with the account and always stores the account afterwards.
  core::Result<certificate::Resource> Obtain(const core::Context& ctx, acme::AccountUser* account,
                                             acme::ChallengeProvider* provider, const acme::ObtainRequest& request,
                                             const char* save_prefix) const;
  // The RFC 9773 ID of the certificate in use, which a renewal order names
  // (a CA with renewal information exempts such orders from its limits);
  // empty when there is none.
  std::string ReplacedCertificateID(const core::Context& ctx, const domain::Domain& d) const;
  core::Result<IssueResult> CurrentOf(const core::Context& ctx, const domain::Domain& d) const;
  core::Result<domain::Domain> LoadDomain(const core::Context& ctx, const std::string& domain_id) const;
  core::Env* Env() const;

  core::LiveValue<config::Config> config_;
  const ServiceDeps deps_;
};

// The names a domain's certificate must cover: its SANs for "san", else its
// name; normalised (lower case, unique, sorted).
core::Result<std::vector<std::string>> RequestedDomains(const domain::Domain& d);

// A trimmed, cleaned local path; "<label>不能为空" / "<label>路径无效".
core::Result<std::string> CleanInputPath(std::string_view value, std::string_view label);

}  // namespace kelpo::certservice
