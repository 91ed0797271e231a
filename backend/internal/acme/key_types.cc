/*
 * Maps a key type name to a freshly generated private key: the check accepts an empty name or a
 * listed one, and the generator turns each accepted name into a key.
 */
#include "backend/internal/acme/key_types.h"

#include <algorithm>
#include <string>

#include "backend/internal/core/openssl_error.h"

namespace kelpo::acme {

bool IsValidKeyType(std::string_view key_type) {
  return key_type.empty() || std::find(kKeyTypes.begin(), kKeyTypes.end(), key_type) != kKeyTypes.end();
}

core::Result<EvpKeyPtr> GenerateCertificateKey(std::string_view key_type) {
  if (key_type.empty() || key_type == kKeyRSA2048) return GenerateRSAKey(2048);
  if (key_type == kKeyRSA3072) return GenerateRSAKey(3072);
  if (key_type == kKeyRSA4096) return GenerateRSAKey(4096);
  if (key_type == kKeyECP256) return GenerateP256Key();
  if (key_type == kKeyECP384) {
    EvpKeyPtr key(EVP_EC_gen("P-384"));
    if (!key) return core::Status::Error(core::OpenSSLErrorText("生成 P-384 密钥失败"));
    return key;
  }
  // A name added to kKeyTypes needs its own branch above, or it passes IsValidKeyType and still
  // ends here.
  return core::Status::Error("证书密钥类型无效：" + std::string(key_type), core::ErrorKind::kInvalidArgument);
}

}  // namespace kelpo::acme
