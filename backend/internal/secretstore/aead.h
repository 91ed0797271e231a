// AES-256-GCM with the standard 12-byte nonce and 16-byte tag; the sealed
// output is the ciphertext followed by the tag, as the file format stores it.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::secretstore {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Both return their errors already wrapped in the store's step messages
// ("初始化敏感信息加密器失败：…", "解密敏感信息失败：…"), so the store passes them on.
core::Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad);
core::Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

}  // namespace kelpo::secretstore
