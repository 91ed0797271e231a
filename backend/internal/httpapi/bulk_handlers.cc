/*
 * Applies one action to many domains in the background. A POST is bound and checked, its action is
 * turned into a step that handles one domain, its selection is resolved to a list of ids and
 * names, and the job runner takes both; the answer is 202 with a job id, which a GET then uses to
 * read progress. Problems found before the job starts refuse the whole request with an HTTP error,
 * while later ones become the failed result of a single domain. Steps run on worker threads after
 * the request has ended, so they carry copies of what they need.
 */
#include "backend/internal/httpapi/bulk_routes.h"

#include <algorithm>
#include <set>

#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/domain_list_request.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/domain_removal.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

// 10,000 identifiers with their quotes and commas, and room for the rest.
constexpr int64_t kBulkBodyLimit = 1 << 20;
// Page size for reading a filter's matches. The loop in StartBulk checks the cap after each page,
// so a selection that is too large costs about one page beyond the cap, not a read of every match.
constexpr int kFilterPage = 500;

// The optionals keep "not given" apart from "given but empty": a missing ids next to a missing
// filter is a malformed request, while an empty ids list passes that check and is refused later as
// an empty selection.
struct BulkRequest {
  std::string action;
  std::optional<std::vector<std::string>> ids;
  std::optional<DomainFilterValues> filter;
  std::vector<std::string> server_ids;
};

// The callback returns nothing, so its own refusals travel in inner, while s carries what
// BindObject finds. The raw pointers are read inside the callback alone, and the values are copied
// into out there.
core::Status BindBulkRequest(const Request& req, BulkRequest* out) {
  const core::Json* ids = nullptr;
  const core::Json* filter = nullptr;
  core::Status inner;
  auto s = BindObject(&req, kBulkBodyLimit, [&](core::StrictObject& o) {
    o.Text("action", &out->action).Raw("ids", &ids).Raw("filter", &filter).TextList("server_ids", &out->server_ids);
    // An explicit null counts as the member being absent, here and for filter below.
    if (ids != nullptr && !ids->is_null()) {
      if (!ids->is_array()) {
        inner = core::Status::Error("ids 应为文本列表", core::ErrorKind::kInvalidArgument);
        return;
      }
      // The cap applies to the list as sent, before blanks and repeats are dropped, so a list of
      // one id repeated past the cap is refused too.
      if (ids->size() > kBulkMaxDomains) {
        inner = core::Status::Error("批量操作的域名超过上限", core::ErrorKind::kInvalidArgument);
        return;
      }
      // Set before the loop so that an empty array still counts as ids being given.
      out->ids.emplace();
      for (const auto& id : *ids) {
        if (!id.is_string()) {
          inner = core::Status::Error("ids 应为文本列表", core::ErrorKind::kInvalidArgument);
          return;
        }
        out->ids->push_back(core::TrimSpace(id.get<std::string>()));
      }
    }
    if (filter != nullptr && !filter->is_null()) {
      auto f = core::StrictObject::From(*filter, "filter");
      if (!f.ok()) {
        inner = f.status();
        return;
      }
      DomainFilterValues values;
      f->Text("q", &values.q)
          .Text("status", &values.status)
          .Text("expires_from", &values.expires_from)
          .Text("expires_to", &values.expires_to);
      // The filter is stored only after Finish reports no error, so a half-read filter does not
      // reach the caller.
      if (inner = f->Finish(); inner.ok()) out->filter = std::move(values);
    }
  });
  if (!s.ok()) return s;
  return inner;
}

// The identifiers once each, in the order given.
std::vector<std::string> Unique(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // Blank entries are dropped as well: b, blank, a, b gives b, a.
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

BulkStepResult Failed(std::string message) { return {false, std::move(message)}; }

}  // namespace

// Both routes share one BulkHandlers, because the GET must look in the same job table that the
// POST fills. The closures own it together.
void RegisterBulkRoutes(RouteGroup& admin, BulkRoutes deps) {
  auto h = std::make_shared<BulkHandlers>(std::move(deps));
  admin.Handle("POST", "/domains/bulk", [h](Request& q, Response& s) { h->StartBulk(q, s); });
  admin.Handle("GET", "/domains/bulk/:id", [h](Request& q, Response& s) { h->GetBulk(q, s); });
}

