// Unpadded standard Base64 (RFC 4648 alphabet, no "="), the encoding of the
// master key and of every stored nonce and ciphertext.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::secretstore {

std::string EncodeRawStd(std::string_view bytes);
// Line feeds and carriage returns are skipped; any other byte outside the
// alphabet (including "=") is an error, as is a dangling 6-bit group.
core::Result<std::string> DecodeRawStd(std::string_view text);

}  // namespace kelpo::secretstore
