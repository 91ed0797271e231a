// Crash-safe file writes and small file helpers. Every durable write of the
// program goes through WriteFileDurably: a temporary file in the target's
// directory, fsync, then rename (or link, for an exclusive create) and a
// directory fsync, so after a crash either the old or the new content is in
// place and the target is never removed first.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::core {

// The step of a durable write that failed, for callers whose messages name it.
enum class WriteStep { kNone, kCreate, kChmod, kWrite, kSync, kClose, kPlace };

struct WriteOptions {
  mode_t mode = 0600;
  // A fixed temporary path (created or truncated, never through a symbolic
  // link); empty: ".<name>.tmp-XXXXXX" beside the target.
  std::string temp_path;
  // Refuse (EEXIST) instead of replacing an existing target.
  bool exclusive = false;
};

// The temporary file is removed on every failure. When `failed` is given it
// receives the failing step (kNone on success).
Status WriteFileDurably(const std::string& path, std::string_view data, const WriteOptions& options,
                        WriteStep* failed = nullptr);
// Replace `path` with `data` at `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Makes a completed rename durable; some file systems refuse directory fsync,
// which is not an error.
void SyncDirectory(const std::string& dir);

// Reads a whole file; a missing file yields an error of kind kFileNotExist.
Result<std::string> ReadFile(const std::string& path);
// Creates `dir` and missing parents with `mode` (existing directories are kept).
Status MakeDirs(const std::string& dir, mode_t mode);
// MakeDirs with 0700, and an existing directory open to group or others is
// tightened to 0700: for directories that hold keys and secrets.
Status MakePrivateDirs(const std::string& dir);

}  // namespace kelpo::core
