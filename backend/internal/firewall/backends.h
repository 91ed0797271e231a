// The steps of each firewall backend, shared by the manager's OpenTCP and
// Rollback. `path` is always the tool as found on PATH.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/firewall/runner.h"

namespace kelpo::firewall {

// "Kelpo Web TCP <port>": the only rule this program ever creates.
std::string RuleName(int port);
// A result that did nothing (backend "none").
Result NothingDone(int port, std::string message);
// Said when Linux has neither an active UFW nor a running firewalld.
inline constexpr std::string_view kNoLinuxFirewall =
    "未检测到已启用的 UFW 或 firewalld，无需创建主服务端口入站规则";

// UFW: whether `ufw status` output reports an active firewall, then the rule
// (reused when the status already allows the port).
bool UfwActive(std::string_view status_output);
core::Result<Result> OpenWithUfw(Runner& runner, const core::Context& ctx, const std::string& path,
                                 std::string_view status_output, int port);
core::Status RollbackUfw(Runner& runner, const core::Context& ctx, int port);

// firewalld: whether it runs, then a permanent port applied by a reload.
core::Result<bool> FirewalldRunning(Runner& runner, const core::Context& ctx, const std::string& path);
core::Result<Result> OpenWithFirewalld(Runner& runner, const core::Context& ctx, const std::string& path,
                                       int port);
core::Status RollbackFirewalld(Runner& runner, const core::Context& ctx, int port);

// Linux: UFW when active, else firewalld when running, else nothing.
core::Result<Result> OpenOnLinux(Runner& runner, const core::Context& ctx, int port);

// Windows Defender Firewall through PowerShell.
core::Result<Result> OpenOnWindows(Runner& runner, const core::Context& ctx, int port);
core::Status RollbackWindows(Runner& runner, const core::Context& ctx, const std::string& rule_name);

}  // namespace kelpo::firewall
