// Issue tasks: their admission under one lock (idempotent replay, one active
// issue per domain), their run with a time limit, and the cancel registry of
// the runs in progress. Shared by the single issue endpoint and bulk jobs so
// both admit and record a task the same way.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/refusal.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::httpapi {

struct IssueTaskDeps {
  repository::TaskRepository* tasks = nullptr;  // required
  IssueCertificateFn issue_certificate;         // required
  AuditWriter audit;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

struct IssueAdmission {
  enum class Kind { kAdmitted, kReplay, kActive, kRefused };
  Kind kind = Kind::kRefused;
  repository::Task task;  // the new, replayed or active task
  Refusal refusal;        // kRefused only
};

// The end of an admitted task's run.
struct IssueRun {
  std::optional<Refusal> refused;        // the attempt or the start failed
  repository::Task task;                // as it ended
  certservice::IssueResult certificate;
  deployment::Report report;  // unmasked
  bool succeeded = false;
  bool user_cancelled = false;
  bool timed_out = false;
  bool busy = false;  // another operation held the domain
};

class IssueTasks {
 public:
  explicit IssueTasks(IssueTaskDeps deps) : d_(std::move(deps)) {}

  // `key` is the trimmed idempotency key, or empty.
  IssueAdmission Admit(const core::Context& ctx, const std::string& domain_id, const std::string& key);
  // Runs the admitted `task` on the caller's thread under `ctx`.
  IssueRun Run(const core::Context& ctx, repository::Task task);
  // Cancels the run of `task_id` when one is in progress here.
  void CancelRun(const std::string& task_id);

 private:
  const IssueTaskDeps d_;
  std::mutex admission_mu_;
  std::mutex cancels_mu_;
  std::map<std::string, core::Context::CancelFn> cancels_;  // by task ID
};

}  // namespace kelpo::httpapi
