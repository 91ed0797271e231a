// Writing kelpo.json: validated first, then replaced through a temporary file
// so a crash leaves either the old or the new content.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "backend/internal/config/config.h"
#include "backend/internal/config/json_codec.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::config {
namespace {

using core::Status;

// Creates or truncates `path` (never through a symbolic link), writes all
// bytes and flushes them to disk.
Status WriteDurably(const std::string& path, std::string_view data) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Status::FromErrno("open " + path, errno);
  // A stale temporary file keeps its old mode: tighten it before writing.
  if (::fchmod(fd.get(), 0600) != 0) return Status::FromErrno("chmod " + path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return Status::FromErrno("sync " + path, errno);
  if (::close(fd.release()) != 0) return Status::FromErrno("close " + path, errno);
  return Status();
}

// Makes the rename itself durable; some file systems refuse directory fsync.
void SyncDirectory(const std::string& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

core::Status Config::Save(const std::string& path) const {
  const Config copy = *this;
  KELPO_RETURN_IF_ERROR(copy.Validate());
  const std::string dir = core::DirName(path);
  if (Status s = core::MakeDirs(dir, 0700); !s.ok()) return Status::Wrap("创建配置目录失败：", s);
  auto text = EncodeConfig(copy);
  if (!text.ok()) return Status::Wrap("编码配置失败：", text.status());
  const std::string tmp = path + ".tmp";
  if (Status s = WriteDurably(tmp, *text); !s.ok()) return Status::Wrap("写入临时配置文件失败：", s);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Status cause = Status::FromErrno("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Status::Wrap("替换配置文件失败：", cause);
  }
  SyncDirectory(dir);
  if (::chmod(path.c_str(), 0600) != 0) {
    return Status::Wrap("设置配置文件权限失败：", Status::FromErrno("chmod " + path, errno));
  }
  return Status();
}

}  // namespace kelpo::config
