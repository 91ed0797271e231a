// Putting a server back as it was after a failed deployment.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/deployment/client.h"

namespace kelpo::deployment {

inline constexpr std::chrono::seconds kRollbackTimeout(30);

// What one server deployment changed so far, in the order it happened.
struct Changes {
  struct Backup {
    std::string original;  // the target path
    std::string saved;     // its backup name
  };
  std::vector<std::string> temporaries;  // uploads not yet renamed into place
  std::vector<std::string> installed;    // target paths holding new files
  std::vector<Backup> backups;
  bool empty() const { return temporaries.empty() && installed.empty() && backups.empty(); }
};

// Removes the temporaries, then the installed files in installation order,
// then renames the backups back, newest first. Every step is tried; the
// failures come back joined, one per line. Runs under its own time limit and
// outside `ctx`'s cancellation, so a cancelled deployment still cleans up.
core::Status Rollback(const core::Context& ctx, Client& client, const Changes& changes);

}  // namespace kelpo::deployment
