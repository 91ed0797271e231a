/*
 * Wraps raw OpenSSL pointers in owning handles; ShareX509 passes X509_free explicitly because a
 * shared_ptr type names no deleter.
 */
#include "backend/internal/core/openssl_handles.h"

namespace kelpo::core {

std::shared_ptr<X509> ShareX509(X509* owned) { return std::shared_ptr<X509>(owned, X509_free); }

BioPtr MemoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace kelpo::core
