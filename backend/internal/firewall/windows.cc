/*
 * Opens the main service port in the Windows firewall and takes the rule out again, by running
 * short PowerShell scripts through a Runner. OpenOnWindows first looks up PowerShell, stops early
 * when no firewall profile is enabled or the rule is already there, and only then creates the
 * rule. The display name ties the steps together: RuleName derives it from the port, and
 * RollbackWindows gets the name to remove from its caller.
 */
#include <string>
#include <vector>

#include "backend/internal/core/text.h"
#include "backend/internal/firewall/backends.h"
#include "backend/internal/firewall/tool.h"

namespace kelpo::firewall {
namespace {

constexpr const char* kPowerShell = "powershell.exe";

constexpr const char* kProfilesScript =
    "$ErrorActionPreference='Stop'; if ((Get-NetFirewallProfile | Where-Object { $_.Enabled }).Count -gt 0) "
    "{ Write-Output 'enabled' } else { Write-Output 'disabled' }";
// Exits 3 when no rule has the display name given as the first argument.
constexpr const char* kRuleExistsScript =
    "$ErrorActionPreference='Stop'; $rule=Get-NetFirewallRule -DisplayName $args[0] -ErrorAction "
    "SilentlyContinue; if ($null -eq $rule) { exit 3 }; exit 0";
// Must stay equal to the exit status in kRuleExistsScript. OpenOnWindows goes on to create the
// rule only on this status; any other non-zero one is reported as a failed check.
constexpr int kRuleMissingExit = 3;
constexpr const char* kCreateRuleScript =
    "$ErrorActionPreference='Stop'; New-NetFirewallRule -DisplayName $args[0] -Direction Inbound -Action "
    "Allow -Enabled True -Profile Any -Protocol TCP -LocalPort ([int]$args[1]) | Out-Null";
constexpr const char* kRemoveRuleScript =
    "$ErrorActionPreference='Stop'; Remove-NetFirewallRule -DisplayName $args[0]";

// The script's own arguments follow it; they are never spliced into its text.
std::vector<std::string> ScriptArgs(const char* script, std::vector<std::string> script_args = {}) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command", script};
  args.insert(args.end(), script_args.begin(), script_args.end());
  return args;
}

}  // namespace

core::Result<Result> OpenOnWindows(Runner& runner, const core::Context& ctx, int port) {
  core::Result<std::string> path = runner.LookPath(kPowerShell);
  if (!path.ok()) return core::Status::Wrap("未找到 Windows PowerShell，无法配置本机防火墙：", path.status());

  constexpr std::string_view kCheckProfiles = "检查 Windows 防火墙状态";
  core::Result<CommandResult> profiles = RunTool(runner, ctx, kCheckProfiles, *path, ScriptArgs(kProfilesScript));
  // RunTool hands back a non-zero exit as a normal result, so a failed call and a failed script
  // need separate checks.
  if (!profiles.ok()) return profiles.status();
  if (profiles->exit_code != 0) return ExitError(kCheckProfiles, *profiles);
  // The script prints "enabled" or "disabled". The second word does not contain the first, so a
  // substring search tells them apart and also tolerates line ends around the word.
  if (core::ToLower(profiles->output).find("enabled") == std::string::npos) {
    return NothingDone(port, "Windows 防火墙当前未启用，无需创建主服务端口入站规则");
  }

  const std::string name = RuleName(port);
  constexpr std::string_view kCheckRule = "检查 Windows 防火墙规则";
  core::Result<CommandResult> exists =
      RunTool(runner, ctx, kCheckRule, *path, ScriptArgs(kRuleExistsScript, {name}));
  if (!exists.ok()) return exists.status();
  if (exists->exit_code == 0) return Result{"windows", name, port, false, "Windows 防火墙规则已存在：" + name};
  if (exists->exit_code != kRuleMissingExit) return ExitError(kCheckRule, *exists);

  KELPO_RETURN_IF_ERROR(RunChecked(runner, ctx, "创建 Windows 防火墙入站规则", *path,
                                   ScriptArgs(kCreateRuleScript, {name, std::to_string(port)})));
  // The flag is true here and false for a rule that already existed, so a caller can tell the two
  // apart.
  return Result{"windows", name, port, true, "已创建 Windows 防火墙规则：" + name};
}

core::Status RollbackWindows(Runner& runner, const core::Context& ctx, const std::string& rule_name) {
  core::Result<std::string> path = runner.LookPath(kPowerShell);
  if (!path.ok()) return core::Status::Wrap("未找到 Windows PowerShell，无法回滚防火墙规则：", path.status());
  return RunChecked(runner, ctx, "回滚 Windows 防火墙规则", *path, ScriptArgs(kRemoveRuleScript, {rule_name}));
}

}  // namespace kelpo::firewall