// Builds the step for an action, or writes the error response itself and returns nullopt, after
// which the caller must write nothing more. The returned steps capture neither this nor the
// request, but they do hold plain pointers to repositories, which must outlive the running jobs.
std::optional<BulkStep> BulkHandlers::StepFor(const Request& req, Response& res, const std::string& action,
                                              const std::vector<std::string>& server_ids) {
  auto not_configured = [&](const char* message, const char* cause) {
    WriteError(d_.logger, req, res, 501, message, core::Status::Error(cause));
    return std::nullopt;
  };
  // Copied to a local so that fail captures the pointer by value and stays usable in steps that
  // run after this call returns.
  logging::Logger* const logger = d_.logger;
  // The operator sees `message`; the cause goes to the log only.
  auto fail = [logger](const BulkItem& item, std::string message, const core::Status& cause) {
    if (logger != nullptr) {
      logger->Error("批量操作失败：" + message, {{"domain_id", item.domain_id}, logging::ErrAttr(cause)});
    }
    return Failed(std::move(message));
  };

  if (action == "issue") {
    if (!d_.issue_tasks || d_.tasks == nullptr) return not_configured("证书申请接口尚未配置", "证书申请工作流未配置");
    return [tasks = d_.issue_tasks, fail](const core::Context& ctx, const BulkItem& item) {
      IssueAdmission admission = tasks->Admit(ctx, item.domain_id, "");
      // An already active task is an expected outcome, so it is reported without an error log
      // entry, unlike the other refusals.
      if (admission.kind == IssueAdmission::Kind::kActive) return Failed("该域名已有正在执行的证书任务");
      if (admission.kind != IssueAdmission::Kind::kAdmitted) {
        return fail(item, admission.refusal.message, admission.refusal.cause);
      }
      const IssueRun run = tasks->Run(ctx, std::move(admission.task));
      // A refusal at this stage goes through the log; otherwise the finished task's own message is
      // the result, for success and failure alike.
      if (run.refused) return fail(item, run.refused->message, run.refused->cause);
      return BulkStepResult{run.succeeded, run.task.message};
    };
  }
  if (action == "deploy") {
    if (!d_.deploy_certificate) return not_configured("证书部署接口尚未配置", "证书部署流程未配置");
    return [deploy = d_.deploy_certificate, fail](const core::Context& ctx, const BulkItem& item) {
      certservice::IssueResult certificate;
      deployment::Report report;
      const core::Status s = deploy(ctx, item.domain_id, &certificate, &report);
      if (s.ok()) return BulkStepResult{true, "证书部署完成"};
      // A domain held by another operation gets its own message, so the operator can tell it from
      // a deployment that failed.
      return fail(item, s.Has(core::ErrorKind::kBusy) ? repository::kDomainBusyMessage : "证书部署失败", s);
    };
  }
  if (action == "link_servers" || action == "unlink_servers") {
    if (d_.servers == nullptr) return not_configured("服务器管理接口尚未配置", "服务器仓储未配置");
    const std::vector<std::string> wanted = Unique(server_ids);
    if (wanted.empty()) {
      WriteError(d_.logger, req, res, 400, "请选择服务器", core::Status::Error("server_ids 为空"));
      return std::nullopt;
    }
    // Servers are checked once, before the job exists, so a wrong id refuses the request instead
    // of failing every domain. A missing server is the client's error (400), a failed read is ours
    // (500).
    for (const std::string& id : wanted) {
      if (auto s = d_.servers->GetServerByID(req.ctx, id); !s.ok()) {
        if (repository::IsNotFound(s.status())) {
          WriteError(d_.logger, req, res, 400, "部署服务器不存在", s.status());
        } else {
          WriteError(d_.logger, req, res, 500, "读取服务器失败", s.status());
        }
        return std::nullopt;
      }
    }
    const bool link = action == "link_servers";
    // Linking and unlinking both compute the full new list and replace the old one. With edge
    // linked and web wanted, linking stores edge and web; unlinking web from those two stores edge
    // alone.
    return [servers = d_.servers, wanted, link, fail](const core::Context& ctx, const BulkItem& item) {
      auto linked = servers->ListServersByDomainID(ctx, item.domain_id);
      if (!linked.ok()) return fail(item, "读取域名服务器失败", linked.status());
      std::vector<std::string> ids;
      for (const deployment::Server& s : *linked) {
        if (link || std::find(wanted.begin(), wanted.end(), s.id) == wanted.end()) ids.push_back(s.id);
      }
      if (link) ids.insert(ids.end(), wanted.begin(), wanted.end());
      if (auto s = servers->ReplaceDomainServers(ctx, item.domain_id, ids); !s.ok()) {
        return fail(item, "更新域名服务器失败", s);
      }
      return BulkStepResult{true, link ? "已关联服务器" : "已取消关联服务器"};
    };
  }
  if (action == "auto_renew_on" || action == "auto_renew_off") {
    const bool on = action == "auto_renew_on";
    return [domains = d_.domains, env = d_.env, on, fail](const core::Context& ctx, const BulkItem& item) {
      // Read again when the step runs, since the domain may have changed or gone while it waited
      // in the job.
      auto d = domains->GetByID(ctx, item.domain_id);
      if (!d.ok()) {
        return repository::IsNotFound(d.status()) ? Failed("域名不存在") : fail(item, "读取域名失败", d.status());
      }
      d->auto_renew = on;
      d->updated_at = env->Now();
      if (auto s = domains->Update(ctx, *d); !s.ok()) {
        return repository::IsNotFound(s) ? Failed("域名不存在") : fail(item, "更新域名失败", s);
      }
      return BulkStepResult{true, on ? "已开启自动续期" : "已关闭自动续期"};
    };
  }
  if (action == "delete") {
    return [domains = d_.domains, tasks = d_.tasks, fail](const core::Context& ctx, const BulkItem& item) {
      // A value returned here is a refusal; an empty one means the removal went through.
      if (auto refused = RemoveDomain(ctx, *domains, tasks, item.domain_id)) {
        return fail(item, refused->message, refused->cause);
      }
      return BulkStepResult{true, "域名已删除"};
    };
  }
  WriteError(d_.logger, req, res, 400, "批量操作类型无效",
             core::Status::Error("未知的批量操作：" + action, core::ErrorKind::kInvalidArgument));
  return std::nullopt;
}

