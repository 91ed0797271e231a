// The concrete services and repositories seen through the narrow interfaces
// the certificate service, the workflow and the renewal scheduler hold.
#pragma once

#include "backend/internal/app/workflow.h"
#include "backend/internal/certservice/service.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/server_repository.h"

namespace kelpo::app {

// Lookups, state writes and the renewal candidates of the domain repository.
class RepositoryDomains : public certservice::DomainStateRepository, public certservice::DomainLister {
 public:
  // The repository is borrowed and must outlive the adapter. One adapter can serve both the
  // certificate service and the scheduler, since it implements both interfaces.
  explicit RepositoryDomains(repository::DomainRepository* repo) : repo_(repo) {}
  core::Result<domain::Domain> GetByID(const core::Context& ctx, const std::string& id) override {
    return repo_->GetByID(ctx, id);
  }
  core::Status UpdateCertificateState(const core::Context& ctx, const std::string& id, const std::string& status,
                                      std::optional<core::TimePoint> expires_at) override {
    // An absent expiry is passed on as absent; what that does to the stored value is up to the
    // repository.
    return repo_->UpdateCertificateState(ctx, id, status, expires_at);
  }
  core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context& ctx,
                                                                const domain::RenewalCandidateQuery& q) override {
    // Which domains qualify is decided by the repository's query; nothing is filtered or added
    // here.
    return repo_->ListRenewalCandidates(ctx, q);
  }

 private:
  repository::DomainRepository* repo_;
};

// The renewal scheduler's per-domain state in its table.
class RepositoryRenewalStates : public certservice::RenewalStateStore {
 public:
  // Takes the SQL class itself, and exposes only the two calls the scheduler's interface has.
  // Other reads, such as Get or List, go to the repository directly.
  explicit RepositoryRenewalStates(repository::SQLRenewalStateRepository* repo) : repo_(repo) {}
  core::Result<std::vector<domain::RenewalState>> ListFor(const core::Context& ctx,
                                                          const std::vector<std::string>& domain_ids) override {
    return repo_->ListFor(ctx, domain_ids);
  }
  core::Status Put(const core::Context& ctx, const domain::RenewalState& state) override {
    return repo_->Put(ctx, state);
  }

 private:
  repository::SQLRenewalStateRepository* repo_;
};

// DomainServers promises servers ordered by name, then identifier. The list is passed on unsorted,
// so the repository's query has to keep that order.
class RepositoryServers : public DomainServers {
 public:
  explicit RepositoryServers(repository::ServerRepository* repo) : repo_(repo) {}
  core::Result<std::vector<deployment::Server>> ListServersByDomainID(const core::Context& ctx,
                                                                     const std::string& domain_id) override {
    return repo_->ListServersByDomainID(ctx, domain_id);
  }

 private:
  repository::ServerRepository* repo_;
};

// Report and error come back unchanged. Being a Deployer, it can be wrapped by another one, such
// as MeteredDeployer, without the workflow noticing.
class ServiceDeployer : public Deployer {
 public:
  explicit ServiceDeployer(const deployment::Service* service) : service_(service) {}
  core::Result<deployment::Report> DeploySaved(const core::Context& ctx, const std::vector<deployment::Target>& targets,
                                               const deployment::SavedFiles& files) override {
    return service_->DeploySaved(ctx, targets, files);
  }

 private:
  const deployment::Service* service_;
};

// Issue and Import serve the workflow through the interface. Current is not part of that interface
// and is handed over separately, as the function in WorkflowDeps::current_certificate.
class ServiceCertificates : public CertificateOperations {
 public:
  explicit ServiceCertificates(const certservice::Service* service) : service_(service) {}
  core::Result<certservice::IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) override {
    return service_->Issue(ctx, domain_id);
  }
  core::Result<certservice::IssueResult> Import(const core::Context& ctx,
                                                const certservice::ImportRequest& request) override {
    return service_->Import(ctx, request);
  }
  // `Current` of the service, as the workflow's redeployment reader.
  CurrentCertificateFn Current() const {
    // Captures a copy of the service pointer rather than `this`, so the function stays usable
    // after the adapter is gone, as long as the service itself lives.
    return [service = service_](const core::Context& ctx, const std::string& domain_id) {
      return service->Current(ctx, domain_id);
    };
  }

 private:
  // Borrowed and const: only const methods of the service can be called from here.
  const certservice::Service* service_;
};

}  // namespace kelpo::app
