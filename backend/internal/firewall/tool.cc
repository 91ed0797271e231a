/*
 * Runs a firewall command and words its failures for the step named by action. RunTool turns only
 * a failed run into an error, so callers can read meaning into exit codes; RunChecked builds on it
 * and accepts nothing but exit code 0.
 */
#include "backend/internal/firewall/tool.h"

#include "backend/internal/core/text.h"

namespace kelpo::firewall {

core::Status NotRunError(std::string_view action, const std::string& path, const core::Status& cause) {
  return core::Status::Wrap(std::string(action) + "失败，无法执行 " + path + "：", cause);
}

core::Status ExitError(std::string_view action, const CommandResult& result) {
  std::string detail = core::TrimSpace(result.output);
  // Output of only white space counts as none, so blank output with exit code 3 gives "退出码 3".
  if (detail.empty()) detail = "退出码 " + std::to_string(result.exit_code);
  return core::Status::Error(std::string(action) + "失败：" + detail);
}

core::Result<CommandResult> RunTool(Runner& runner, const core::Context& ctx, std::string_view action,
                                    const std::string& path, const std::vector<std::string>& args) {
  core::Result<CommandResult> result = runner.Run(ctx, path, args);
  if (!result.ok()) return NotRunError(action, path, result.status());
  return result;
}

core::Status RunChecked(Runner& runner, const core::Context& ctx, std::string_view action,
                        const std::string& path, const std::vector<std::string>& args) {
  core::Result<CommandResult> result = RunTool(runner, ctx, action, path, args);
  if (!result.ok()) return result.status();
  if (result->exit_code != 0) return ExitError(action, *result);
  return core::Status::OK();
}

}  // namespace kelpo::firewall
