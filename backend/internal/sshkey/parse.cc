#include "backend/internal/sshkey/parse.h"

#include <memory>

#include <libssh/libssh.h>

#include "backend/internal/core/base64.h"
#include "backend/internal/sshkey/key.h"

namespace kelpo::sshkey {
namespace {

constexpr char kOpenSSHBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char kOpenSSHEnd[] = "-----END OPENSSH PRIVATE KEY-----";

core::Status Invalid() { return core::Status::Error("SSH 私钥格式或口令无效", core::ErrorKind::kInvalidArgument); }

// The cipher name recorded in an "openssh-key-v1" blob ("none" when plain).
std::string OpenSSHCipher(const std::string& text) {
  const size_t begin = text.find(kOpenSSHBegin);
  const size_t end = text.find(kOpenSSHEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  std::string body;
  for (size_t i = begin + sizeof(kOpenSSHBegin) - 1; i < end; ++i) {
    const char c = text[i];
    if (c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  auto blob = core::Base64RawDecode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!blob.ok() || blob->size() < kMagic.size() + 4 || blob->compare(0, kMagic.size(), kMagic) != 0) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data()) + kMagic.size();
  const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
  if (kMagic.size() + 4 + len > blob->size()) return "";
  return blob->substr(kMagic.size() + 4, len);
}

}  // namespace

bool IsEncryptedKey(const std::string& text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
  const std::string cipher = OpenSSHCipher(text);
  return !cipher.empty() && cipher != "none";
}

core::Result<KeyInfo> ParsePrivateKey(const std::string& text, const std::string& passphrase) {
  const bool encrypted = IsEncryptedKey(text);
  if (passphrase.empty() && encrypted) {
    return core::Status::Error("SSH 私钥已加密，请提供私钥口令", core::ErrorKind::kInvalidArgument);
  }
  if (!passphrase.empty() && !encrypted) return Invalid();  // a passphrase promises an encrypted key
  auto key = ImportPrivateKey(text, passphrase);
  if (!key.ok()) return Invalid();
  ssh_key pub_raw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key->get(), &pub_raw) != SSH_OK) return Invalid();
  KeyPtr pub(pub_raw);
  auto fingerprint = Fingerprint(pub.get());
  if (!fingerprint.ok()) return Invalid();
  const char* type = ssh_key_type_to_char(ssh_key_type(pub.get()));
  if (type == nullptr) return Invalid();
  return KeyInfo{type, *fingerprint};
}

}  // namespace kelpo::sshkey
