// The one check every configuration save runs: each secret reference the
// configuration names must exist in the secret store, so a saved
// configuration never points at a deleted or never-stored credential.
#pragma once

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::setup {

// `secrets` absent: nothing to check against, OK.
core::Status CheckConfiguredSecrets(const core::Context& ctx, const config::Config& cfg, secretstore::Checker* secrets);

}  // namespace kelpo::setup
