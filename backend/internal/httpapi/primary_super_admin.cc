/*
 * Writes the configured super administrator to the user repository under the fixed primary ID;
 * callers undo a change by calling it again with the earlier configuration.
 */
#include "backend/internal/httpapi/primary_super_admin.h"

#include "backend/internal/auth/user.h"

namespace kelpo::httpapi {

core::Status SyncPrimarySuperAdmin(repository::UserRepository* users, const core::Context& ctx,
                                   const config::Config& cfg) {
  if (users == nullptr) return core::Status::OK();
  auth::User u;
  u.id = auth::kPrimarySuperAdminID;
  u.username = cfg.admin.username;
  u.email = cfg.admin.email;
  u.password_hash = cfg.admin.password_hash;
  return users->EnsureSuperAdmin(ctx, u);
}

}  // namespace kelpo::httpapi
