/*
 * Wraps OpenSSL objects in C++ owners and turns the oldest queued OpenSSL error into text,
 * emptying the queue so that a later failure does not report a stale cause.
 */
#include "backend/internal/certificate/ossl.h"

#include <openssl/err.h>

namespace kelpo::certificate {

std::shared_ptr<X509> ShareX509(X509* owned) { return std::shared_ptr<X509>(owned, X509_free); }

BioPtr MemoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string OpenSSLErrorText(const std::string& what) {
  const unsigned long code = ERR_get_error();
  std::string out = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace kelpo::certificate
