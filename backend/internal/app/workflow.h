// The certificate workflow: obtain or import a certificate through the
// certificate service, install it on every server linked to the domain, check
// over HTTPS that the public name presents it, record a failed deployment in
// the domain's state and send a notification about every outcome.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/app/domain_operations.h"
#include "backend/internal/certificate/remote_validator.h"
#include "backend/internal/certificate/validator.h"
#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/deployment/report.h"
#include "backend/internal/deployment/service.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/notification/service.h"

namespace kelpo::app {

// The certificate service's issuing side.
class CertificateOperations {
 public:
  virtual ~CertificateOperations() = default;
  virtual core::Result<certservice::IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) = 0;
  virtual core::Result<certservice::IssueResult> Import(const core::Context& ctx,
                                                        const certservice::ImportRequest& request) = 0;
};

// The servers linked to a domain, ordered by name then identifier.
class DomainServers {
 public:
  virtual ~DomainServers() = default;
  virtual core::Result<std::vector<deployment::Server>> ListServersByDomainID(const core::Context& ctx,
                                                                             const std::string& domain_id) = 0;
};

// Installs saved certificate files on resolved targets.
class Deployer {
 public:
  virtual ~Deployer() = default;
  virtual core::Result<deployment::Report> DeploySaved(const core::Context& ctx,
                                                       const std::vector<deployment::Target>& targets,
                                                       const deployment::SavedFiles& files) = 0;
};

// Checks the certificate an HTTPS endpoint presents against the expected names.
using RemoteVerifier = std::function<core::Result<certificate::ValidationResult>(
    const core::Context& ctx, const std::string& endpoint, const std::vector<std::string>& expected)>;
using CurrentCertificateFn =
    std::function<core::Result<certservice::IssueResult>(const core::Context& ctx, const std::string& domain_id)>;
using NotifyErrorFn = std::function<void(const core::Status& error)>;

struct CertificateWorkflowResult {
  certservice::IssueResult certificate;
  deployment::Report deployment;
};
// "certificate" and "deployment".
void to_json(nlohmann::json& j, const CertificateWorkflowResult& r);

inline constexpr int kDefaultRemoteVerificationAttempts = 6;
inline constexpr std::chrono::milliseconds kDefaultRemoteVerificationInterval{500};

struct WorkflowDeps {
  CertificateOperations* certificates = nullptr;
  certservice::DomainStateRepository* domains = nullptr;
  DomainServers* servers = nullptr;
  Deployer* deployment = nullptr;
  notification::Notifier* notifier = nullptr;  // optional
  NotifyErrorFn notify_error;                  // optional; absent: logged through `logger`
  RemoteVerifier remote_verifier;              // optional; absent: no HTTPS check
  // The check for domains on the ACME staging environment, whose chains never
  // reach a trusted root; absent: `remote_verifier`.
  RemoteVerifier staging_remote_verifier;
  int remote_verification_attempts = 0;        // zero or negative: 6
  core::Duration remote_verification_interval{};  // zero or negative: 500 ms
  core::Env* env = nullptr;                    // pauses between HTTPS checks; null: real time
  CurrentCertificateFn current_certificate;    // for redeployment
  logging::Logger* logger = nullptr;           // optional
  // Keeps operations on one domain apart; absent: not coordinated.
  const DomainOperations* operations = nullptr;
};

// Holds no state of its own; every call runs on the caller's task and the
// caller's context bounds it. State records of failures are written even
// after a cancellation.
class CertificateWorkflow : public certservice::CertificateIssuer {
 public:
  explicit CertificateWorkflow(WorkflowDeps deps);

  // IssueWithReport without the report: what the renewal scheduler runs.
  core::Result<certservice::IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) override;
  // `out` is filled whenever a certificate was issued, so an issued but not
  // (fully) deployed certificate comes back together with the error.
  core::Status IssueWithReport(const core::Context& ctx, const std::string& domain_id,
                               CertificateWorkflowResult* out);
  core::Status IssueForHTTP(const core::Context& ctx, const std::string& domain_id,
                            certservice::IssueResult* certificate, deployment::Report* report);
  core::Status Import(const core::Context& ctx, const certservice::ImportRequest& request,
                      CertificateWorkflowResult* out);
  // Installs the certificate in use again and marks the domain "valid" on success.
  core::Status DeployCurrent(const core::Context& ctx, const std::string& domain_id,
                             CertificateWorkflowResult* out);

 private:
  using Obtain = std::function<core::Result<certservice::IssueResult>(const core::Context& ctx)>;
  // The domain's operation slot (null without coordination).
  core::Result<std::unique_ptr<DomainOperations::Hold>> Admit(const core::Context& ctx, const std::string& domain_id);
  // Shared by issue and import: obtain, deploy, notify.
  core::Status ObtainAndDeploy(const core::Context& ctx, const std::string& domain_id, const std::string& event_type,
                               const Obtain& obtain, CertificateWorkflowResult* out);
  core::Status Deploy(const core::Context& ctx, const certservice::IssueResult& result, deployment::Report* report);
  core::Status VerifyRemoteDeployment(const core::Context& ctx, const RemoteVerifier& verifier,
                                      const std::string& endpoint,
                                      const std::vector<std::string>& expected);
  void MarkDeploymentError(const core::Context& ctx, const certservice::IssueResult& result);
  void Notify(const core::Context& ctx, const notification::Event& event);
  std::string DomainName(const core::Context& ctx, const std::string& domain_id);

  const WorkflowDeps deps_;
};

// The name checked over HTTPS after deployment: the first certificate name
// that is not a wildcard, else the domain's name without a leading "*.".
std::string VerificationName(const std::vector<std::string>& names, const domain::Domain& d);

// The notification-failure report composition installs: an error-level
// record "发送邮件通知失败" with the key "error".
NotifyErrorFn LogNotificationFailure(logging::Logger* logger);

// ValidateHTTPS of `validator` as the workflow's check.
RemoteVerifier HTTPSVerifier(certificate::RemoteValidator validator);
// The same without the trust-chain step, for staging domains.
RemoteVerifier StagingHTTPSVerifier(certificate::RemoteValidator validator);

}  // namespace kelpo::app
