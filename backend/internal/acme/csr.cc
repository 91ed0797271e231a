/*
 * Builds the two encodings that go with a certificate key through OpenSSL: a signed certificate
 * request in DER and the private key as PEM. Both functions borrow the key and return their bytes
 * as a string. A failing OpenSSL call ends the function with a status that carries OpenSSL's own
 * error text. Intermediate objects sit in owning pointers, so early returns release them.
 */
#include "backend/internal/acme/csr.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kelpo::acme {
namespace {

using core::Status;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

// Frees the extensions along with the stack. The unique_ptr deleter is called with one argument,
// while pop_free needs two.
void FreeExtensions(STACK_OF(X509_EXTENSION)* exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }

Status SslError(const std::string& what) { return Status::Error(core::OpenSSLErrorText(what)); }

}  // namespace

core::Result<std::string> BuildCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  if (names.empty()) return Status::Error("证书域名为空");
  core::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return SslError("创建证书请求失败");
  }
  // X.520 limits a common name to 64 characters and OpenSSL refuses a longer one. Such a name is
  // still covered by the SAN list.
  if (names[0].size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0) != 1) {
      return SslError("创建证书请求失败");
    }
  }
  std::string san;
  // Two names a.test and b.test become "DNS:a.test,DNS:b.test".
  for (const std::string& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  ExtsPtr exts(sk_X509_EXTENSION_new_null(), FreeExtensions);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // A successful push hands `ext` to the stack; after a failed one it is still ours to free.
  // Freeing null is allowed.
  if (ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
    X509_EXTENSION_free(ext);
    return SslError("创建证书请求的 SAN 失败");
  }
  // Extensions have to be added before signing, because the signature covers them.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return SslError("签名证书请求失败");
  }
  // A null pointer makes i2d allocate the buffer, which is copied and then released here.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return SslError("编码证书请求失败");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

core::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("编码私钥失败");
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is copied before the BIO goes away.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kelpo::acme
