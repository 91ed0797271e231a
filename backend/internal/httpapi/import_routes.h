// Importing domains from a CSV file: a preview that checks every row and
// saves nothing, the import that saves the valid rows in one transaction,
// and the template file.
#pragma once

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/server_repository.h"

namespace kelpo::httpapi {

struct ImportRoutes {
  repository::DomainRepository* domains = nullptr;  // absent: 501
  repository::ServerRepository* servers = nullptr;  // absent: 501
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /domains/import, /domains/import/preview and /domains/import/template
// within `admin`.
void RegisterImportRoutes(RouteGroup& admin, ImportRoutes deps);

}  // namespace kelpo::httpapi
