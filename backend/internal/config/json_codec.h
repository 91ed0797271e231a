// The kelpo.json text form of a Config.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/config/config.h"
#include "backend/internal/core/status.h"

namespace kelpo::config {

// Decodes into an empty record (absent keys stay empty, zero or false). Keys
// match fields exactly or, failing that, ignoring letter case; unknown keys
// are ignored; a value of the wrong type is an error.
core::Result<Config> DecodeConfig(std::string_view text);

// Two-space indented JSON with the keys in record order, map keys sorted,
// "<", ">" and "&" escaped, and a final line end.
core::Result<std::string> EncodeConfig(const Config& cfg);

}  // namespace kelpo::config
