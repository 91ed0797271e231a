// Parsing an uploaded SSH private key (PEM or OpenSSH encoding) with libssh.
#pragma once

#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::sshkey {

struct KeyInfo {
  std::string algorithm;    // public key type as SSH spells it, e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the public key digest
};

// A non-empty passphrase requires an encrypted key. Errors:
// "SSH 私钥已加密，请提供私钥口令" or "SSH 私钥格式或口令无效".
core::Result<KeyInfo> ParsePrivateKey(const std::string& text, const std::string& passphrase);
// Whether the key text is protected by a passphrase (PEM or OpenSSH encoding).
bool IsEncryptedKey(const std::string& text);

}  // namespace kelpo::sshkey
