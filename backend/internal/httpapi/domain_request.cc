/*
 * Reads a domain request from JSON and turns it into a domain in two separate steps, so that a
 * DomainRequest filled in some other way can go through the same rules. Binding copies fields
 * without judging their values; building applies the defaults, then the domain's own rules, then
 * the key type and profile checks, and stops at the first failure.
 */
#include "backend/internal/httpapi/domain_request.h"

#include <algorithm>

#include "backend/internal/acme/key_types.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"

namespace kelpo::httpapi {
namespace {

constexpr int64_t kDomainBodyLimit = 65536;

// A profile name as CAs spell them ("classic", "tlsserver", "shortlived").
bool IsProfileName(std::string_view name) {
  // An empty name passes, because all_of holds for an empty range; a domain without a profile
  // depends on that.
  if (name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

core::Status BindDomainRequest(const Request& req, DomainRequest* out) {
  return BindObject(&req, kDomainBodyLimit, [out](core::StrictObject& o) {
    o.Text("name", &out->name)
        .Text("certificate_type", &out->certificate_type)
        .TextList("sans", &out->sans)
        .OptBool("auto_renew", &out->auto_renew)
        .Text("acme_environment", &out->acme_environment)
        .Text("dns_provider", &out->dns_provider)
        .OptText("key_type", &out->key_type)
        .OptText("acme_profile", &out->acme_profile);
  });
}

core::Result<domain::Domain> BuildDomain(const DomainRequest& r, core::Env* env, const domain::Domain* kept) {
  // `kept` has no say here or in auto-renew: an update that leaves auto_renew out builds a domain
  // with it on.
  const std::string environment = core::IsBlank(r.acme_environment) ? "staging" : r.acme_environment;
  auto d = domain::NewDomainWithOptions(r.name, r.certificate_type, r.sans, r.auto_renew.value_or(true), environment,
                                        r.dns_provider, env);
  if (!d.ok()) return d;
  // A value that was sent replaces the kept one even when it is empty; " RSA " would become "rsa".
  d->key_type = r.key_type ? core::ToLower(core::TrimSpace(*r.key_type)) : kept != nullptr ? kept->key_type : "";
  if (!acme::IsValidKeyType(d->key_type)) {
    return core::Status::Error("证书密钥类型无效：" + d->key_type, core::ErrorKind::kInvalidArgument);
  }
  d->acme_profile = r.acme_profile ? core::TrimSpace(*r.acme_profile) : kept != nullptr ? kept->acme_profile : "";
  if (!IsProfileName(d->acme_profile)) {
    return core::Status::Error("ACME 证书配置名称无效", core::ErrorKind::kInvalidArgument);
  }
  return d;
}

}  // namespace kelpo::httpapi
