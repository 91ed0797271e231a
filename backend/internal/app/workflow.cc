/*
 * Takes a certificate from issue, import or the current one, installs it on the domain's servers
 * and checks over HTTPS that the public name presents it. The public entries lead to
 * ObtainAndDeploy or DeployCurrent, which first ask Admit for the domain's hold and then run under
 * its context. Both share Deploy, record a failed deployment in the domain's state and send an
 * event with the outcome. A deployment error does not undo the certificate, which is still handed
 * back through the out parameter.
 */
#include "backend/internal/app/workflow.h"

#include "backend/internal/core/text.h"
#include "backend/internal/deployment/server.h"

namespace kelpo::app {
namespace {

using core::Status;
using certservice::IssueResult;

// Used for every issue that passes through IssueWithReport, first-time and HTTP-started ones
// included.
constexpr char kIssueEvent[] = "certificate_renewal";
constexpr char kImportEvent[] = "certificate_import";
constexpr char kDeployEvent[] = "certificate_deploy";
constexpr char kEventSuccess[] = "success";
// "error" means the certificate was obtained but its deployment failed; "failed" means there is no
// certificate at all.
constexpr char kEventError[] = "error";
constexpr char kEventFailed[] = "failed";
constexpr char kReportSuccess[] = "success";

// The certificate's names, expiry and report keep their defaults, as nothing was obtained.
notification::Event FailedEvent(const std::string& type, const std::string& domain_id, const std::string& name,
                                const Status& error) {
  notification::Event e;
  e.type = type;
  e.status = kEventFailed;
  e.domain_id = domain_id;
  e.domain = name;
  e.error = error.message();
  return e;
}

notification::Event OutcomeEvent(const std::string& type, const std::string& name, const IssueResult& result,
                                 const deployment::Report& report, const Status& error) {
  notification::Event e;
  e.type = type;
  e.status = error.ok() ? kEventSuccess : kEventError;
  e.domain_id = result.domain_id;
  e.domain = name;
  e.domains = result.domains;
  e.expires_at = result.saved.not_after;
  e.deployment = report;
  e.error = error.message();
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const CertificateWorkflowResult& r) {
  j = nlohmann::json{{"certificate", r.certificate}, {"deployment", r.deployment}};
}

std::string VerificationName(const std::vector<std::string>& names, const domain::Domain& d) {
  for (const std::string& raw : names) {
    const std::string name = core::TrimSpace(raw);
    if (!name.empty() && !core::StartsWith(name, "*.")) return name;
  }
  std::string name = core::TrimSpace(d.name);
  if (core::StartsWith(name, "*.")) name.erase(0, 2);
  return name;
}

NotifyErrorFn LogNotificationFailure(logging::Logger* logger) {
  return [logger](const Status& error) {
    if (logger != nullptr) logger->Error("发送邮件通知失败", {logging::ErrAttr(error)});
  };
}

RemoteVerifier HTTPSVerifier(certificate::RemoteValidator validator) {
  return [validator = std::move(validator)](const core::Context& ctx, const std::string& endpoint,
                                            const std::vector<std::string>& expected) {
    return validator.ValidateHTTPS(ctx, endpoint, expected);
  };
}

// The validator is taken by value, so switching off the chain check leaves the caller's own
// unchanged.
RemoteVerifier StagingHTTPSVerifier(certificate::RemoteValidator validator) {
  validator.verify_chain = false;
  return HTTPSVerifier(std::move(validator));
}

// Defaults are filled in before deps_ is built, so the other methods can call notify_error and env
// without a null check and count on at least one verification attempt. certificates, domains,
// servers and deployment get no default; the entry methods check those they need.
CertificateWorkflow::CertificateWorkflow(WorkflowDeps deps) : deps_([&] {
  if (!deps.notify_error) deps.notify_error = LogNotificationFailure(deps.logger);
  if (deps.remote_verification_attempts <= 0) deps.remote_verification_attempts = kDefaultRemoteVerificationAttempts;
  if (deps.remote_verification_interval <= core::Duration::zero()) {
    deps.remote_verification_interval = kDefaultRemoteVerificationInterval;
  }
  if (deps.env == nullptr) deps.env = core::Env::Default();
  if (!deps.staging_remote_verifier) deps.staging_remote_verifier = deps.remote_verifier;
  return std::move(deps);
}()) {}

// A failed deployment makes this an error too, although the certificate was obtained; callers that
// need both use IssueWithReport.
core::Result<IssueResult> CertificateWorkflow::Issue(const core::Context& ctx, const std::string& domain_id) {
  CertificateWorkflowResult out;
  KELPO_RETURN_IF_ERROR(IssueWithReport(ctx, domain_id, &out));
  return out.certificate;
}

Status CertificateWorkflow::IssueWithReport(const core::Context& ctx, const std::string& domain_id,
                                            CertificateWorkflowResult* out) {
  return ObtainAndDeploy(ctx, domain_id, kIssueEvent,
                         [&](const core::Context& op) { return deps_.certificates->Issue(op, domain_id); }, out);
}

Status CertificateWorkflow::IssueForHTTP(const core::Context& ctx, const std::string& domain_id,
                                         IssueResult* certificate, deployment::Report* report) {
  CertificateWorkflowResult out;
  // Both outputs are filled on failure as well, so the caller can show the certificate and the
  // servers that did take it.
  const Status s = IssueWithReport(ctx, domain_id, &out);
  *certificate = std::move(out.certificate);
  *report = std::move(out.deployment);
  return s;
}

Status CertificateWorkflow::Import(const core::Context& ctx, const certservice::ImportRequest& request,
                                   CertificateWorkflowResult* out) {
  return ObtainAndDeploy(ctx, request.domain_id, kImportEvent,
                         [&](const core::Context& op) { return deps_.certificates->Import(op, request); }, out);
}

// Three outcomes: an error when refused, a null hold when no operations gate is configured,
// otherwise the held lease. Callers must test the pointer as well as the status.
core::Result<std::unique_ptr<DomainOperations::Hold>> CertificateWorkflow::Admit(const core::Context& ctx,
                                                                                const std::string& domain_id) {
  if (deps_.operations == nullptr) return std::unique_ptr<DomainOperations::Hold>();
  // Trimmed so that "d1" and " d1 " compete for the same lease.
  return deps_.operations->Begin(ctx, core::TrimSpace(domain_id));
}

// An error with an empty out means that no certificate was obtained; an error with a filled out
// means that it was, and deploying or verifying it failed.
Status CertificateWorkflow::ObtainAndDeploy(const core::Context& caller, const std::string& domain_id,
                                            const std::string& event_type, const Obtain& obtain,
                                            CertificateWorkflowResult* out) {
  *out = {};
  if (deps_.certificates == nullptr || deps_.domains == nullptr || deps_.servers == nullptr ||
      deps_.deployment == nullptr) {
    return Status::Error("证书部署流程未初始化");
  }
  // Refused before anything happens: no state change and no notification.
  auto hold = Admit(caller, domain_id);
  if (!hold.ok()) return hold.status();
  // hold stays alive until the return, so the lease also covers the deployment, the state update
  // and the notification. ctx may refer into it.
  const core::Context& ctx = *hold ? (*hold)->ctx() : caller;
  const std::string name = DomainName(ctx, domain_id);
  auto result = obtain(ctx);
  if (!result.ok()) {
    // The certificate service has already recorded the domain's state.
    Notify(ctx, FailedEvent(event_type, domain_id, name, result.status()));
    return result.status();
  }
  deployment::Report report;
  const Status deployed = Deploy(ctx, *result, &report);
  if (!deployed.ok()) MarkDeploymentError(ctx, *result);
  // The event copies from result and report, so it is built before both are moved into out.
  Notify(ctx, OutcomeEvent(event_type, name, *result, report, deployed));
  *out = {std::move(*result), std::move(report)};
  return deployed;
}

// Deploys the certificate in use without obtaining a new one. Failing to load it returns at once,
// with no state change and no event, since nothing was attempted on the servers.
Status CertificateWorkflow::DeployCurrent(const core::Context& caller, const std::string& domain_id,
                                          CertificateWorkflowResult* out) {
  *out = {};
  if (!deps_.current_certificate || deps_.domains == nullptr || deps_.servers == nullptr ||
      deps_.deployment == nullptr) {
    return Status::Error("当前证书部署流程未初始化");
  }
  auto hold = Admit(caller, domain_id);
  if (!hold.ok()) return hold.status();
  const core::Context& ctx = *hold ? (*hold)->ctx() : caller;
  auto result = deps_.current_certificate(ctx, domain_id);
  if (!result.ok()) return result.status();
  deployment::Report report;
  Status s = Deploy(ctx, *result, &report);
  // Success writes the valid state back, which clears an error left by an earlier failed
  // deployment. If that write fails the call reports an error even though the servers have the
  // certificate.
  if (!s.ok()) {
    MarkDeploymentError(ctx, *result);
  } else if (Status marked = deps_.domains->UpdateCertificateState(ctx, result->domain_id, domain::kStatusValid,
                                                                   result->saved.not_after);
             !marked.ok()) {
    s = Status::Wrap("证书部署成功，但更新域名证书状态失败：", marked);
  }
  // No name is looked up here; the event identifies the domain by its id and the certificate's
  // names.
  Notify(ctx, OutcomeEvent(kDeployEvent, "", *result, report, s));
  *out = {std::move(*result), std::move(report)};
  return s;
}

// Resolves paths, installs, then verifies, stopping at the first step that fails. The report stays
// empty until the deployer has returned one.
Status CertificateWorkflow::Deploy(const core::Context& ctx, const IssueResult& result, deployment::Report* report) {
  *report = {};
  auto d = deps_.domains->GetByID(ctx, result.domain_id);
  if (!d.ok()) return Status::Wrap("查询域名配置失败：", d.status());
  auto servers = deps_.servers->ListServersByDomainID(ctx, result.domain_id);
  if (!servers.ok()) return Status::Wrap("查询域名部署服务器失败：", servers.status());
  // Every path is resolved before anything is installed.
  std::vector<deployment::Target> targets;
  targets.reserve(servers->size());
  for (const deployment::Server& server : *servers) {
    deployment::Target target = server;
    if (Status s = deployment::ResolveServerPaths(d->name, d->certificate_type, &target); !s.ok()) {
      return Status::Wrap("解析服务器 " + server.name + " 的证书路径失败：", s);
    }
    targets.push_back(std::move(target));
  }
  auto deployed = deps_.deployment->DeploySaved(
      ctx, targets,
      deployment::SavedFiles{result.saved.certificate_path, result.saved.fullchain_path,
                             result.saved.private_key_path});
  if (!deployed.ok()) return deployed.status();
  *report = *deployed;
  // The report is already copied out, so the caller keeps the counts: with 2 servers done and 1
  // failed, the error names both numbers and the HTTPS check is skipped.
  if (report->status != kReportSuccess) {
    return Status::Error("证书部署未全部成功：成功 " + std::to_string(report->success) + " 台，失败 " +
                         std::to_string(report->failed) + " 台");
  }
  // Also with no servers at all: the public name must present the certificate.
  if (!deps_.remote_verifier) return Status::OK();
  const std::string name = VerificationName(result.domains, *d);
  if (name.empty()) return Status::Error("无法确定部署后的 HTTPS 校验域名");
  // The certificate environment decides whether the chain can be checked; the staging verifier
  // serves those whose chain is not expected to verify.
  const RemoteVerifier& verifier =
      certificate::VerifiesChainFor(d->acme_environment) ? deps_.remote_verifier : deps_.staging_remote_verifier;
  if (Status s = VerifyRemoteDeployment(ctx, verifier, "https://" + name, result.domains); !s.ok()) {
    return Status::Wrap("部署后 HTTPS 校验失败：", s);
  }
  return Status::OK();
}

// Repeats the check, as a server may need time to present the new certificate. With 3 attempts and
// a 5 s interval there are up to 3 checks and 2 pauses. The final error wraps the last check's
// failure.
Status CertificateWorkflow::VerifyRemoteDeployment(const core::Context& ctx, const RemoteVerifier& verifier,
                                                   const std::string& endpoint,
                                                   const std::vector<std::string>& expected) {
  const int attempts = deps_.remote_verification_attempts;
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Cancellation ends the retries before another connection is tried.
    KELPO_RETURN_IF_ERROR(ctx.Err());
    auto verified = verifier(ctx, endpoint, expected);
    if (verified.ok()) return Status::OK();
    last = verified.status();
    // No pause after the last attempt, as no check would follow it.
    if (attempt == attempts) break;
    if (Status paused = deps_.env->Sleep(ctx, deps_.remote_verification_interval); !paused.ok()) {
      return Status::Wrap("等待 HTTPS 校验重试时被中断：", paused);
    }
  }
  return Status::Wrap("重试 " + std::to_string(attempts) + " 次后仍未通过：", last);
}

// Runs without the operation's cancellation, because a cancelled caller or a lost lease may be the
// very reason the deployment failed. The expiry is still written, since the certificate itself
// exists.
void CertificateWorkflow::MarkDeploymentError(const core::Context& ctx, const IssueResult& result) {
  const Status s = deps_.domains->UpdateCertificateState(core::Context::WithoutCancel(ctx), result.domain_id,
                                                         domain::kStatusError, result.saved.not_after);
  // The operation's own error is what the caller sees; this one only goes to the log.
  if (!s.ok() && deps_.logger != nullptr) {
    deps_.logger->Warn("记录域名部署失败状态失败", {{"domain_id", result.domain_id}, logging::ErrAttr(s)});
  }
}

// A failed send goes to notify_error and never changes the operation's result.
void CertificateWorkflow::Notify(const core::Context& ctx, const notification::Event& event) {
  if (deps_.notifier == nullptr) return;
  if (Status s = deps_.notifier->Send(ctx, event); !s.ok()) deps_.notify_error(s);
}

std::string CertificateWorkflow::DomainName(const core::Context& ctx, const std::string& domain_id) {
  // Only the event's display name: a failed lookup leaves it empty.
  auto d = deps_.domains->GetByID(ctx, domain_id);
  return d.ok() ? d->name : std::string();
}

}  // namespace kelpo::app
