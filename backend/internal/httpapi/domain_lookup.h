// Answers about the domain a path names, shared by the domain, certificate
// and server endpoints.
#pragma once

#include <string>

#include "backend/internal/httpapi/http.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_repository.h"

namespace kelpo::httpapi {

// True when the domain exists; otherwise answers 404 or 500.
bool DomainExists(repository::DomainRepository& domains, logging::Logger* logger, const Request& req, Response& res,
                  const std::string& id);

// 501: the endpoint has no domain repository.
void DomainsNotConfigured(logging::Logger* logger, const Request& req, Response& res);

}  // namespace kelpo::httpapi
