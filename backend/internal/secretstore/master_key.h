// Loading or creating the master key file.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::secretstore {

// Returns the 32 key bytes from `path`, creating the file (0600, 43 Base64
// characters) with fresh random bytes when it does not exist. The new file
// is written completely under a temporary name and then linked into place,
// so it appears whole or not at all, and an existing key is never replaced.
core::Result<std::string> LoadOrCreateMasterKey(const std::string& path, core::Env* env);
// Reads and decodes an existing key without touching the file (a missing
// file keeps kFileNotExist in the chain): for tools that must write nothing.
core::Result<std::string> ReadMasterKey(const std::string& path);

}  // namespace kelpo::secretstore
