// libssh key handles: loading a private key and the SHA-256 fingerprint form
// shared by stored keys and the host keys servers offer.
#pragma once

#include <memory>
#include <string>

#include <libssh/libssh.h>

#include "backend/internal/core/status.h"

namespace kelpo::sshkey {

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Loads a private key in PEM or OpenSSH encoding, decrypting it with
// `passphrase` when that is non-empty. Never prompts. Error: "SSH 私钥格式或口令无效".
core::Result<KeyPtr> ImportPrivateKey(const std::string& text, const std::string& passphrase);

// "SHA256:" + unpadded standard Base64 of the SHA-256 digest of the key's
// public part (the form ssh-keygen -l prints).
core::Result<std::string> Fingerprint(ssh_key key);

}  // namespace kelpo::sshkey
