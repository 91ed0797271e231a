// Running one firewall tool step and turning its failure into the step's
// error: "<步骤>失败，无法执行 <路径>：<原因>" when the tool did not run,
// "<步骤>失败：<输出>" (or "退出码 <n>" without output) when it failed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/firewall/runner.h"

namespace kelpo::firewall {

core::Status NotRunError(std::string_view action, const std::string& path, const core::Status& cause);
core::Status ExitError(std::string_view action, const CommandResult& result);

// Runs the tool; only a failure to run is an error, the exit code is the caller's to judge.
core::Result<CommandResult> RunTool(Runner& runner, const core::Context& ctx, std::string_view action,
                                    const std::string& path, const std::vector<std::string>& args);
// Runs the tool; a failure to run or a non-zero exit is an error.
core::Status RunChecked(Runner& runner, const core::Context& ctx, std::string_view action,
                        const std::string& path, const std::vector<std::string>& args);

}  // namespace kelpo::firewall
