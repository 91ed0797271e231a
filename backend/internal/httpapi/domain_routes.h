// Domains (list, create, update, delete, issue) and the certificate tasks
// (list, read, attempts, cancel).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/domain_list_answer.h"
#include "backend/internal/httpapi/issue_tasks.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_facts_repository.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/expiry_timeline_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {

struct DomainRoutes {
  repository::DomainRepository* domains = nullptr;  // absent: 501
  repository::TaskRepository* tasks = nullptr;      // absent: 501; issues run without a task record
  repository::RenewalStateReader* renewal_states = nullptr;  // absent: the renewal view answers 501
  // Absent: the paged list's rows carry no task or renewal facts.
  repository::DomainFactsReader* domain_facts = nullptr;
  repository::ExpiryTimelineReader* expiry_timeline = nullptr;  // absent: the timeline answers 501
  const LiveConfig* config = nullptr;  // the renewal policy in force; absent: the default one
  ListProfilesFn list_profiles;                     // absent: the profile list answers 501
  IssueCertificateFn issue_certificate;             // absent: issuing answers 501
  AuditWriter audit;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
  // Shared with the bulk jobs so that both admit issues under one lock;
  // absent: the handlers keep their own.
  std::shared_ptr<IssueTasks> issue_tasks;
};

// The issue tasks of `deps`' collaborators.
std::shared_ptr<IssueTasks> MakeIssueTasks(const DomainRoutes& deps);

// /domains, /domains/timeline, /domains/:id, /domains/:id/issue, /domains/:id/renewal,
// /acme/profiles and /tasks... within `admin`.
void RegisterDomainRoutes(RouteGroup& admin, DomainRoutes deps);

class DomainHandlers {
 public:
  explicit DomainHandlers(DomainRoutes deps)
      : d_(std::move(deps)), issue_tasks_(d_.issue_tasks ? d_.issue_tasks : MakeIssueTasks(d_)) {}

  void ListDomains(Request& req, Response& res);
  // Certificates expiring in each of the next weeks, by state.
  void GetTimeline(Request& req, Response& res);
  void CreateDomain(Request& req, Response& res);
  void UpdateDomain(Request& req, Response& res);
  void DeleteDomain(Request& req, Response& res);
  // What the scheduler knows of the domain's next renewal (the CA's window).
  void GetRenewal(Request& req, Response& res);
  // The profiles a domain may choose: what the CA's directory offers.
  void ListProfiles(Request& req, Response& res);
  void IssueDomain(Request& req, Response& res);
  void ListTasks(Request& req, Response& res);
  void GetTask(Request& req, Response& res);
  void ListTaskAttempts(Request& req, Response& res);
  void CancelTask(Request& req, Response& res);

 private:
  // The task, or none after answering 404 or 500.
  std::optional<repository::Task> ReadTask(Request& req, Response& res, const std::string& id);
  void TasksNotConfigured(const Request& req, Response& res) const;
  certservice::RenewalPolicy Policy() const;

  const DomainRoutes d_;
  const std::shared_ptr<IssueTasks> issue_tasks_;
  ListReaders list_readers_;  // the whole-list streams that hold rows at once
};

}  // namespace kelpo::httpapi
