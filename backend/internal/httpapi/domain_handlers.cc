/*
 * Serves domains, their renewal state, the ACME profiles and the issue tasks. Handlers first check
 * that the collaborator they need is present, then read or bind the input, call the repository and
 * map its errors: not found to 404, conflict to 409 and other storage failures mostly to 500. Long
 * lists of domains are streamed, other answers are built in memory. Cancelling a task touches both
 * the stored record and the run in progress, in that order.
 */
#include "backend/internal/httpapi/domain_routes.h"

#include <algorithm>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/httpapi/domain_removal.h"
#include "backend/internal/httpapi/domain_request.h"
#include "backend/internal/httpapi/domain_list_request.h"
#include "backend/internal/httpapi/query.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

// One text for the stored task, the audit entry and the answer, so the three agree.
constexpr char kUserCancelled[] = "任务已由用户取消";

}  // namespace

// Builds the task runner from the same task store, audit writer and clock the handlers use, so
// both sides work on the same task records.
std::shared_ptr<IssueTasks> MakeIssueTasks(const DomainRoutes& deps) {
  return std::make_shared<IssueTasks>(IssueTaskDeps{.tasks = deps.tasks,
                                                    .issue_certificate = deps.issue_certificate,
                                                    .audit = deps.audit,
                                                    .env = deps.env,
                                                    .logger = deps.logger});
}

void RegisterDomainRoutes(RouteGroup& admin, DomainRoutes deps) {
  // Not const, unlike a purely stateless handler: the list endpoint passes out a pointer to a
  // member. Each lambda holds a share, so the object lives as long as its routes.
  auto h = std::make_shared<DomainHandlers>(std::move(deps));
  admin.Handle("GET", "/domains", [h](Request& q, Response& s) { h->ListDomains(q, s); });
  admin.Handle("GET", "/domains/timeline", [h](Request& q, Response& s) { h->GetTimeline(q, s); });
  admin.Handle("POST", "/domains", [h](Request& q, Response& s) { h->CreateDomain(q, s); });
  admin.Handle("PUT", "/domains/:id", [h](Request& q, Response& s) { h->UpdateDomain(q, s); });
  admin.Handle("DELETE", "/domains/:id", [h](Request& q, Response& s) { h->DeleteDomain(q, s); });
  admin.Handle("GET", "/domains/:id/renewal", [h](Request& q, Response& s) { h->GetRenewal(q, s); });
  admin.Handle("GET", "/acme/profiles", [h](Request& q, Response& s) { h->ListProfiles(q, s); });
  admin.Handle("POST", "/domains/:id/issue", [h](Request& q, Response& s) { h->IssueDomain(q, s); });
  admin.Handle("GET", "/tasks", [h](Request& q, Response& s) { h->ListTasks(q, s); });
  admin.Handle("GET", "/tasks/:id", [h](Request& q, Response& s) { h->GetTask(q, s); });
  admin.Handle("DELETE", "/tasks/:id", [h](Request& q, Response& s) { h->CancelTask(q, s); });
  admin.Handle("GET", "/tasks/:id/attempts", [h](Request& q, Response& s) { h->ListTaskAttempts(q, s); });
}

void DomainHandlers::ListDomains(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  auto request = ParseDomainListRequest(req.raw_query);
  // The parser's own message goes to the client, so it has to be fit for display.
  if (!request.ok()) return WriteError(d_.logger, req, res, 400, request.status().message(), request.status());
  // A paged request is built completely before anything is sent, so a failure can still become a
  // 500.
  if (request->paged) {
    auto page = DomainPageAnswer(d_.domains, req.ctx, *request, {d_.domain_facts, Policy()});
    if (!page.ok()) return WriteError(d_.logger, req, res, 500, "查询域名失败", page.status());
    return WriteJSON(res, 200, *page);
  }
  // The whole list streams: a failure after the first piece can only break
  // the answer off, so the first page is read before answering 200.
  if (auto probe = d_.domains->ListPage(req.ctx, {.limit = 1, .count_total = false}); !probe.ok()) {
    return WriteError(d_.logger, req, res, 500, "查询域名失败", probe.status());
  }
  res.status = 200;
  SetHeader(res.headers, "Content-Type", "application/json; charset=utf-8");
  // The writer produces the body later, piece by piece. It keeps a pointer to list_readers_, so
  // this handler object must still exist while the answer is being written.
  res.body_writer = DomainListWriter(d_.domains, req.ctx, request->include_servers, &list_readers_);
}

