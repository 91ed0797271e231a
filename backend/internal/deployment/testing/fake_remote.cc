/*
 * Plays a remote host in memory. FakeFactory finds a FakeRemote by server address and hands out a
 * client on it; the client's file operations and Run pass through FakeRemote::Check, which logs
 * the call and may answer with an injected error. Files, directories and the log live in the
 * FakeRemote, so a later client sees what an earlier one left. Clients hold it by raw pointer, so
 * it must outlive them.
 */
#include "backend/internal/deployment/testing/fake_remote.h"

#include <algorithm>

namespace kelpo::deployment::testing {
namespace {

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".". Both end points are in
// a new FakeRemote's `dirs`, which is what stops the climb in MkdirAll.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Counts closes of the clients it hands out.
class CountingClient : public FakeClient {
 public:
  CountingClient(FakeRemote* remote, int* closed) : FakeClient(remote), closed_count_(closed) {}
  Status Close() override {
    // Counts calls, not clients: closing one client twice adds two.
    ++*closed_count_;
    return FakeClient::Close();
  }

 private:
  // Points into the factory that made the client, so the factory must outlive it.
  int* closed_count_;
};

}  // namespace

void FakeRemote::FailOn(std::string call_prefix, core::Status error) {
  failures_.emplace_back(std::move(call_prefix), std::move(error));
}

std::vector<std::string> FakeRemote::CallsAfter(const std::string& call_prefix) const {
  const auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(call_prefix); });
  // Empty both when nothing matches and when the match is the last call.
  return it == calls.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, calls.end());
}

Status FakeRemote::Check(const std::string& call) {
  // Logged before the failures are looked at, so a call that fails is in the log too.
  calls.push_back(call);
  for (const auto& [prefix, error] : failures_) {
    // A plain text prefix: "upload /a" also hits "upload /ab". When several match, the one added
    // first wins.
    if (call.starts_with(prefix)) return error;
  }
  return Status::OK();
}

Status FakeClient::MkdirAll(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(remote_->Check("mkdir " + path));
  // Climbs from the path to the first known directory: on a new remote "/a/b" adds "/a/b", then
  // "/a", and stops at "/".
  for (std::string p = path; !remote_->dirs.contains(p); p = ParentOf(p)) {
    if (remote_->files.contains(p)) return Status::Error(p + " 不是目录");
    remote_->dirs.insert(p);
  }
  return Status::OK();
}

core::Result<bool> FakeClient::Exists(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(remote_->Check("exists " + path));
  return remote_->files.contains(path) || remote_->dirs.contains(path);
}

Status FakeClient::Upload(const core::Context& ctx, const std::string& path, std::string_view data, uint32_t mode) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  // Comes before Check, so an upload into a missing directory is not logged and gets this error
  // even if a failure is injected for it.
  if (!remote_->dirs.contains(ParentOf(path))) return Status::Error(path + "：目录不存在", core::ErrorKind::kFileNotExist);
  if (Status s = remote_->Check("upload " + path); !s.ok()) {
    // Five bytes leave two behind, replacing whatever was stored at the path.
    remote_->files[path] = FakeFile{std::string(data.substr(0, data.size() / 2)), mode};
    return s;
  }
  remote_->files[path] = FakeFile{std::string(data), mode};
  return Status::OK();
}

Status FakeClient::Rename(const core::Context& ctx, const std::string& from, const std::string& to) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(remote_->Check("rename " + from + " " + to));
  const auto it = remote_->files.find(from);
  if (it == remote_->files.end()) return Status::Error(from + "：文件不存在", core::ErrorKind::kFileNotExist);
  // As SFTP version 3: no rename onto an existing file.
  if (remote_->files.contains(to)) return Status::Error(to + "：文件已存在");
  remote_->files[to] = it->second;
  remote_->files.erase(from);
  return Status::OK();
}

Status FakeClient::Remove(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(remote_->Check("remove " + path));
  // Removing a path that holds no file succeeds, and directories stay as they are.
  remote_->files.erase(path);
  return Status::OK();
}

Status FakeClient::Run(const core::Context& ctx, const std::vector<std::string>& argv, CommandResult* result) {
  // Set before the first early return, so a command that never ran cannot be taken for one that
  // exited with 0.
  result->exit_code = -1;
  KELPO_RETURN_IF_ERROR(ctx.Err());
  std::string call = "run";
  // {"nginx", "-s", "reload"} is logged as "run nginx -s reload", which is the text a FailOn
  // prefix has to match.
  for (const std::string& a : argv) call += " " + a;
  KELPO_RETURN_IF_ERROR(remote_->Check(call));
  if (!remote_->runner) {
    result->exit_code = 0;
    return Status::OK();
  }
  return remote_->runner(ctx, argv, result);
}

Status FakeClient::Close() {
  closed_ = true;
  return Status::OK();
}

core::Result<std::unique_ptr<Client>> FakeFactory::Connect(const core::Context& ctx, const Server& server) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  // Recorded before the lookup, so attempts on unknown addresses are listed as well.
  connected.push_back(server.id);
  const auto it = remotes.find(server.address);
  if (it == remotes.end()) {
    return Status::Error("连接 SSH 服务器失败：dial tcp " + server.address + ":22: Connection refused",
                         core::ErrorKind::kUnavailable);
  }
  return std::unique_ptr<Client>(std::make_unique<CountingClient>(it->second, &closed));
}

}  // namespace kelpo::deployment::testing
