// Conditions callers test for in repository errors.
#pragma once

#include "backend/internal/core/status.h"

namespace kelpo::repository {

// True when the cause chain holds the database layer's "no rows" condition.
bool IsNotFound(const core::Status& err);
// True for uniqueness violations, recognised by their text as both dialects word them.
bool IsConflict(const core::Status& err);

}  // namespace kelpo::repository
