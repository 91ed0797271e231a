// The database copy of the super administrator the configuration file names.
#pragma once

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::httpapi {

// Brings the database copy of the configured super administrator in line
// with `cfg`; nothing without a user repository.
core::Status SyncPrimarySuperAdmin(repository::UserRepository* users, const core::Context& ctx,
                                   const config::Config& cfg);

}  // namespace kelpo::httpapi
