/*
 * Builds failure text from the oldest entry of OpenSSL's per-thread error queue, or from `what`
 * alone when the queue is empty.
 */
#include "backend/internal/core/openssl_error.h"

#include <openssl/err.h>

namespace kelpo::core {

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

}  // namespace kelpo::core
