// Bulk actions over many domains: start a job for a list of domains or for
// the current list filter, then read its progress and per-domain results.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/bulk_jobs.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/issue_tasks.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {

// Each may be absent; the actions that need it then answer 501.
struct BulkRoutes {
  repository::DomainRepository* domains = nullptr;  // every action
  repository::ServerRepository* servers = nullptr;  // link_servers, unlink_servers
  repository::TaskRepository* tasks = nullptr;      // delete: the active-task check
  std::shared_ptr<IssueTasks> issue_tasks;          // issue
  DeployCertificateFn deploy_certificate;           // deploy
  BulkLimits limits;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// POST /domains/bulk and GET /domains/bulk/:id within `admin`.
void RegisterBulkRoutes(RouteGroup& admin, BulkRoutes deps);

inline constexpr size_t kBulkMaxDomains = 10000;

class BulkHandlers {
 public:
  explicit BulkHandlers(BulkRoutes deps) : d_(std::move(deps)), jobs_(d_.env, d_.limits) {}

  void StartBulk(Request& req, Response& res);
  void GetBulk(Request& req, Response& res);

 private:
  // The step of `action`, or none after answering 400 or 501.
  std::optional<BulkStep> StepFor(const Request& req, Response& res, const std::string& action,
                                  const std::vector<std::string>& server_ids);

  const BulkRoutes d_;
  BulkJobs jobs_;
};

}  // namespace kelpo::httpapi
