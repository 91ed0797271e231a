/*
 * Times renewals, HTTP requests, deployments and HTTPS checks around an inner implementation,
 * records each outcome in the metrics registry and hands the inner result back unchanged, errors
 * included.
 */
#include "backend/internal/app/metered.h"

namespace kelpo::app {

core::Result<certservice::IssueResult> MeteredRenewals::Issue(const core::Context& ctx, const std::string& domain_id) {
  const MeteredSpan span(registry_, env_, metrics::Operation::kRenewal);
  auto result = inner_->Issue(ctx, domain_id);
  span.Done(result.ok());
  // Stamped with the time the attempt began, not when it ended.
  registry_->RecordRenewalAttempt(domain_id, span.start(), result.ok());
  return result;
}

core::Result<httpclient::Response> MeteredHTTPClient::Do(const core::Context& ctx, const httpclient::Request& request) {
  const core::TimePoint start = env_->Now();
  auto response = inner_->Do(ctx, request);
  // Status 0 marks a request that got no response; a 500 reply is still recorded as 500.
  registry_->ObserveRequest(peer_, provider_, response.ok() ? response->status : 0,
                            std::chrono::duration<double>(env_->Now() - start).count());
  return response;
}

core::Result<deployment::Report> MeteredDeployer::DeploySaved(const core::Context& ctx,
                                                              const std::vector<deployment::Target>& targets,
                                                              const deployment::SavedFiles& files) {
  const MeteredSpan span(registry_, env_, metrics::Operation::kDeployment);
  auto report = inner_->DeploySaved(ctx, targets, files);
  // A report with one failed target out of three counts as a failed deployment, though the caller
  // still receives it as ok.
  span.Done(report.ok() && report->failed == 0);
  return report;
}

RemoteVerifier MeteredVerifier(RemoteVerifier inner, metrics::Registry* registry, core::Env* env) {
  // An empty verifier stays empty, since a wrapper around it would look callable.
  if (!inner) return inner;
  // The wrapper owns `inner` but only borrows `registry` and `env`, which must outlive it.
  return [inner = std::move(inner), registry, env](const core::Context& ctx, const std::string& endpoint,
                                                   const std::vector<std::string>& expected) {
    const MeteredSpan span(registry, env, metrics::Operation::kHTTPSCheck);
    auto result = inner(ctx, endpoint, expected);
    span.Done(result.ok());
    return result;
  };
}

}  // namespace kelpo::app
