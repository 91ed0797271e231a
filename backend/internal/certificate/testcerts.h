// Test fixture factory: small CA hierarchies and leaf certificates made in
// memory with OpenSSL, written as PEM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/env.h"

namespace kelpo::certificate::testcerts {

enum class KeyType { kEC, kRSA, kEd25519 };
// Encodings of the private key PEM.
enum class KeyForm { kPKCS8, kTraditional };  // traditional: PKCS#1 for RSA, SEC 1 for EC

struct Spec {
  std::string common_name = "test";
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  core::TimePoint not_before = core::Env::Default()->Now() - std::chrono::hours(1);
  core::TimePoint not_after = core::Env::Default()->Now() + std::chrono::hours(24 * 30);
  bool ca = false;
  bool server_auth = true;  // adds the TLS server EKU (leaves only)
  KeyType key = KeyType::kEC;
  KeyForm form = KeyForm::kPKCS8;
  long serial = 0;  // 0: random
};

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;
  std::string key_pem;
};

// Signed by `issuer`, or self-signed when it is null.
Issued Make(const Spec& spec, const Issued* issuer = nullptr);

// A root, an intermediate and a leaf for `dns` names.
struct Chain {
  Issued root, intermediate, leaf;
  std::string FullChain() const { return leaf.cert_pem + intermediate.cert_pem; }
};
Chain MakeChain(const std::vector<std::string>& dns, Spec leaf_spec = {});

}  // namespace kelpo::certificate::testcerts
