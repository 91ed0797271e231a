// The local validator: validity window, name coverage and (on request) the
// trust chain of a PEM chain or of certificate files on disk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/certificate/resource.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::certificate {

struct ValidationResult {
  std::vector<std::string> domains;  // the leaf's DNS names, in certificate order
  std::string serial_number;
  std::string fingerprint_sha256;
  core::TimePoint not_before{};
  core::TimePoint not_after{};
  int chain_length = 0;
};
void to_json(nlohmann::json& j, const ValidationResult& r);

// A set of trusted root certificates (each one a trust anchor).
class CertPool {
 public:
  static core::Result<CertPool> FromPEM(std::string_view pem);
  void Add(std::shared_ptr<X509> cert) { certs_.push_back(std::move(cert)); }
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// Verifies the leaf (first certificate) for TLS server use at `now`, with the
// CA certificates after it as intermediates. No pool: the system's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE/SSL_CERT_DIR apply).
core::Status VerifyChain(const std::vector<std::shared_ptr<X509>>& certs, const std::optional<CertPool>& roots,
                         core::TimePoint now);

struct LocalValidator {
  std::optional<CertPool> roots;  // absent: system roots
  core::Env* env = nullptr;       // clock; null: system clock
  bool verify_chain = false;

  core::Result<ValidationResult> ValidateFiles(const core::Context& ctx, const std::string& certificate_path,
                                               const std::string& fullchain_path, const std::string& private_key_path,
                                               const std::vector<std::string>& expected) const;
  core::Result<ValidationResult> ValidatePEM(const core::Context& ctx, std::string_view chain,
                                             const std::vector<std::string>& expected) const;
};

// Whether certificates of an ACME environment are checked up to a trusted
// root: not for "staging", whose roots are untrusted by design; for any other
// environment (empty included, as for imports).
bool VerifiesChainFor(std::string_view acme_environment);

// The check applied to every newly obtained certificate: key pair, validity,
// names and, when an issuer part is present, the chain against the system
// roots. Certificates from the ACME "staging" environment skip the chain step
// only: Let's Encrypt's staging roots are untrusted by design. Any other
// environment (empty included, as for imports) gets the full check.
core::Status ValidateIssuedResource(const core::Context& ctx, const std::vector<std::string>& names,
                                    const Resource& resource, std::string_view acme_environment = {});

}  // namespace kelpo::certificate
