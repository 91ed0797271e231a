// Remote commands are argument vectors; the remote side only ever sees each
// element single-quoted, so no element can change what the shell runs.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::deployment {

// The shell line for `argv`: every element in single quotes (an embedded
// quote becomes '\''), joined by single spaces. Errors: "远程命令不能为空",
// "远程命令参数无效" (blank element, NUL, CR or LF).
core::Result<std::string> RemoteCommandLine(const std::vector<std::string>& argv);

}  // namespace kelpo::deployment