void BulkHandlers::StartBulk(Request& req, Response& res) {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  BulkRequest body;
  if (auto s = BindBulkRequest(req, &body); !s.ok()) return WriteError(d_.logger, req, res, 400, "请求参数无效", s);
  // Equal means both were given or neither was.
  if (body.ids.has_value() == body.filter.has_value()) {
    return WriteError(d_.logger, req, res, 400, "请求参数无效",
                      core::Status::Error("ids 与 filter 须且只能给出一个", core::ErrorKind::kInvalidArgument));
  }
  // Resolved before the selection is read, so an unknown or unconfigured action is refused without
  // touching the domains.
  std::optional<BulkStep> step = StepFor(req, res, body.action, body.server_ids);
  if (!step) return;

  std::vector<BulkItem> items;
  if (body.ids) {
    for (const std::string& id : Unique(*body.ids)) {
      auto d = d_.domains->GetByID(req.ctx, id);
      if (!d.ok() && !repository::IsNotFound(d.status())) {
        return WriteError(d_.logger, req, res, 500, "读取域名失败", d.status());
      }
      // An unknown identifier is reported among the results, not refused:
      // a retry may name a domain deleted meanwhile.
      items.push_back({id, d.ok() ? d->name : ""});
    }
  } else {
    repository::DomainListQuery q;
    if (auto s = ApplyDomainFilter(*body.filter, &q); !s.ok()) {
      return WriteError(d_.logger, req, res, 400, s.message(), s);
    }
    q.limit = kFilterPage;
    q.count_total = false;
    for (;;) {
      auto page = d_.domains->ListPage(req.ctx, q);
      if (!page.ok()) return WriteError(d_.logger, req, res, 500, "查询域名失败", page.status());
      for (const domain::Domain& d : page->items) items.push_back({d.id, d.name});
      if (items.size() > kBulkMaxDomains) break;
      if (!page->next) break;
      q.after = page->next;
    }
  }
  // Reached by filters alone, as ids were capped during binding. Reading stopped early, so the
  // number in the log is a lower bound.
  if (items.size() > kBulkMaxDomains) {
    return WriteError(d_.logger, req, res, 400, "批量操作的域名超过上限",
                      core::Status::Error("选中 " + std::to_string(items.size()) + " 个以上域名"));
  }
  if (items.empty()) {
    return WriteError(d_.logger, req, res, 400, "没有选中任何域名", core::Status::Error("选择为空"));
  }
  // Unknown identifiers fail without running the action.
  BulkStep run = [inner = std::move(*step)](const core::Context& ctx, const BulkItem& item) {
    // The empty name is the mark StartBulk left on identifiers it could not find.
    if (item.name.empty()) return Failed("域名不存在");
    return inner(ctx, item);
  };
  // Taken now because items is moved into the job on the next line.
  const size_t total = items.size();
  auto id = jobs_.Start(body.action, std::move(items), std::move(run));
  if (!id.ok()) return WriteError(d_.logger, req, res, 429, "正在执行的批量任务过多，请稍后再试", id.status());
  WriteJSON(res, 202, {{"id", *id}, {"action", body.action}, {"total", total}});
}

void BulkHandlers::GetBulk(Request& req, Response& res) {
  // A job that was dropped after finishing looks the same as one that did not exist: both give
  // 404.
  auto progress = jobs_.Progress(core::TrimSpace(req.Param("id")));
  if (!progress) {
    return WriteError(d_.logger, req, res, 404, "批量任务不存在", core::Status::Error("批量任务不存在或已过期"));
  }
  WriteJSON(res, 200, *progress);
}

}  // namespace kelpo::httpapi
