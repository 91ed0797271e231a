// Base64 in its three forms (RFC 4648): padded standard (DNS provider and mail
// APIs), unpadded standard (the secret store) and unpadded URL-safe (JOSE).
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::core {

// Padded standard alphabet. Decoding requires correct padding and refuses
// any byte outside the alphabet.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Unpadded standard alphabet. Decoding skips line feeds and carriage returns;
// any other byte outside the alphabet (including "=") is an error, as is a
// dangling 6-bit group.
std::string Base64RawEncode(std::string_view bytes);
Result<std::string> Base64RawDecode(std::string_view text);

// Unpadded URL-safe alphabet ("-" and "_"), with the same decoding rules.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace kelpo::core
