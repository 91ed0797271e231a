// The backup passphrase: KELPO_BACKUP_PASSPHRASE for scripts, else typed on
// the terminal without echo.
#pragma once

#include <string>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/status.h"

namespace kelpo::desktop {

inline constexpr char kPassphraseVariable[] = "KELPO_BACKUP_PASSPHRASE";

// `confirm`: the terminal asks twice and both must match (for a new backup).
core::Result<std::string> ReadPassphrase(const core::EnvLookup& env, bool confirm);

}  // namespace kelpo::desktop
