// Narrow interfaces and operations the API server receives from composition
// (the secret store's own views are in secretstore/views.h). Every one may be
// absent; endpoints without their collaborator answer 501.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/certificate/saved_resource.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/config/config.h"
#include "backend/internal/deployment/report.h"

namespace kelpo::httpapi {

using ReadinessCheck = std::function<core::Status(const core::Context&)>;

// Issues, deploys, verifies and notifies for one domain; `certificate` and
// `report` are filled as far as the run got, also beside an error.
using IssueCertificateFn = std::function<core::Status(const core::Context& ctx, const std::string& domain_id,
                                                      certservice::IssueResult* certificate,
                                                      deployment::Report* report)>;

// Installs the certificate in use on the domain's servers again; filled as
// far as the run got, also beside an error.
using DeployCertificateFn = IssueCertificateFn;

// Imports local PEM files for a domain and installs them; filled as far as
// the run got, also beside an error.
using ImportCertificateFn =
    std::function<core::Status(const core::Context& ctx, const certservice::ImportRequest& request,
                               certservice::IssueResult* certificate, deployment::Report* report)>;

// Puts an earlier certificate version of a domain back in use.
using RestoreVersionFn = std::function<core::Result<certservice::IssueResult>(
    const core::Context& ctx, const std::string& domain_id, const std::string& version)>;

// The ACME profiles (name → description) the environment's CA offers.
using ListProfilesFn = std::function<core::Result<std::map<std::string, std::string>>(const core::Context& ctx,
                                                                                     const std::string& environment)>;

// One complete renewal run; refused while another one is in progress.
using RunRenewalFn = std::function<core::Result<certservice::RenewalReport>(const core::Context& ctx)>;

// Installs a new renewal policy in the running scheduler.
using UpdateRenewalPolicyFn = std::function<void(const certservice::RenewalPolicy& policy)>;

// Hands a newly saved configuration (settings, completed setup) to the running
// services. `released` runs once no operation works with the previous one any
// more (at once when none does); it may be empty.
using ApplyConfigurationFn = std::function<void(const config::Config& next, std::function<void()> released)>;

// Reads the certificate in use of a domain and its stored versions.
class CertificateReader {
 public:
  virtual ~CertificateReader() = default;
  virtual core::Result<certservice::IssueResult> Current(const core::Context& ctx,
                                                         const std::string& domain_id) const = 0;
  virtual core::Result<std::vector<certificate::SavedResource>> ListVersions(const core::Context& ctx,
                                                                             const std::string& domain_id) const = 0;
};

// A CertificateReader over any service with the same two calls (the
// certificate service); `service` must outlive it.
template <typename Service>
class CertificateReaderOf : public CertificateReader {
 public:
  explicit CertificateReaderOf(const Service* service) : service_(service) {}
  core::Result<certservice::IssueResult> Current(const core::Context& ctx,
                                                 const std::string& domain_id) const override {
    return service_->Current(ctx, domain_id);
  }
  core::Result<std::vector<certificate::SavedResource>> ListVersions(const core::Context& ctx,
                                                                     const std::string& domain_id) const override {
    return service_->ListVersions(ctx, domain_id);
  }

 private:
  const Service* service_;
};

}  // namespace kelpo::httpapi
