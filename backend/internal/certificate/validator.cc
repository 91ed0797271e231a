/*
 * Checks a PEM certificate: that the current time lies in its validity window, that it covers the
 * expected names and, on request, that it chains to a trust anchor. ValidatePEM does this work,
 * and two entry points feed it: ValidateFiles reads from disk, ValidateIssuedResource from memory,
 * and both first match the private key against the certificate. The first certificate in the PEM
 * is taken as the leaf, so input order matters.
 */
#include "backend/internal/certificate/validator.h"

#include <openssl/err.h>

#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::certificate {

void to_json(nlohmann::json& j, const ValidationResult& r) {
  j = nlohmann::ordered_json{{"domains", r.domains},
                             {"serial_number", r.serial_number},
                             {"fingerprint_sha256", r.fingerprint_sha256},
                             {"not_before", core::FormatRFC3339Nano(r.not_before)},
                             {"not_after", core::FormatRFC3339Nano(r.not_after)},
                             {"chain_length", r.chain_length}};
}

core::Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  auto certs = ParseCertificates(pem);
  if (!certs.ok()) return certs.status();
  CertPool pool;
  for (auto& c : *certs) pool.Add(std::move(c));
  return pool;
}

core::Status VerifyChain(const std::vector<std::shared_ptr<X509>>& certs, const std::optional<CertPool>& roots,
                         core::TimePoint now) {
  auto fail = [](const std::string& why) { return core::Status::Wrap("证书链校验失败：", core::Status::Error(why)); };
  if (certs.empty()) return fail("x509: no certificate");
  core::X509StorePtr store(X509_STORE_new());
  if (roots) {
    // The store takes its own reference to each certificate, so the pool keeps its ownership and
    // can be used again.
    for (const auto& c : roots->certs()) X509_STORE_add_cert(store.get(), c.get());
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();  // unusable system roots leave the store empty: every chain fails
  }
  // The deleter frees the stack alone, not its elements: the certificates stay owned by certs, and
  // freeing them here too would release them twice.
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_free(s); })> untrusted(sk_X509_new_null());
  // Starts at 1 since certs[0] is the leaf under test. Later certificates that are not CAs are
  // dropped; the others only help to build the path and gain no trust by being here.
  for (size_t i = 1; i < certs.size(); ++i) {
    if (IsCA(certs[i].get())) sk_X509_push(untrusted.get(), certs[i].get());
  }
  core::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1) {
    return fail(core::OpenSSLErrorText("X509_STORE_CTX_init"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Verifies at the caller's time instead of OpenSSL's own clock reading, cut to whole seconds:
  // 12:00:00.9 is checked as 12:00:00.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now)
                                                            .time_since_epoch()
                                                            .count()));
  // Any pool member is a trust anchor, intermediates included.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Makes verification reject a leaf whose extended key usage leaves out TLS server
  // authentication.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx.get());
  // Empties the thread's error queue so that leftovers do not show up after a later OpenSSL call;
  // the reason read below is kept in ctx and survives this.
  ERR_clear_error();
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return fail(std::string("x509: ") + X509_verify_cert_error_string(err));
  }
  return core::Status();
}

core::Result<ValidationResult> LocalValidator::ValidatePEM(const core::Context& ctx, std::string_view chain,
                                                           const std::vector<std::string>& expected) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  auto certs = ParseCertificates(chain);
  if (!certs.ok()) return certs.status();
  X509* leaf = (*certs)[0].get();
  auto names = NormalizeValidationNames(expected);
  if (!names.ok()) return names.status();
  const core::TimePoint now = (env != nullptr ? env : core::Env::Default())->Now();
  // The window includes its start and excludes its end: with an end of 12:00:00, 11:59:59 passes
  // and 12:00:00 is refused.
  if (now < NotBefore(leaf) || !(now < NotAfter(leaf))) {
    return core::Status::Error("证书当前不在有效期内：" + core::FormatRFC3339(NotBefore(leaf)) + " 至 " +
                               core::FormatRFC3339(NotAfter(leaf)));
  }
  for (const auto& name : *names) {
    if (core::Status s = VerifyHostname(leaf, MatchProbe(name)); !s.ok()) {
      return core::Status::Wrap("证书不覆盖域名 " + name + "：", s);
    }
  }
  // Uses the same now as the window check, so both steps judge one instant.
  if (verify_chain) KELPO_RETURN_IF_ERROR(VerifyChain(*certs, roots, now));
  // The chain length counts the leaf, so a leaf with one intermediate gives 2.
  return ValidationResult{DNSNames(leaf), SerialHex(leaf), FingerprintSHA256(leaf),
                          NotBefore(leaf), NotAfter(leaf), static_cast<int>(certs->size())};
}

core::Result<ValidationResult> LocalValidator::ValidateFiles(const core::Context& ctx,
                                                             const std::string& certificate_path,
                                                             const std::string& fullchain_path,
                                                             const std::string& private_key_path,
                                                             const std::vector<std::string>& expected) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  auto cert = core::ReadFile(certificate_path);
  if (!cert.ok()) return core::Status::Wrap("读取证书文件失败：", cert.status());
  std::string chain = *cert;
  // A full chain, when its path is given, replaces the certificate file's content, though that
  // file must still be readable. With a blank path the certificate file is the whole chain.
  if (!core::IsBlank(fullchain_path)) {
    auto full = core::ReadFile(fullchain_path);
    if (!full.ok()) return core::Status::Wrap("读取完整证书链失败：", full.status());
    chain = std::move(*full);
  }
  auto key = core::ReadFile(private_key_path);
  if (!key.ok()) return core::Status::Wrap("读取私钥文件失败：", key.status());
  if (core::Status s = CheckKeyPair(chain, *key); !s.ok()) return core::Status::Wrap("证书与私钥不匹配：", s);
  return ValidatePEM(ctx, chain, expected);
}

bool VerifiesChainFor(std::string_view acme_environment) {
  return core::ToLower(core::TrimSpace(acme_environment)) != domain::kStaging;
}

core::Status ValidateIssuedResource(const core::Context& ctx, const std::vector<std::string>& names,
                                    const Resource& resource, std::string_view acme_environment) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  if (core::Status s = CheckKeyPair(resource.certificate, resource.private_key); !s.ok()) {
    return core::Status::Wrap("本地证书校验失败：", core::Status::Wrap("证书与私钥不匹配：", s));
  }
  LocalValidator validator;
  // An empty issuer part turns the chain step off in every environment. The validator's roots and
  // env keep their defaults, so the system's roots and clock apply.
  validator.verify_chain = !resource.issuer_certificate.empty() && VerifiesChainFor(acme_environment);
  auto result = validator.ValidatePEM(ctx, resource.certificate + resource.issuer_certificate, names);
  if (!result.ok()) return core::Status::Wrap("本地证书校验失败：", result.status());
  return core::Status();
}

}  // namespace kelpo::certificate
