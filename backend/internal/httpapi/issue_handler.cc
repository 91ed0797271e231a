// Issuing a domain's certificate as a tracked, cancellable task.
#include "backend/internal/httpapi/domain_routes.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/httpapi/sanitize.h"

namespace kelpo::httpapi {

// Takes one of three paths by what is configured: without an issue function it answers 501,
// without a task store it runs the issue directly, and otherwise it admits a task and runs it to
// its end before answering.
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
  // On false nothing more is written here, so DomainExists must already have answered the request.
  if (!DomainExists(*d_.domains, d_.logger, req, res, domain_id)) return;

  IssueAdmission admission =
      issue_tasks_->Admit(req.ctx, domain_id, core::TrimSpace(HeaderValue(req.headers, "Idempotency-Key")));
  switch (admission.kind) {
    case IssueAdmission::Kind::kRefused:
      return WriteRefusal(d_.logger, req, res, admission.refusal);
    case IssueAdmission::Kind::kReplay:
      // A repeated key starts no second run: the answer is 409 while its earlier task is still
      // active and 200 otherwise, with the stored task in both.
      return WriteJSON(res, repository::IsActiveTask(admission.task) ? 409 : 200,
                       {{"task", admission.task}, {"replayed", true}});
    case IssueAdmission::Kind::kActive:
      return WriteJSON(res, 409, {{"error", "该域名已有正在执行的证书任务"}, {"task", admission.task}});
    case IssueAdmission::Kind::kAdmitted:
      break;
  }

  const IssueRun run = issue_tasks_->Run(req.ctx, std::move(admission.task));
  if (run.refused) return WriteRefusal(d_.logger, req, res, *run.refused);
  // Dereferencing finished_at relies on Run setting it on every path that leaves refused empty.
  nlohmann::json body = {{"task", run.task},
                         {"certificate", run.certificate},
                         {"deployment", SanitizeDeploymentReport(run.report)},
                         {"task_status", run.task.status},
                         {"finished_at", core::FormatRFC3339Nano(*run.task.finished_at)}};
  int code = 200;
  if (!run.succeeded) {
    body["error"] = run.task.message;
    // Cancellation is tested first, so a run that reached the time limit but was recorded as
    // cancelled gives 409. A timeout recorded as failed gives 504 unless the domain was busy, and
    // the remaining failures give 502.
    code = run.task.status == "cancelled" || run.busy ? 409 : run.timed_out ? 504 : 502;
  }
  WriteJSON(res, code, body);
}

}  // namespace kelpo::httpapi