// Binding and building fail separately: an unreadable body and a well-formed but unacceptable
// configuration both give 400, with different messages. A duplicate shows up only when the store
// reports a conflict on Create.
void DomainHandlers::CreateDomain(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  DomainRequest body;
  if (auto s = BindDomainRequest(req, &body); !s.ok()) return WriteError(d_.logger, req, res, 400, "请求参数无效", s);
  auto d = BuildDomain(body, d_.env);
  if (!d.ok()) return WriteError(d_.logger, req, res, 400, "域名配置无效", d.status());
  if (auto s = d_.domains->Create(req.ctx, *d); !s.ok()) {
    if (repository::IsConflict(s)) return WriteError(d_.logger, req, res, 409, "域名已经存在", s);
    return WriteError(d_.logger, req, res, 500, "保存域名失败", s);
  }
  WriteJSON(res, 201, *d);
}

void DomainHandlers::UpdateDomain(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  DomainRequest body;
  if (auto s = BindDomainRequest(req, &body); !s.ok()) return WriteError(d_.logger, req, res, 400, "请求参数无效", s);
  // The stored domain is read before building, because BuildDomain takes it as the base for the
  // new one.
  auto stored = d_.domains->GetByID(req.ctx, req.Param("id"));
  if (!stored.ok()) {
    if (repository::IsNotFound(stored.status())) return WriteError(d_.logger, req, res, 404, "域名不存在", stored.status());
    return WriteError(d_.logger, req, res, 500, "读取域名失败", stored.status());
  }
  auto d = BuildDomain(body, d_.env, &*stored);
  if (!d.ok()) return WriteError(d_.logger, req, res, 400, "域名配置无效", d.status());
  // Identity and creation time come from the stored row, whatever the body says. Every update also
  // resets the status to pending and drops the expiry, even if just one unrelated setting changed.
  d->id = stored->id;
  d->created_at = stored->created_at;
  d->status = "pending";
  d->expires_at.reset();
  if (auto s = d_.domains->Update(req.ctx, *d); !s.ok()) {
    // Not found is possible here although the read above succeeded: the domain may have been
    // deleted in between.
    if (repository::IsNotFound(s)) return WriteError(d_.logger, req, res, 404, "域名不存在", s);
    if (repository::IsConflict(s)) return WriteError(d_.logger, req, res, 409, "域名已经存在", s);
    return WriteError(d_.logger, req, res, 500, "更新域名失败", s);
  }
  WriteJSON(res, 200, *d);
}

void DomainHandlers::DeleteDomain(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  // RemoveDomain returns a refusal or nothing; nothing means the domain is gone, and the answer is
  // an empty 204.
  if (auto refused = RemoveDomain(req.ctx, *d_.domains, d_.tasks, core::TrimSpace(req.Param("id")))) {
    return WriteRefusal(d_.logger, req, res, *refused);
  }
  res.status = 204;
}

void DomainHandlers::GetRenewal(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  if (d_.renewal_states == nullptr) {
    return WriteError(d_.logger, req, res, 501, "续期状态接口尚未配置", core::Status::Error("续期状态仓储未配置"));
  }
  // The domain is looked up first so that an unknown id gives 404, while a known domain without a
  // renewal state still gets an answer.
  auto stored = d_.domains->GetByID(req.ctx, req.Param("id"));
  if (!stored.ok()) {
    if (repository::IsNotFound(stored.status())) return WriteError(d_.logger, req, res, 404, "域名不存在", stored.status());
    return WriteError(d_.logger, req, res, 500, "读取域名失败", stored.status());
  }
  nlohmann::json out{{"domain_id", stored->id}, {"failures", 0}};
  auto state = d_.renewal_states->Get(req.ctx, stored->id);
  // A missing state is not an error. Such a domain answers 200 with its id and failures 0, the
  // defaults set above.
  if (!state.ok() && !repository::IsNotFound(state.status())) {
    return WriteError(d_.logger, req, res, 500, "读取续期状态失败", state.status());
  }
  if (state.ok()) {
    // Absent facts are left out: nothing polled yet, or no window offered.
    const auto put = [&out](const char* key, const std::optional<core::TimePoint>& t) {
      if (t) out[key] = core::FormatRFC3339Nano(*t);
    };
    put("window_start", state->window_start);
    put("window_end", state->window_end);
    put("renew_at", state->renew_at);
    put("next_poll_at", state->next_poll_at);
    put("retry_at", state->retry_at);
    if (!state->explanation_url.empty()) out["explanation_url"] = state->explanation_url;
    // Replaces the default 0 with the stored count.
    out["failures"] = state->failures;
  }
  WriteJSON(res, 200, out);
}

