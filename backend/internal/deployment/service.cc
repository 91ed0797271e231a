/*
 * Installs a certificate, its full chain and its key on a list of servers, one after another, and
 * reports the outcome for each. DeploySaved reads the files and passes them to Deploy, which calls
 * DeployOne per target; that connects, runs Install and closes the connection. Install moves old
 * files aside, puts new ones in place, then runs the validation and reload commands. It records
 * each change in a Changes value, which Rollback uses to undo them when a later step fails.
 */
#include "backend/internal/deployment/service.h"

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/deployment/rollback.h"

namespace kelpo::deployment {
namespace {

using core::Status;

// The backup identifier stays empty, which keeps it out of the JSON.
Result Failed(const Server& server, std::string message) {
  return Result{server.id, server.name, kResultFailed, std::move(message), ""};
}

// Runs one of the server's commands; a non-zero exit status is a failure too.
Status RunChecked(const core::Context& ctx, Client& client, const std::vector<std::string>& argv) {
  CommandResult result;
  KELPO_RETURN_IF_ERROR(client.Run(ctx, argv, &result));
  if (result.exit_code != 0) return Status::Error("退出码 " + std::to_string(result.exit_code));
  return Status::OK();
}

}  // namespace

Report Service::Deploy(const core::Context& ctx, const std::vector<Target>& targets, const Artifact& artifact) const {
  std::vector<Result> results;
  results.reserve(targets.size());
  for (const Target& target : targets) {
    // Checked inside the loop so that every target still gets its own failed result.
    if (factory_ == nullptr || env_ == nullptr) {
      results.push_back(Failed(target, "部署服务未初始化"));
    } else if (artifact.certificate.empty() || artifact.full_chain.empty() || artifact.private_key.empty()) {
      results.push_back(Failed(target, "证书部署文件不完整"));
    } else {
      // A failure ends up in the result, so the remaining targets are still tried.
      results.push_back(DeployOne(ctx, target, artifact));
    }
  }
  return Summarize(std::move(results));
}

core::Result<Report> Service::DeploySaved(const core::Context& ctx, const std::vector<Target>& targets,
                                          const SavedFiles& files) const {
  Artifact artifact;
  const struct {
    const std::string& path;
    std::string* out;
    const char* prefix;
  } reads[] = {{files.certificate_path, &artifact.certificate, "读取证书文件失败："},
               {files.full_chain_path, &artifact.full_chain, "读取完整证书链失败："},
               {files.private_key_path, &artifact.private_key, "读取私钥文件失败："}};
  for (const auto& r : reads) {
    core::Result<std::string> data = core::ReadFile(r.path);
    // All three files are read before any server is contacted; a read failure returns an error and
    // no report.
    if (!data.ok()) return Status::Wrap(r.prefix, data.status());
    *r.out = std::move(*data);
  }
  return Deploy(ctx, targets, artifact);
}

Result Service::DeployOne(const core::Context& ctx, const Target& target, const Artifact& artifact) const {
  // The target's paths must already be resolved for the real domain. Validate expands only a
  // sample copy, so a placeholder still present would be used literally as a directory name.
  const Server server = target.Normalize();
  if (Status s = server.Validate(); !s.ok()) return Failed(server, s.message());
  core::Result<std::unique_ptr<Client>> client = factory_->Connect(ctx, server);
  if (!client.ok()) return Failed(server, "连接服务器失败：" + client.status().message());
  const core::Result<std::string> backup_id = Install(ctx, **client, server, artifact);
  // Closed only after Install returns, since a rollback inside it needs the connection. A failure
  // to close is logged and does not change the result.
  if (Status s = (*client)->Close(); !s.ok() && logger_ != nullptr) {
    logger_->Warn("关闭服务器连接失败", {{"server_id", server.id}, logging::ErrAttr(s)});
  }
  if (!backup_id.ok()) return Failed(server, backup_id.status().message());
  return Result{server.id, server.name, kResultSuccess, kDeploySucceeded, *backup_id};
}

core::Result<std::string> Service::Install(const core::Context& ctx, Client& client, const Server& server,
                                           const Artifact& artifact) const {
  const std::string certificate_path = RemotePath(server.certificate_path);
  const std::string chain_path = RemotePath(server.certificate_chain_path);
  const std::string key_path = RemotePath(server.private_key_path);
  for (const std::string* p : {&certificate_path, &chain_path, &key_path}) {
    if (p->empty() || *p == ".") return Status::Error("远程证书路径无效");
  }
  for (const std::string* p : {&certificate_path, &chain_path, &key_path}) {
    if (!p->starts_with('/')) return Status::Error("远程证书路径必须是绝对路径");
  }
  if (certificate_path == chain_path || certificate_path == key_path || chain_path == key_path) {
    return Status::Error("远程证书、完整证书链和私钥不能使用相同路径");
  }
  // Created before the first remote change, so a failure here needs no rollback.
  core::Result<std::string> backup_id = NewBackupID(env_);
  if (!backup_id.ok()) return backup_id.status();

  Changes changes;
  // The failure of a step after the first change, with the rollback's failures appended.
  auto fail = [&](const char* prefix, const Status& cause) -> Status {
    const Status failure = Status::Wrap(prefix, cause);
    const Status undone = Rollback(ctx, client, changes);
    if (undone.ok()) return failure;
    return Status::Error(failure.message() + "；自动回滚失败：" + undone.message());
  };

  for (const PlannedFile& file : PlanFiles(certificate_path, chain_path, key_path, artifact)) {
    // Created directories are not recorded in `changes`, so a rollback leaves them in place.
    if (Status s = client.MkdirAll(ctx, RemoteParentDir(file.path)); !s.ok()) return fail("创建远程目录失败：", s);
    const core::Result<bool> exists = client.Exists(ctx, file.path);
    if (!exists.ok()) return fail("检查远程文件失败：", exists.status());
    // Moving the old file aside frees the path for the new one. On a first installation there is
    // nothing to back up, and a rollback just removes the new file.
    if (*exists) {
      const std::string saved = BackupName(file.path, *backup_id);
      if (Status s = client.Rename(ctx, file.path, saved); !s.ok()) return fail("备份远程证书失败：", s);
      // Recorded only once the rename has succeeded; otherwise a rollback would look for a backup
      // that does not exist.
      changes.backups.push_back({file.path, saved});
    }
    // Remembered before the upload: a transfer that breaks off part-way
    // leaves a partial file (possibly key material) that must not stay.
    const std::string temporary = TempName(file.path, *backup_id);
    changes.temporaries.push_back(temporary);
    // The data goes to a temporary name first, so the target path never holds a half-written file.
    if (Status s = client.Upload(ctx, temporary, file.data, file.mode); !s.ok()) {
      return fail("上传远程证书失败：", s);
    }
    if (Status s = client.Rename(ctx, temporary, file.path); !s.ok()) return fail("替换远程证书失败：", s);
    // The rename used up the temporary name, which is the last entry. From here on a rollback has
    // to remove the target path instead.
    changes.temporaries.pop_back();
    changes.installed.push_back(file.path);
  }
  // Runs once all three files are in place, so the check sees the new set, and before the reload,
  // so a rejected configuration is not loaded.
  if (Status s = RunChecked(ctx, client, server.validation_command); !s.ok()) return fail("配置校验失败：", s);
  // A failed reload restores the files too, but the rollback runs no command again.
  if (Status s = RunChecked(ctx, client, server.reload_command); !s.ok()) return fail("reload 失败：", s);
  // The backups stay on the server; this identifier is the suffix of their names.
  return *backup_id;
}

}  // namespace kelpo::deployment
