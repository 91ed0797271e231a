// Deleting a domain, refused while one of its certificate tasks is active;
// shared by the single delete and bulk jobs.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/httpapi/refusal.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {

// None once deleted. Without `tasks` no task is looked for.
std::optional<Refusal> RemoveDomain(const core::Context& ctx, repository::DomainRepository& domains,
                                    repository::TaskRepository* tasks, const std::string& id);

}  // namespace kelpo::httpapi
