// Uploaded certificates and private keys: the PEM blocks, the chain, the leaf
// and its fields, the key, and whether the two belong together. The input is
// the certificate file, then optionally a NUL byte and the key file.
#include <cstddef>
#include <cstdint>

#include "backend/internal/certificate/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cert = kelpo::certificate;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view cert_pem = input.substr(0, nul);
  const std::string_view key_pem = nul == std::string_view::npos ? input : input.substr(nul + 1);
  for (const auto& block : cert::PemBlocks(cert_pem)) (void)block.der.size();
  (void)cert::CertificateChainLength(cert_pem);
  if (auto chain = cert::ParseCertificates(cert_pem); chain.ok()) {
    for (const auto& x : *chain) {
      (void)cert::DNSNames(x.get());
      (void)cert::SerialHex(x.get());
      (void)cert::FingerprintSHA256(x.get());
      (void)cert::NotBefore(x.get());
      (void)cert::NotAfter(x.get());
      (void)cert::IsCA(x.get());
      (void)cert::ToPEM(x.get());
      (void)cert::VerifyHostname(x.get(), "www.example.com");
    }
  }
  (void)cert::ParseLeafCertificate(cert_pem);
  (void)cert::ParsePrivateKey(key_pem);
  (void)cert::CheckKeyPair(cert_pem, key_pem);
  return 0;
}
