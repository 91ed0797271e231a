/*
 * Builds X.509 certificates in memory for tests, each with a fresh key. Make fills in one
 * certificate from a spec, signs it with the issuer's key or its own, and returns the OpenSSL
 * objects together with their PEM text. MakeChain calls it from the root down, since each level
 * needs the finished certificate and key of the one above. Failures in key generation, extensions
 * and signing are thrown as exceptions.
 */
#include "backend/internal/certificate/testcerts.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kelpo::certificate::testcerts {
namespace {

std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kEC:
      key = EVP_EC_gen("P-256");
      break;
    case KeyType::kRSA:
      key = EVP_RSA_gen(2048);
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The pointer belongs to the BIO and the data has no terminating null, so it is copied by length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The context carries subject and issuer because the key identifier extensions are computed from
// them. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Rounds down to a whole second, the precision of certificate times.
time_t Seconds(core::TimePoint t) {
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace

Issued Make(const Spec& spec, const Issued* issuer) {
  Issued out;
  out.key = NewKey(spec.key);
  core::X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  long serial = spec.serial;
  if (serial == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The mask keeps the number positive and within 47 bits; setting the lowest bit rules out
    // zero.
    serial = (serial & 0x7fffffffffffL) | 1;
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), Seconds(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), Seconds(spec.not_after));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject must be complete by now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(cert.get(), out.key.get());
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  if (spec.ca) {
    AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuer_cert, NID_ext_key_usage, spec.server_auth ? "serverAuth" : "emailProtection");
  }
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExt(cert.get(), issuer_cert, NID_subject_alt_name, san);
  // Hashes the public key, which must therefore be set already. The authority identifier below
  // copies this value from the issuer.
  AddExt(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // Ed25519 hashes internally and OpenSSL demands a null digest for it. The signer's key type
  // decides, not that of the new key.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last, as a later change to the contents would make the signature invalid.
  if (X509_sign(cert.get(), signer, md) <= 0) throw std::runtime_error("sign failed");

  core::BioPtr cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = BioText(cb.get());
  core::BioPtr kb(BIO_new(BIO_s_mem()));
  if (spec.form == KeyForm::kTraditional) {
    PEM_write_bio_PrivateKey_traditional(kb.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(kb.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  out.key_pem = BioText(kb.get());
  out.cert = std::shared_ptr<X509>(cert.release(), X509_free);
  return out;
}

Chain MakeChain(const std::vector<std::string>& dns, Spec leaf_spec) {
  Chain chain;
  Spec root;
  root.common_name = "Test Root";
  root.ca = true;
  root.not_after = core::Env::Default()->Now() + std::chrono::hours(24 * 365);
  chain.root = Make(root);
  // Copies the root's CA flag and its end date 365 days ahead, well past the 30 days a leaf gets
  // by default.
  Spec mid = root;
  mid.common_name = "Test Intermediate";
  chain.intermediate = Make(mid, &chain.root);
  // Replaces whatever names the spec held.
  leaf_spec.dns = dns;
  chain.leaf = Make(leaf_spec, &chain.intermediate);
  return chain;
}

}  // namespace kelpo::certificate::testcerts
