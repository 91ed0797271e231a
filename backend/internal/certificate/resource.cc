/*
 * Checks a certificate resource in two layers. The first tests the resource by itself, stops at
 * the first failure and returns a completed copy with normalised names and filled-in dates. The
 * second runs the first, then reads the leaf again to compare it with the clock and with the names
 * the caller expects.
 */
#include "backend/internal/certificate/resource.h"

#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::certificate {

core::Result<Resource> ValidateResource(Resource resource) {
  if (resource.certificate.empty() || resource.private_key.empty()) {
    return core::Status::Error("证书和私钥不能为空", core::ErrorKind::kInvalidArgument);
  }
  auto leaf = ParseLeafCertificate(resource.certificate);
  if (!leaf.ok()) return core::Status::Wrap("解析证书失败：", leaf.status());
  // Runs before the names and dates are looked at, so a wrong key is reported ahead of those
  // errors.
  if (core::Status s = CheckKeyPair(resource.certificate, resource.private_key); !s.ok()) {
    return core::Status::Wrap("证书与私钥不匹配：", s);
  }
  auto names = NormalizeDomains(resource.domains);
  if (!names.ok()) return names.status();
  resource.domains = std::move(*names);
  // A zero time counts as absent; a date set by the caller is kept, even where it differs from the
  // leaf.
  if (resource.not_before == core::TimePoint{}) resource.not_before = NotBefore(leaf->get());
  if (resource.not_after == core::TimePoint{}) resource.not_after = NotAfter(leaf->get());
  // Equal times are refused too, since the window would be empty.
  if (!(resource.not_after > resource.not_before)) return core::Status::Error("证书有效期无效");
  if (!resource.issuer_certificate.empty()) {
    auto issuer = ParseLeafCertificate(resource.issuer_certificate);
    if (!issuer.ok()) return core::Status::Wrap("解析签发者证书失败：", issuer.status());
  }
  return resource;
}

core::Result<Resource> ValidateResourceForDomains(const std::vector<std::string>& expected, Resource resource,
                                                  core::Env* env) {
  auto checked = ValidateResource(std::move(resource));
  if (!checked.ok()) return checked.status();
  auto names = NormalizeDomains(expected);
  if (!names.ok()) return names.status();
  auto leaf = ParseLeafCertificate(checked->certificate);
  if (!leaf.ok()) return core::Status::Wrap("解析证书失败：", leaf.status());
  // The window tested here is the leaf's own, not the dates in the resource, which a caller may
  // have set.
  const core::TimePoint now = env->Now();
  if (now < NotBefore(leaf->get())) {
    return core::Status::Error("证书尚未生效：" + core::FormatRFC3339(NotBefore(leaf->get())));
  }
  // The end is exclusive: a leaf ending at 22:13:20 is already expired at that second.
  if (!(now < NotAfter(leaf->get()))) {
    return core::Status::Error("证书已经过期：" + core::FormatRFC3339(NotAfter(leaf->get())));
  }
  for (const auto& name : *names) {
    if (core::Status s = VerifyHostname(leaf->get(), MatchProbe(name)); !s.ok()) {
      return core::Status::Wrap("证书不覆盖域名 " + name + "：", s);
    }
  }
  return checked;
}

}  // namespace kelpo::certificate
