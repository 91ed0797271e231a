// Unpadded base64url (RFC 4648 section 5), the encoding of every JOSE field.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::acme {

std::string Base64URL(std::string_view bytes);
core::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace kelpo::acme
