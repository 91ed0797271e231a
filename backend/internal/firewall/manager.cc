/*
 * Chooses a firewall backend by system name when opening a port and by the recorded backend when
 * undoing it. The Result links the two calls: its created flag decides whether Rollback acts, and
 * its backend, port or rule name tells it what to remove. Ports are checked before a backend runs
 * any tool.
 */
#include "backend/internal/firewall/manager.h"

#include <sys/utsname.h>

#include <utility>

#include "backend/internal/core/text.h"
#include "backend/internal/firewall/backends.h"
#include "backend/internal/firewall/manager_for_os.h"

namespace kelpo::firewall {

void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json{{"backend", r.backend}, {"port", r.port}, {"created", r.created}, {"message", r.message}};
  if (!r.rule_name.empty()) j["rule_name"] = r.rule_name;
}

std::string RuleName(int port) { return "Kelpo Web TCP " + std::to_string(port); }

// With created false, passing this result to Rollback is a successful no-op.
Result NothingDone(int port, std::string message) {
  return Result{"none", "", port, false, std::move(message)};
}

namespace {

core::Status CheckPort(int port) {
  if (port >= 1 && port <= 65535) return core::Status::OK();
  return core::Status::Error("防火墙端口无效：" + std::to_string(port), core::ErrorKind::kInvalidArgument);
}

class OsManager final : public Manager {
 public:
  OsManager(std::string system, std::shared_ptr<Runner> runner)
      : system_(std::move(system)), runner_(std::move(runner)) {}

  core::Result<Result> OpenTCP(const core::Context& ctx, int port) override {
    KELPO_RETURN_IF_ERROR(CheckPort(port));
    if (system_ == "linux") return OpenOnLinux(*runner_, ctx, port);
    if (system_ == "windows") return OpenOnWindows(*runner_, ctx, port);
    return NothingDone(port, "当前操作系统 " + system_ + " 不在自动防火墙配置范围内，已跳过本机规则创建");
  }

  // Goes by the result's backend, not this system: a rule is removed only
  // with the tool that created it.
  core::Status Rollback(const core::Context& ctx, const Result& result) override {
    // A port that was already open keeps its rule, since opening it again reports created as
    // false.
    if (!result.created) return core::Status::OK();
    KELPO_RETURN_IF_ERROR(CheckPort(result.port));
    if (result.backend == "ufw") return RollbackUfw(*runner_, ctx, result.port);
    if (result.backend == "firewalld") return RollbackFirewalld(*runner_, ctx, result.port);
    if (result.backend == "windows") return RollbackWindows(*runner_, ctx, result.rule_name);
    // Also reached by a result marked created whose backend is "none".
    return core::Status::Error("无法回滚未知防火墙后端：" + result.backend);
  }

 private:
  const std::string system_;
  const std::shared_ptr<Runner> runner_;
};

}  // namespace

std::unique_ptr<Manager> NewManagerForOS(std::string_view system, std::shared_ptr<Runner> runner) {
  // Replacing null here lets OsManager dereference runner_ without checking it.
  if (!runner) runner = NewProcessRunner();
  return std::make_unique<OsManager>(core::ToLower(core::TrimSpace(system)), std::move(runner));
}

std::string CurrentSystem() {
#ifdef _WIN32
  return "windows";
#else
  struct utsname info {};
  // An empty name matches no backend, so a manager built from it opens nothing and returns a
  // message.
  if (::uname(&info) != 0) return "";
  return core::ToLower(info.sysname);
#endif
}

}  // namespace kelpo::firewall
