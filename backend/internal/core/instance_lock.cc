#include "backend/internal/core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace kelpo::core {

Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  // A holder removes the file on exit; if that happens between our open and
  // our lock we hold a lock on a removed file, so check and try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return Status::FromErrno("打开锁文件 " + path, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Status::Error("锁文件 " + path + " 已被另一个进程持有", ErrorKind::kConflict);
      return Status::FromErrno("锁定 " + path, errno);
    }
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0) return Status::FromErrno("检查锁文件 " + path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      return InstanceLock(path, std::move(fd));
    }
  }
  return Status::Error("锁文件 " + path + " 反复被替换", ErrorKind::kConflict);
}

bool InstanceLock::Held(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // /proc/locks names a file as MAJOR:MINOR:INODE (device numbers in hex).
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" FLOCK ") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

InstanceLock::~InstanceLock() {
  if (fd_.get() >= 0) ::unlink(path_.c_str());
}

}  // namespace kelpo::core
