#include "backend/internal/deployment/rollback.h"

namespace kelpo::deployment {

core::Status Rollback(const core::Context& ctx, Client& client, const Changes& changes) {
  const core::CleanupContext cleanup(ctx, kRollbackTimeout);
  std::string failures;
  auto note = [&failures](const std::string& prefix, const core::Status& s) {
    if (s.ok()) return;
    if (!failures.empty()) failures += '\n';
    failures += prefix + s.message();
  };
  for (const std::string& path : changes.temporaries) {
    note("删除临时文件 " + path + " 失败：", client.Remove(cleanup, path));
  }
  for (const std::string& path : changes.installed) {
    note("删除新证书文件 " + path + " 失败：", client.Remove(cleanup, path));
  }
  for (auto it = changes.backups.rbegin(); it != changes.backups.rend(); ++it) {
    note("恢复备份文件 " + it->original + " 失败：", client.Rename(cleanup, it->saved, it->original));
  }
  if (failures.empty()) return core::Status::OK();
  return core::Status::Error(failures);
}

}  // namespace kelpo::deployment