void DomainHandlers::ListProfiles(Request& req, Response& res) {
  if (!d_.list_profiles) {
    return WriteError(d_.logger, req, res, 501, "ACME 证书配置接口尚未配置", core::Status::Error("证书配置来源未配置"));
  }
  std::string environment = core::TrimSpace(QueryValue(req.raw_query, "environment"));
  // A missing or blank environment means staging. The comparison below is exact, so "Production"
  // gives 400.
  if (environment.empty()) environment = "staging";
  if (environment != "staging" && environment != "production") {
    return WriteError(d_.logger, req, res, 400, "ACME 环境无效",
                      core::Status::Error("ACME 环境无效：" + environment, core::ErrorKind::kInvalidArgument));
  }
  auto profiles = d_.list_profiles(req.ctx, environment);
  // 502 rather than 500, since the profiles come from the CA and not from this server's own
  // storage.
  if (!profiles.ok()) return WriteError(d_.logger, req, res, 502, "读取 ACME 证书配置失败", profiles.status());
  // Made an array explicitly: a default JSON value would be sent as null when the CA offers no
  // profiles. The source is a map, so items come out sorted by name.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, description] : *profiles) items.push_back({{"name", name}, {"description", description}});
  WriteJSON(res, 200, {{"environment", environment}, {"items", items}});
}

void DomainHandlers::TasksNotConfigured(const Request& req, Response& res) const {
  WriteError(d_.logger, req, res, 501, "任务管理接口尚未配置", core::Status::Error("任务仓储未配置"));
}

void DomainHandlers::ListTasks(Request& req, Response& res) {
  if (d_.tasks == nullptr) return TasksNotConfigured(req, res);
  auto list = d_.tasks->ListTasks(req.ctx, QueryValue(req.raw_query, "domain_id"), ListLimit(req.raw_query));
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询任务失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

// Writes the 404 or 500 itself when it returns nothing, so a caller must simply return and not
// answer again. Callers check d_.tasks first, as it is dereferenced here.
std::optional<repository::Task> DomainHandlers::ReadTask(Request& req, Response& res, const std::string& id) {
  auto task = d_.tasks->GetTask(req.ctx, id);
  if (task.ok()) return *task;
  if (repository::IsNotFound(task.status())) {
    WriteError(d_.logger, req, res, 404, "任务不存在", task.status());
  } else {
    WriteError(d_.logger, req, res, 500, "读取任务失败", task.status());
  }
  return std::nullopt;
}

void DomainHandlers::GetTask(Request& req, Response& res) {
  if (d_.tasks == nullptr) return TasksNotConfigured(req, res);
  if (auto task = ReadTask(req, res, req.Param("id"))) WriteJSON(res, 200, *task);
}

void DomainHandlers::ListTaskAttempts(Request& req, Response& res) {
  if (d_.tasks == nullptr) return TasksNotConfigured(req, res);
  // Reading the task first gives an unknown id a 404 instead of an empty list of attempts.
  auto task = ReadTask(req, res, req.Param("id"));
  if (!task) return;
  auto attempts = d_.tasks->ListAttempts(req.ctx, task->id);
  if (!attempts.ok()) return WriteError(d_.logger, req, res, 500, "查询任务尝试失败", attempts.status());
  WriteJSON(res, 200, {{"items", *attempts}});
}

void DomainHandlers::CancelTask(Request& req, Response& res) {
  if (d_.tasks == nullptr) return TasksNotConfigured(req, res);
  auto task = ReadTask(req, res, core::TrimSpace(req.Param("id")));
  if (!task) return;
  // A finished task is refused together with its current record, so the client can show what
  // became of it. This answer bypasses WriteError to carry that extra field, hence the separate
  // log call.
  if (!repository::IsActiveTask(*task)) {
    if (d_.logger != nullptr) d_.logger->Error("任务当前无法取消", {{"task_id", task->id}, {"status", task->status}});
    return WriteJSON(res, 409, {{"error", "任务当前无法取消"}, {"task", *task}});
  }
  // Taken once, so the stored cancellation and the times in the answer are identical.
  const core::TimePoint tc = d_.env->Now();
  // The record changes before the run is stopped. If the store refuses, for instance because the
  // task ended since it was read, the handler returns here and the run is left alone.
  if (auto s = d_.tasks->CancelTask(req.ctx, task->id, kUserCancelled, tc); !s.ok()) {
    return WriteError(d_.logger, req, res, 409, "取消任务失败", s);
  }
  issue_tasks_->CancelRun(task->id);
  // Detached from the request's cancellation: the task is already cancelled, and the audit entry
  // should be written even if the client hangs up now.
  d_.audit.Write(core::Context::WithoutCancel(req.ctx),
                 {"task_cancel", "task", task->id, "success", kUserCancelled}, "保存任务审计日志失败");
  // The answer is patched from the copy read earlier instead of reading the task again, so these
  // fields have to match what CancelTask was given.
  task->status = "cancelled";
  task->message = kUserCancelled;
  task->finished_at = tc;
  task->updated_at = tc;
  WriteJSON(res, 200, {{"task", *task}});
}

}  // namespace kelpo::httpapi
