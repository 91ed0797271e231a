/*
 * Classifies repository errors: not-found follows the database layer's no-rows condition, conflict
 * follows the status kind.
 */
#include "backend/internal/repository/errors.h"

#include "backend/internal/database/sql.h"

namespace kelpo::repository {

bool IsNotFound(const core::Status& err) { return !err.ok() && database::IsNoRows(err); }

bool IsConflict(const core::Status& err) { return err.Has(core::ErrorKind::kConflict); }

}  // namespace kelpo::repository
