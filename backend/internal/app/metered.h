// Decorators that count and time for /metrics the certificate operations —
// renewals (the scheduler's issuer, also each domain's last attempt),
// deployments and HTTPS checks — and the requests to DNS APIs and the CA.
// Issues started through the API are timed where composition wires that
// operation.
#pragma once

#include "backend/internal/app/workflow.h"
#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/core/env.h"
#include "backend/internal/httpclient/client.h"
#include "backend/internal/metrics/metrics.h"

namespace kelpo::app {

// Records one operation from construction to Done.
class MeteredSpan {
 public:
  MeteredSpan(metrics::Registry* registry, core::Env* env, metrics::Operation op)
      : registry_(registry), env_(env), op_(op), start_(env->Now()) {}
  void Done(bool ok) const {
    registry_->Observe(op_, ok, std::chrono::duration<double>(env_->Now() - start_).count());
  }
  core::TimePoint start() const { return start_; }

 private:
  metrics::Registry* const registry_;
  core::Env* const env_;
  const metrics::Operation op_;
  const core::TimePoint start_;
};

class MeteredRenewals : public certservice::CertificateIssuer {
 public:
  MeteredRenewals(certservice::CertificateIssuer* inner, metrics::Registry* registry, core::Env* env)
      : inner_(inner), registry_(registry), env_(env) {}
  core::Result<certservice::IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) override;

 private:
  certservice::CertificateIssuer* const inner_;
  metrics::Registry* const registry_;
  core::Env* const env_;
};

// A deployment succeeds when every target took the files.
class MeteredDeployer : public Deployer {
 public:
  MeteredDeployer(Deployer* inner, metrics::Registry* registry, core::Env* env)
      : inner_(inner), registry_(registry), env_(env) {}
  core::Result<deployment::Report> DeploySaved(const core::Context& ctx, const std::vector<deployment::Target>& targets,
                                               const deployment::SavedFiles& files) override;

 private:
  Deployer* const inner_;
  metrics::Registry* const registry_;
  core::Env* const env_;
};

// Each request with its HTTP status class, labelled with the provider
// (a DNS provider's id, or the CA); never a URL, which may carry a secret.
class MeteredHTTPClient : public httpclient::Client {
 public:
  MeteredHTTPClient(httpclient::Client* inner, metrics::Registry* registry, core::Env* env, metrics::Peer peer,
                    std::string provider)
      : inner_(inner), registry_(registry), env_(env), peer_(peer), provider_(std::move(provider)) {}
  core::Result<httpclient::Response> Do(const core::Context& ctx, const httpclient::Request& request) override;

 private:
  httpclient::Client* const inner_;
  metrics::Registry* const registry_;
  core::Env* const env_;
  const metrics::Peer peer_;
  const std::string provider_;
};

// Absent stays absent: no HTTPS check, nothing counted.
RemoteVerifier MeteredVerifier(RemoteVerifier inner, metrics::Registry* registry, core::Env* env);

}  // namespace kelpo::app
