#include "backend/internal/certificate/work_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "backend/internal/certificate/layout.h"
#include "backend/internal/core/paths.h"

namespace kelpo::certificate {
namespace {

namespace fs = std::filesystem;

constexpr int kCreateAttempts = 8;

core::UniqueFd OpenDirectory(const std::string& path) {
  return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True when `path` still names the directory open as `fd`.
bool StillNamed(const std::string& path, int fd) {
  struct stat by_path{};
  struct stat by_fd{};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
         by_path.st_ino == by_fd.st_ino;
}

}  // namespace

core::Result<WorkDirectory> WorkDirectory::Create(const std::string& parent, const char* purpose) {
  core::Status last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = core::JoinPath({parent, std::string(kWorkPrefix) + purpose + "-XXXXXX"});
    if (::mkdtemp(path.data()) == nullptr) return core::Status::FromErrno("mkdtemp " + path, errno);
    core::UniqueFd fd = OpenDirectory(path);
    if (fd.get() < 0) {
      last = core::Status::FromErrno("open " + path, errno);
      continue;  // swept before it could be opened
    }
    // A sweep may hold the new directory's lock between mkdtemp and here; it
    // then removes it, and the wait ends with a directory that is gone.
    if (::flock(fd.get(), LOCK_EX) != 0) return core::Status::FromErrno("flock " + path, errno);
    if (!StillNamed(path, fd.get())) {
      last = core::Status::Error("work directory " + path + " was swept while being created");
      continue;
    }
    if (::fchmod(fd.get(), 0700) != 0) {
      const core::Status s = core::Status::FromErrno("chmod " + path, errno);
      ::rmdir(path.c_str());
      return s;
    }
    return WorkDirectory(std::move(path), std::move(fd));
  }
  return last;
}

void SweepAbandonedWorkDirectories(const std::string& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kWorkPrefix)) continue;
    const std::string path = it->path().string();
    core::UniqueFd fd = OpenDirectory(path);
    if (fd.get() < 0) continue;  // not a directory, or gone already
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner is alive
    // Removed while holding the lock, so a creator waiting for it sees it gone.
    std::error_code rm;
    fs::remove_all(path, rm);
  }
}

}  // namespace kelpo::certificate
