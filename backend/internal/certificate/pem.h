// PEM walking, certificate facts and the certificate/key pair check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::certificate {

struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block from the start, stopping where no further block is found.
std::vector<PemBlock> PemBlocks(std::string_view bytes);
// Number of blocks typed exactly "CERTIFICATE".
int CertificateChainLength(std::string_view bytes);

// The first "CERTIFICATE" block (earlier blocks of other types are skipped);
// none → "未找到 PEM 证书".
core::Result<std::shared_ptr<X509>> ParseLeafCertificate(std::string_view bytes);
// Every "CERTIFICATE" block in order; none → "未找到 PEM 证书链".
core::Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(std::string_view bytes);

// The first private key block (type "PRIVATE KEY" or ending in " PRIVATE KEY"):
// RSA, ECDSA or Ed25519 in PKCS#1, SEC 1 or PKCS#8 form.
core::Result<core::EvpKeyPtr> ParsePrivateKey(std::string_view bytes);
// The first certificate of `cert_pem` and the key of `key_pem` form a pair.
core::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Facts of one certificate.
std::vector<std::string> DNSNames(X509* cert);
std::string SerialHex(X509* cert);          // lowercase, no leading zeros
std::string FingerprintSHA256(X509* cert);  // 64 uppercase hex digits
core::TimePoint NotBefore(X509* cert);
core::TimePoint NotAfter(X509* cert);
bool IsCA(X509* cert);
std::string ToPEM(X509* cert);

// Standard host-name matching against the DNS (or, for IP literals, IP)
// subject alternative names; a wildcard only as a whole left-most label; the
// common name is never consulted.
core::Status VerifyHostname(X509* cert, const std::string& host);

}  // namespace kelpo::certificate
