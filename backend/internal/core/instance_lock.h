// One live process per installation: an exclusive flock on a lock file held
// for the life of the process. The kernel drops the lock when the holder
// dies, so a file left by a crashed process never blocks a new start.
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::core {

// The lock file's name in an installation's configuration directory.
inline constexpr char kInstanceLockFile[] = "kelpo.lock";

class InstanceLock {
 public:
  // Creates `path` (0600) when missing and locks it without waiting. Another
  // live holder yields an error of kind kConflict.
  static Result<InstanceLock> Acquire(const std::string& path);
  // True while a live process holds the lock on `path`. Looks at the kernel's
  // lock table only: it takes no lock and creates nothing, so a process
  // starting at the same moment is never refused because of the look.
  static bool Held(const std::string& path);

  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;
  // Removes the file while still holding the lock, then releases it.
  ~InstanceLock();

  const std::string& path() const { return path_; }

 private:
  InstanceLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace kelpo::core
