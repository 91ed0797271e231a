#include "backend/internal/sshkey/key.h"

#include "backend/internal/core/base64.h"

namespace kelpo::sshkey {

core::Result<KeyPtr> ImportPrivateKey(const std::string& text, const std::string& passphrase) {
  ssh_key raw = nullptr;
  // No authentication callback: an encrypted key without a passphrase fails
  // instead of asking on a terminal.
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr,
                                    &raw) != SSH_OK) {
    return core::Status::Error("SSH 私钥格式或口令无效", core::ErrorKind::kInvalidArgument);
  }
  return KeyPtr(raw);
}

core::Result<std::string> Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) {
    return core::Status::Error("计算 SSH 密钥指纹失败");
  }
  const std::string digest(reinterpret_cast<char*>(hash), hash_len);
  ssh_clean_pubkey_hash(&hash);
  return "SHA256:" + core::Base64RawEncode(digest);
}

}  // namespace kelpo::sshkey
