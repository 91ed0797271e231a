/*
 * Wraps OpenSSL's one-shot hash and HMAC calls and adds hex output and a comparison for secret
 * values. The hash and HMAC functions return raw bytes, so text output needs a further pass
 * through Hex.
 */
#include "backend/internal/core/digest.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

namespace kelpo::core {
namespace {

// The buffer fits the largest digest and len receives the real size: 32 bytes for SHA-256, 20 for
// SHA-1. The length is passed on because the bytes may include zeros.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Mac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Mac(EVP_sha1(), key, data); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift within 0 to 15: 0xaf gives indexes 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its running
// time does not depend on where the bytes differ, but unequal lengths return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelpo::core
