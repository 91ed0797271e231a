/*
 * Admits certificate tasks and runs them, keeping the stored task, its single attempt and the
 * audit log in step. Admit must come first: it checks for a replay and for an active task, then
 * stores a queued one, which the caller hands to Run. Run moves it to running, calls the issue
 * function under a time limit and records the outcome. CancelRun reaches a run from another thread
 * through the cancels_ map, where Run keeps its cancel function only while the issue function is
 * working.
 */
#include "backend/internal/httpapi/issue_tasks.h"

#include <cctype>

#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/sanitize.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

using namespace std::chrono_literals;

// Serves as task type, as stage and as audit action, and the search for an active task matches on
// it, so stored tasks depend on its value.
constexpr char kIssueTaskType[] = "certificate_issue";
constexpr core::Duration kIssueTimeLimit = 30min;

// Accepts 8 to 128 letters, digits, hyphens, dots and underscores: "job-0001" has 8 and passes,
// "job 0001" fails on the space. The loop variable is unsigned because std::isalnum is undefined
// for negative values.
bool ValidIdempotencyKey(const std::string& key) {
  if (key.size() < 8 || key.size() > 128) return false;
  for (const unsigned char c : key) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

IssueAdmission Refused(int code, std::string message, core::Status cause) {
  IssueAdmission a;
  a.refusal = {code, std::move(message), std::move(cause)};
  return a;
}

}  // namespace

IssueAdmission IssueTasks::Admit(const core::Context& ctx, const std::string& domain_id, const std::string& key) {
  // Held from the lookups through CreateTask; otherwise two requests could both find no active
  // task and both create one for the same domain.
  std::lock_guard<std::mutex> lock(admission_mu_);
  if (!key.empty()) {
    if (!ValidIdempotencyKey(key)) return Refused(400, "幂等键格式无效", core::Status::Error("幂等键长度或字符无效"));
    auto replay = d_.tasks->FindTaskByIdempotencyKey(ctx, domain_id, key);
    // The key is looked up before the active task, so a client repeating its own request gets a
    // replay rather than a conflict with the task it started.
    if (replay.ok()) return {.kind = IssueAdmission::Kind::kReplay, .task = *replay};
    // Only a not-found result lets admission go on. A failed lookup proves nothing about an
    // earlier task, so it refuses instead of risking a duplicate.
    if (!repository::IsNotFound(replay.status())) return Refused(500, "检查幂等任务失败", replay.status());
  }
  auto active = d_.tasks->FindActiveTaskByDomain(ctx, domain_id, kIssueTaskType);
  if (active.ok()) {
    if (d_.logger != nullptr) d_.logger->Error("该域名已有正在执行的证书任务", {{"task_id", active->id}});
    return {.kind = IssueAdmission::Kind::kActive, .task = *active};
  }
  if (!repository::IsNotFound(active.status())) return Refused(500, "检查正在执行的任务失败", active.status());
  const core::TimePoint t0 = d_.env->Now();
  repository::Task task;
  task.id = domain::NewID();
  task.domain_id = domain_id;
  task.task_type = kIssueTaskType;
  task.status = "queued";
  task.stage = "queued";
  task.message = "等待执行证书申请";
  task.idempotency_key = key;
  task.created_at = t0;
  task.updated_at = t0;
  if (auto s = d_.tasks->CreateTask(ctx, task); !s.ok()) return Refused(500, "创建证书任务失败", s);
  return {.kind = IssueAdmission::Kind::kAdmitted, .task = std::move(task)};
}

