// A hidden work directory beside the versions (a save's staging area, a
// removal's trash), owned by the save or removal that made it. The owner
// holds an exclusive flock on the directory for as long as it lives, so a
// sweep tells an abandoned one (its process died: the kernel dropped the
// lock) from one another save is still writing, in this process or another.
#pragma once

#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::certificate {

class WorkDirectory {
 public:
  // A fresh directory (0700) "<parent>/.kelpo-<purpose>-XXXXXX", locked.
  static core::Result<WorkDirectory> Create(const std::string& parent, const char* purpose);
  WorkDirectory(WorkDirectory&&) = default;
  WorkDirectory& operator=(WorkDirectory&&) = default;
  // Releases the lock; the directory itself stays (it may have been renamed
  // into place) unless the owner removed it.
  ~WorkDirectory() = default;

  const std::string& path() const { return path_; }

 private:
  WorkDirectory(std::string path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  core::UniqueFd fd_;
};

// Removes the work directories under `parent` that no live owner holds.
void SweepAbandonedWorkDirectories(const std::string& parent);

}  // namespace kelpo::certificate
