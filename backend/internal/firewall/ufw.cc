/*
 * Opens and removes a TCP port through ufw, judging its state from the text of its status output.
 * The caller runs the status command once and passes that text to both UfwActive and OpenWithUfw.
 * OpenWithUfw adds a rule only if no listed line already allows the port, and created records
 * which case occurred.
 */
#include <string>

#include "backend/internal/core/text.h"
#include "backend/internal/firewall/backends.h"
#include "backend/internal/firewall/tool.h"

namespace kelpo::firewall {
namespace {

// Lower-cased, "：" read as ":", runs of white space as one space, trimmed.
std::string NormalizeStatusLine(std::string_view line) {
  std::string lowered = core::ToLower(core::TrimSpace(line));
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < lowered.size(); ++i) {
    if (lowered.compare(i, 3, "：") == 0) {
      out += ':';
      // The full-width colon is three bytes in UTF-8; the loop's own increment skips the third.
      i += 2;
      in_space = false;
      continue;
    }
    const char c = lowered[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!in_space) out += ' ';
      // A run emits its first blank only, so "Status:\t Active" becomes "status: active".
      in_space = true;
      continue;
    }
    out += c;
    in_space = false;
  }
  return out;
}

// A status line allowing `port`/tcp inbound; "ALLOW OUT" lines open nothing for clients.
bool UfwAllowsPort(std::string_view status_output, int port) {
  const std::string prefix = std::to_string(port) + "/tcp";
  for (const std::string& raw : core::Split(status_output, '\n')) {
    const std::string line = core::ToLower(core::TrimSpace(raw));
    // Matching from the line's start keeps port 80 from matching "8080/tcp".
    if (!core::StartsWith(line, prefix)) continue;
    if (NormalizeStatusLine(line).find("allow out") != std::string::npos) continue;
    if (line.find("allow") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool UfwActive(std::string_view status_output) {
  for (const std::string& raw : core::Split(status_output, '\n')) {
    const std::string line = NormalizeStatusLine(raw);
    // The whole line must match, because a search for "active" would also accept "status:
    // inactive".
    if (line == "status: active" || line == "状态: 激活") return true;
  }
  return false;
}

core::Result<Result> OpenWithUfw(Runner& runner, const core::Context& ctx, const std::string& path,
                                 std::string_view status_output, int port) {
  const std::string name = RuleName(port);
  const std::string port_text = std::to_string(port);
  if (UfwAllowsPort(status_output, port)) {
    return Result{"ufw", name, port, false, "UFW 已放行主服务 TCP 端口 " + port_text};
  }
  KELPO_RETURN_IF_ERROR(
      RunChecked(runner, ctx, "创建 UFW 入站规则", path, {"allow", port_text + "/tcp", "comment", name}));
  return Result{"ufw", name, port, true, "已通过 UFW 放行主服务 TCP 端口 " + port_text};
}

core::Status RollbackUfw(Runner& runner, const core::Context& ctx, int port) {
  core::Result<std::string> path = runner.LookPath("ufw");
  if (!path.ok()) return core::Status::Wrap("未找到 UFW，无法回滚防火墙规则：", path.status());
  // The rule is named by action and port, not by its comment, so these must mirror what
  // OpenWithUfw added.
  return RunChecked(runner, ctx, "回滚 UFW 入站规则", *path,
                    {"--force", "delete", "allow", std::to_string(port) + "/tcp"});
}

}  // namespace kelpo::firewall
