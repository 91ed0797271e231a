#include <chrono>
#include <string>

#include "backend/internal/core/text.h"
#include "backend/internal/firewall/backends.h"
#include "backend/internal/firewall/tool.h"

namespace kelpo::firewall {
namespace {

constexpr std::string_view kCheckState = "检查 firewalld 状态";
constexpr std::string_view kReload = "重新加载 firewalld";
constexpr std::string_view kRollbackPermanent = "回滚 firewalld 永久规则";
// firewall-cmd --state exits with this when the daemon is not running.
constexpr int kNotRunningExit = 252;
// Bound on undoing a half-made rule once the caller's context may be gone.
constexpr auto kUndoTimeout = std::chrono::seconds(60);

std::string PortArg(std::string_view option, int port) {
  return std::string(option) + std::to_string(port) + "/tcp";
}

// The reload failure as the step's error, from its output, exit code or cause.
core::Status ReloadError(const std::string& path, const core::Result<CommandResult>& reload) {
  if (!reload.ok()) return NotRunError(kReload, path, reload.status());
  return ExitError(kReload, *reload);
}

}  // namespace

core::Result<bool> FirewalldRunning(Runner& runner, const core::Context& ctx, const std::string& path) {
  core::Result<CommandResult> state = RunTool(runner, ctx, kCheckState, path, {"--state"});
  if (!state.ok()) return state.status();
  const std::string answer = core::ToLower(core::TrimSpace(state->output));
  if (state->exit_code == 0 && answer == "running") return true;
  if (state->exit_code == 0 || state->exit_code == kNotRunningExit ||
      answer.find("not running") != std::string::npos) {
    return false;
  }
  return ExitError(kCheckState, *state);
}

core::Result<Result> OpenWithFirewalld(Runner& runner, const core::Context& ctx, const std::string& path,
                                       int port) {
  const std::string name = RuleName(port);
  const std::string port_text = std::to_string(port);
  constexpr std::string_view kCheckRule = "检查 firewalld 规则";
  core::Result<CommandResult> query =
      RunTool(runner, ctx, kCheckRule, path, {"--permanent", PortArg("--query-port=", port)});
  if (!query.ok()) return query.status();
  if (query->exit_code == 0) {
    return Result{"firewalld", name, port, false, "firewalld 已放行主服务 TCP 端口 " + port_text};
  }
  if (query->exit_code != 1) return ExitError(kCheckRule, *query);

  KELPO_RETURN_IF_ERROR(RunChecked(runner, ctx, "创建 firewalld 永久规则", path,
                                   {"--permanent", PortArg("--add-port=", port)}));
  const core::Result<CommandResult> reload = runner.Run(ctx, path, {"--reload"});
  if (reload.ok() && reload->exit_code == 0) {
    return Result{"firewalld", name, port, true, "已通过 firewalld 放行主服务 TCP 端口 " + port_text};
  }

  // Take the permanent port back so the failed call leaves nothing behind,
  // even when the reload failed because the caller's context ended.
  const core::Status reload_error = ReloadError(path, reload);
  const core::CleanupContext undo_ctx(ctx, kUndoTimeout);
  const core::Status undo = RunChecked(runner, undo_ctx, kRollbackPermanent, path,
                                       {"--permanent", PortArg("--remove-port=", port)});
  if (!undo.ok()) {
    // The permanent rule stays: say so rather than report a clean failure.
    return core::Status::Wrap(reload_error.message() + "；", undo);
  }
  // Best effort only: a failure here repeats the reload failure being returned.
  (void)runner.Run(undo_ctx, path, {"--reload"});
  return reload_error;
}

core::Status RollbackFirewalld(Runner& runner, const core::Context& ctx, int port) {
  core::Result<std::string> path = runner.LookPath("firewall-cmd");
  if (!path.ok()) return core::Status::Wrap("未找到 firewalld，无法回滚防火墙规则：", path.status());
  KELPO_RETURN_IF_ERROR(RunChecked(runner, ctx, kRollbackPermanent, *path,
                                   {"--permanent", PortArg("--remove-port=", port)}));
  return RunChecked(runner, ctx, kReload, *path, {"--reload"});
}

}  // namespace kelpo::firewall
