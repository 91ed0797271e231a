// Issuing a domain's certificate as a tracked, cancellable task.
#include <cctype>

#include "backend/internal/httpapi/domain_routes.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/sanitize.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

using namespace std::chrono_literals;

constexpr char kIssueTaskType[] = "certificate_issue";
constexpr core::Duration kIssueTimeLimit = 30min;

bool ValidIdempotencyKey(const std::string& key) {
  if (key.size() < 8 || key.size() > 128) return false;
  for (const unsigned char c : key) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

void DomainHandlers::IssueDomain(Request& req, Response& res) {
  if (!d_.issue_certificate) {
    return WriteError(d_.logger, req, res, 501, "证书申请接口尚未配置", core::Status::Error("证书申请工作流未配置"));
  }
  if (d_.tasks == nullptr) {
    // Without task records the issue runs directly on the request.
    certservice::IssueResult certificate;
    deployment::Report report;
    if (auto s = d_.issue_certificate(req.ctx, req.Param("id"), &certificate, &report); !s.ok()) {
      return WriteError(d_.logger, req, res, 502, "证书申请或部署失败", s);
    }
    return WriteJSON(res, 200, {{"certificate", certificate}, {"deployment", SanitizeDeploymentReport(report)}});
  }
  if (d_.domains == nullptr) {
    return WriteError(d_.logger, req, res, 501, "证书任务接口尚未配置", core::Status::Error("域名仓储或任务仓储未配置"));
  }
  const std::string domain_id = core::TrimSpace(req.Param("id"));
  if (!DomainExists(*d_.domains, d_.logger, req, res, domain_id)) return;

  repository::Task task;
  {
    std::lock_guard<std::mutex> lock(issue_task_mu_);
    const std::string key = core::TrimSpace(HeaderValue(req.headers, "Idempotency-Key"));
    if (!key.empty()) {
      if (!ValidIdempotencyKey(key)) {
        return WriteError(d_.logger, req, res, 400, "幂等键格式无效", core::Status::Error("幂等键长度或字符无效"));
      }
      auto replay = d_.tasks->FindTaskByIdempotencyKey(req.ctx, domain_id, key);
      if (replay.ok()) {
        return WriteJSON(res, repository::IsActiveTask(*replay) ? 409 : 200, {{"task", *replay}, {"replayed", true}});
      }
      if (!repository::IsNotFound(replay.status())) {
        return WriteError(d_.logger, req, res, 500, "检查幂等任务失败", replay.status());
      }
    }
    auto active = d_.tasks->FindActiveTaskByDomain(req.ctx, domain_id, kIssueTaskType);
    if (active.ok()) {
      if (d_.logger != nullptr) d_.logger->Error("该域名已有正在执行的证书任务", {{"task_id", active->id}});
      return WriteJSON(res, 409, {{"error", "该域名已有正在执行的证书任务"}, {"task", *active}});
    }
    if (!repository::IsNotFound(active.status())) {
      return WriteError(d_.logger, req, res, 500, "检查正在执行的任务失败", active.status());
    }
    const core::TimePoint t0 = d_.env->Now();
    task.id = domain::NewID();
    task.domain_id = domain_id;
    task.task_type = kIssueTaskType;
    task.status = "queued";
    task.stage = "queued";
    task.message = "等待执行证书申请";
    task.idempotency_key = key;
    task.created_at = t0;
    task.updated_at = t0;
    if (auto s = d_.tasks->CreateTask(req.ctx, task); !s.ok()) {
      return WriteError(d_.logger, req, res, 500, "创建证书任务失败", s);
    }
  }
  RunIssueTask(req, res, std::move(task));
}

void DomainHandlers::RunIssueTask(Request& req, Response& res, repository::Task task) {
  const core::TimePoint t0 = task.created_at;
  const core::Context final_ctx = core::Context::WithoutCancel(req.ctx);
  auto ignore = [this](const core::Status& s, const char* what) {
    if (!s.ok() && d_.logger != nullptr) d_.logger->Warn(what, {logging::ErrAttr(s)});
  };
  auto audit = [&](const std::string& status, const std::string& message) {
    d_.audit.Write(final_ctx, {kIssueTaskType, "domain", task.domain_id, status, message}, "保存任务审计日志失败");
  };

  repository::TaskAttempt attempt;
  attempt.id = domain::NewID();
  attempt.task_id = task.id;
  attempt.attempt_number = 1;
  attempt.stage = kIssueTaskType;
  attempt.status = "running";
  attempt.message = "开始申请证书";
  attempt.started_at = t0;
  attempt.created_at = t0;
  if (auto s = d_.tasks->CreateAttempt(req.ctx, attempt); !s.ok()) {
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, "failed", kIssueTaskType, "创建任务尝试失败", t0, t0),
           "更新任务状态失败");
    return WriteError(d_.logger, req, res, 500, "创建任务尝试失败", s);
  }
  if (auto s = d_.tasks->UpdateTask(req.ctx, task.id, "running", kIssueTaskType, "正在申请证书并部署", t0, std::nullopt);
      !s.ok()) {
    const core::TimePoint t1 = d_.env->Now();
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, "failed", kIssueTaskType, "任务启动失败", t0, t1),
           "更新任务状态失败");
    ignore(d_.tasks->FinishAttempt(final_ctx, attempt.id, "failed", "任务启动失败", t1), "更新任务尝试失败");
    audit("error", "任务启动失败");
    return WriteError(d_.logger, req, res, 500, "更新任务状态失败", s);
  }

  // The task's identifier travels along so that a refused operation can name it.
  auto [run_ctx, cancel] =
      core::Context::WithTimeout(core::Context::WithValue(req.ctx, repository::kTaskIDKey, task.id), kIssueTimeLimit);
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    task_cancels_[task.id] = cancel;
  }
  certservice::IssueResult certificate;
  deployment::Report report;
  const core::Status run = d_.issue_certificate(run_ctx, task.domain_id, &certificate, &report);
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    task_cancels_.erase(task.id);
  }
  const bool timed_out = !run.ok() && run.Has(core::ErrorKind::kDeadlineExceeded);
  cancel();

  const core::TimePoint t2 = d_.env->Now();
  std::string status = "success";
  std::string message = "证书申请和部署完成";
  if (!run.ok()) {
    message = CertificateTaskErrorMessage(run);
    status = run.Has(core::ErrorKind::kCanceled) ? "cancelled" : "failed";
    if (d_.logger != nullptr) {
      d_.logger->Error("证书任务执行失败",
                     {{"task_id", task.id}, {"domain_id", task.domain_id}, logging::ErrAttr(run)});
    }
  }
  bool user_cancelled = false;
  if (auto stored = d_.tasks->GetTask(final_ctx, task.id); stored.ok() && stored->status == "cancelled") {
    // A user cancelled meanwhile: the stored record keeps that outcome.
    user_cancelled = true;
    status = "cancelled";
    message = stored->message;
  } else {
    ignore(d_.tasks->UpdateTask(final_ctx, task.id, status, kIssueTaskType, message, t0, t2), "更新任务状态失败");
  }
  ignore(d_.tasks->FinishAttempt(final_ctx, attempt.id, status, message, t2), "更新任务尝试失败");
  audit(status == "failed" ? "error" : status, message);

  task.status = status;
  task.stage = kIssueTaskType;
  task.message = message;
  task.started_at = t0;
  task.finished_at = t2;
  task.updated_at = t2;
  nlohmann::json body = {{"task", task},
                         {"certificate", certificate},
                         {"deployment", SanitizeDeploymentReport(report)},
                         {"task_status", status},
                         {"finished_at", core::FormatRFC3339Nano(t2)}};
  int code = 200;
  if (status != "success") {
    body["error"] = message;
    const bool busy = !user_cancelled && run.Has(core::ErrorKind::kBusy);
    code = status == "cancelled" || user_cancelled || busy ? 409 : timed_out ? 504 : 502;
  }
  WriteJSON(res, code, body);
}

}  // namespace kelpo::httpapi
