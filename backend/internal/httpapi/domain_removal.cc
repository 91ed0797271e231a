/*
 * Looks for an active task of the domain once per certificate task type, in the order of the
 * table, and deletes the domain when none turns up; a caller gets the first obstacle as a Refusal
 * holding an HTTP status, a message and the underlying cause.
 */
#include "backend/internal/httpapi/domain_removal.h"

#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

// The task types whose active run keeps a domain from being deleted.
constexpr const char* kCertificateTaskTypes[] = {"certificate_issue", "certificate_validate", "certificate_deploy",
                                                 "certificate_import", "certificate_restore"};

}  // namespace

std::optional<Refusal> RemoveDomain(const core::Context& ctx, repository::DomainRepository& domains,
                                    repository::TaskRepository* tasks, const std::string& id) {
  if (tasks != nullptr) {
    for (const char* type : kCertificateTaskTypes) {
      auto active = tasks->FindActiveTaskByDomain(ctx, id, type);
      if (active.ok()) {
        return Refusal{409, "域名存在正在执行的证书任务，请等待任务完成或取消后再删除",
                       core::Status::Error("域名存在正在执行的任务：" + active->id)};
      }
      // Not-found is the one lookup failure that lets the loop go on. Another error refuses before
      // the delete, since an active task could not be ruled out.
      if (!repository::IsNotFound(active.status())) return Refusal{500, "检查域名任务状态失败", active.status()};
    }
  }
  if (auto s = domains.Delete(ctx, id); !s.ok()) {
    if (repository::IsNotFound(s)) return Refusal{404, "域名不存在", s};
    return Refusal{500, "删除域名失败", s};
  }
  return std::nullopt;
}

}  // namespace kelpo::httpapi
