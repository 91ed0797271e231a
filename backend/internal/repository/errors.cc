#include "backend/internal/repository/errors.h"

#include "backend/internal/core/text.h"
#include "backend/internal/database/sql.h"

namespace kelpo::repository {

bool IsNotFound(const core::Status& err) { return !err.ok() && database::IsNoRows(err); }

bool IsConflict(const core::Status& err) {
  if (err.ok()) return false;
  const std::string text = core::ToLower(err.message());
  return text.find("duplicate") != std::string::npos || text.find("unique constraint") != std::string::npos ||
         text.find("constraint failed") != std::string::npos;
}

}  // namespace kelpo::repository
