/*
 * Picks the Linux firewall to open the port in: UFW when it reports itself active, otherwise a
 * running firewalld, otherwise a result that says nothing was done.
 */
#include "backend/internal/firewall/backends.h"
#include "backend/internal/firewall/tool.h"

namespace kelpo::firewall {

core::Result<Result> OpenOnLinux(Runner& runner, const core::Context& ctx, int port) {
  if (core::Result<std::string> ufw = runner.LookPath("ufw"); ufw.ok()) {
    constexpr std::string_view kCheckUfw = "检查 UFW 状态";
    core::Result<CommandResult> status = RunTool(runner, ctx, kCheckUfw, *ufw, {"status"});
    // A ufw that is found but cannot report its status ends the call; firewalld is tried only when
    // ufw is absent or inactive.
    if (!status.ok()) return status.status();
    if (status->exit_code != 0) return ExitError(kCheckUfw, *status);
    if (UfwActive(status->output)) return OpenWithUfw(runner, ctx, *ufw, status->output, port);
  }
  core::Result<std::string> firewalld = runner.LookPath("firewall-cmd");
  if (!firewalld.ok()) return NothingDone(port, std::string(kNoLinuxFirewall));
  core::Result<bool> running = FirewalldRunning(runner, ctx, *firewalld);
  if (!running.ok()) return running.status();
  if (!*running) return NothingDone(port, std::string(kNoLinuxFirewall));
  return OpenWithFirewalld(runner, ctx, *firewalld, port);
}

}  // namespace kelpo::firewall
