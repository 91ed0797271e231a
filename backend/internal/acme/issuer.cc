/*
 * Turns a certificate request into a validated resource by driving an ACME client through
 * connection, account set-up and order. Each Obtain builds its own client, while the account user
 * outlives the call: a new registration is stored there and reused by later calls. The factory
 * binds the timings and dependencies, leaving the user, provider and environment to its caller.
 */
#include "backend/internal/acme/issuer.h"

#include "backend/internal/certificate/names.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::acme {

using core::Status;

core::Result<certificate::Resource> ACMEIssuer::Obtain(const core::Context& ctx, const ObtainRequest& request) {
  if (user_ == nullptr || user_->private_key == nullptr) return Status::Error("ACME 账户未配置");
  if (provider_ == nullptr) return Status::Error("DNS 验证服务商未配置");
  auto names = certificate::NormalizeDomains(request.domains);
  if (!names.ok()) return names.status();

  auto directory_url = deps_.directories.For(request.environment);
  if (!directory_url.ok()) return directory_url.status();
  const std::string& directory = *directory_url;

  // Declared before the client, which holds raw pointers to these objects, so that it is destroyed
  // before them.
  std::unique_ptr<httpclient::Client> own_http;
  httpclient::Client* http = deps_.http;
  if (http == nullptr) {
    own_http = httpclient::NewClient();
    http = own_http.get();
  }
  std::unique_ptr<TXTResolver> own_resolver;
  TXTResolver* resolver = deps_.resolver;
  if (resolver == nullptr) {
    own_resolver = NewAresResolver();
    resolver = own_resolver.get();
  }
  Client client({.directory_url = directory, .logger = deps_.logger}, http, deps_.env, resolver,
                user_->private_key.get());
  if (Status s = client.Connect(ctx); !s.ok()) return Status::Wrap("创建 ACME 客户端失败：", s);

  // The configured timing counts only when both values are positive and at least one interval
  // fits: 60s with 2s is used, 2s with 60s is not.
  const bool wrapped = propagation_timeout_ > core::Duration::zero() &&
                       propagation_interval_ > core::Duration::zero() &&
                       propagation_timeout_ >= propagation_interval_;
  // Built even when unused, because the provider pointer may refer to it until Obtain is done.
  PropagationProvider timed(provider_, {propagation_timeout_, propagation_interval_});
  ChallengeProvider* provider = wrapped ? &timed : provider_;

  // A registration without its URL is unusable; newAccount with the same key finds the account again.
  if (!user_->registration || user_->registration->account_url.empty()) {
    auto reg = client.Register(ctx, user_->email);
    if (!reg.ok()) return Status::Wrap("注册 ACME 账户失败：", reg.status());
    // Stored before the order is placed, so a failed order still leaves the account for the next
    // attempt.
    user_->registration = std::move(*reg);
  } else {
    client.SetAccountURL(user_->registration->account_url);
  }

  auto cert = client.Obtain(ctx, *names, provider, request.preferred_chain,
                           {.replaces = request.replaces, .profile = request.profile, .key_type = request.key_type});
  if (!cert.ok()) {
    // The timings are named only when they were in force.
    if (wrapped) {
      return Status::Wrap("申请证书失败（DNS 传播等待时间 " + core::FormatDuration(propagation_timeout_) +
                              "，检测间隔 " + core::FormatDuration(propagation_interval_) + "）：",
                          cert.status());
    }
    return Status::Wrap("申请证书失败：", cert.status());
  }
  return certificate::ValidateResource(
      {cert->domains, cert->certificate, cert->issuer_certificate, cert->private_key});
}

IssuerFactory NewIssuerFactory(core::Duration propagation_timeout, core::Duration propagation_interval,
                               IssuerDeps deps) {
  // Capturing by copy lets the factory outlive this call, but the pointers in deps are copied as
  // pointers: their targets must outlive the issuers made here.
  return [=](AccountUser* user, ChallengeProvider* provider, const std::string& environment) {
    return std::make_unique<ACMEIssuer>(user, provider, environment, propagation_timeout, propagation_interval, deps);
  };
}

}  // namespace kelpo::acme