IssueRun IssueTasks::Run(const core::Context& ctx, repository::Task task) {
  const core::TimePoint t0 = task.created_at;
  // Closing records are written under this context, so they still go through when the caller's
  // request has been cancelled.
  const core::Context final_ctx = core::Context::WithoutCancel(ctx);
  auto ignore = [this](const core::Status& s, const char* what) {
    if (!s.ok() && d_.logger != nullptr) d_.logger->Warn(what, {logging::ErrAttr(s)});
  };
  auto audit = [&](const std::string& status, const std::string& message) {
    d_.audit.Write(final_ctx, {kIssueTaskType, "domain", task.domain_id, status, message}, "保存任务审计日志失败");
  };
  IssueRun out;

  repository::TaskAttempt attempt;
  attempt.id = domain::NewID();
  attempt.task_id = task.id;
  attempt.attempt_number = 1;
  attempt.stage = kIssueTaskType;
  attempt.status = "running";
  attempt.message = "开始申请证书";
  attempt.started_at = t0;
  attempt.created_at = t0;
  // Without an attempt the run does not start, and the task is closed as failed so that it does
  // not stay queued.
  if (auto s = d_.tasks->CreateAttempt(ctx, attempt); !s.ok()) {
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, "failed", kIssueTaskType, "创建任务尝试失败", t0, t0),
           "更新任务状态失败");
    out.refused = Refusal{500, "创建任务尝试失败", s};
    return out;
  }
  // Both records exist by now, so a failed start has to close the task and the attempt.
  if (auto s = d_.tasks->UpdateTask(ctx, task.id, "running", kIssueTaskType, "正在申请证书并部署", t0, std::nullopt);
      !s.ok()) {
    const core::TimePoint t1 = d_.env->Now();
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, "failed", kIssueTaskType, "任务启动失败", t0, t1),
           "更新任务状态失败");
    ignore(d_.tasks->FinishAttempt(final_ctx, attempt.id, "failed", "任务启动失败", t1), "更新任务尝试失败");
    audit("error", "任务启动失败");
    out.refused = Refusal{500, "更新任务状态失败", s};
    return out;
  }

  // The task's identifier travels along so that a refused operation can name it.
  auto [run_ctx, cancel] =
      core::Context::WithTimeout(core::Context::WithValue(ctx, repository::kTaskIDKey, task.id), kIssueTimeLimit);
  {
    std::lock_guard<std::mutex> lock(cancels_mu_);
    // CancelRun can reach the run from here until the erase below; outside that span it finds no
    // entry and does nothing.
    cancels_[task.id] = cancel;
  }
  const core::Status run = d_.issue_certificate(run_ctx, task.domain_id, &out.certificate, &out.report);
  {
    std::lock_guard<std::mutex> lock(cancels_mu_);
    cancels_.erase(task.id);
  }
  out.timed_out = !run.ok() && run.Has(core::ErrorKind::kDeadlineExceeded);
  cancel();

  const core::TimePoint t2 = d_.env->Now();
  std::string status = "success";
  std::string message = "证书申请和部署完成";
  if (!run.ok()) {
    message = CertificateTaskErrorMessage(run);
    // A run stopped by the time limit counts as failed; only a cancellation error gives cancelled.
    status = run.Has(core::ErrorKind::kCanceled) ? "cancelled" : "failed";
    if (d_.logger != nullptr) {
      d_.logger->Error("证书任务执行失败",
                       {{"task_id", task.id}, {"domain_id", task.domain_id}, logging::ErrAttr(run)});
    }
  }
  // The record is read again because it may have changed during the run. A stored cancellation
  // wins even over a successful run, which then ends with succeeded false.
  if (auto stored = d_.tasks->GetTask(final_ctx, task.id); stored.ok() && stored->status == "cancelled") {
    // A user cancelled meanwhile: the stored record keeps that outcome.
    out.user_cancelled = true;
    status = "cancelled";
    message = stored->message;
  } else {
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, status, kIssueTaskType, message, t0, t2), "更新任务状态失败");
    // The short message above is what the task list shows; the domain list
    // shows an operator the whole cause (a failed HTTPS check, a refused
    // DNS change) beside it.
    if (status == "failed") ignore(d_.tasks->SetTaskDetail(final_ctx, task.id, run.message()), "更新任务状态失败");
  }
  ignore(d_.tasks->FinishAttempt(final_ctx, attempt.id, status, message, t2), "更新任务尝试失败");
  // The audit log says error where the task says failed; success and cancelled are the same in
  // both.
  audit(status == "failed" ? "error" : status, message);

  out.succeeded = status == "success";
  out.busy = !out.user_cancelled && run.Has(core::ErrorKind::kBusy);
  task.status = status;
  task.stage = kIssueTaskType;
  task.message = message;
  task.started_at = t0;
  task.finished_at = t2;
  task.updated_at = t2;
  out.task = std::move(task);
  return out;
}

void IssueTasks::CancelRun(const std::string& task_id) {
  // The function is copied under the lock and called after its release, so cancelling never runs
  // while cancels_mu_ is held.
  core::Context::CancelFn cancel;
  {
    std::lock_guard<std::mutex> lock(cancels_mu_);
    if (auto it = cancels_.find(task_id); it != cancels_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

}  // namespace kelpo::httpapi
