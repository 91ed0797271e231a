// Crash-safe file replacement and small file helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "backend/internal/core/status.h"

namespace kelpo::core {

// Writes `data` to a fresh temporary file beside `path`, fsyncs it, sets
// `mode`, renames it over `path` and fsyncs the directory. The target is
// never removed first, so after a crash either the old or the new content is
// in place. The temporary file is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file; a missing file yields an error of kind kFileNotExist.
Result<std::string> ReadFile(const std::string& path);
// Creates `dir` and missing parents with `mode` (existing directories are kept).
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace kelpo::core
