// Process entry: `kelpo` opens the desktop window; `kelpo serve [--listen
// HOST:PORT]` runs the same backend headless behind a network listener; the
// other commands (see command_line.h) check, back up and restore an
// installation.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "backend/internal/admin/backup.h"
#include "backend/internal/admin/doctor.h"
#include "backend/internal/admin/reset_window.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "backend/service/runtime.h"
#include "desktop/assets.h"
#include "desktop/command_line.h"
#include "desktop/entry_paths.h"
#include "backend/internal/httpapi/proxy_warning.h"
#include "desktop/listener.h"
#include "desktop/memory_release.h"
#include "desktop/passphrase.h"
#include "desktop/request_routing.h"
#include "desktop/window.h"
#include "desktop/window_bridge.h"
#include "desktop/window_state.h"

namespace {

using namespace kelpo;

// Write end of the shutdown pipe; set once before the handlers are installed.
volatile sig_atomic_t g_signal_pipe = -1;
volatile sig_atomic_t g_signals = 0;
int g_signal_read = -1;

// How long a stopping listener waits for its running requests.
constexpr auto kServeStopGrace = std::chrono::seconds(10);

void OnShutdownSignal(int);

// SIGINT/SIGTERM only wake a watcher thread through a pipe; installed before
// start-up so an early signal is not lost.
bool InstallShutdownSignals() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  g_signal_read = fds[0];
  g_signal_pipe = fds[1];
  struct sigaction action{};
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

void OnShutdownSignal(int) {
  // A second signal means "now": the orderly shutdown is not waited for.
  g_signals = g_signals + 1;
  if (g_signals > 1) ::_exit(130);
  if (g_signal_pipe >= 0) {
    const char c = 's';
    if (::write(g_signal_pipe, &c, 1) < 0) {
    }
  }
}

// The log is closed with the runtime, so a failure is reported on stderr.
void CloseRuntime(service::Runtime& rt) {
  if (const core::Status s = rt.Close(); !s.ok()) std::cerr << "关闭 Kelpo 核心服务失败： " << s.message() << std::endl;
}

int RunDesktop(service::Runtime& rt) {
  desktop::WindowOptions options;
  options.state_path = rt.App()->Config().paths.config + "/" + desktop::kWindowStateFile;
  const auto env = desktop::ProcessEnv();
  if (const std::string script = env("KELPO_DESKTOP_SCRIPT").value_or(""); !script.empty()) {
    auto loaded = desktop::LoadWindowScript(script);
    if (!loaded.ok()) {
      CloseRuntime(rt);
      std::cerr << "Kelpo 桌面程序退出失败： " << loaded.status().message() << std::endl;
      return 1;
    }
    options.script = std::move(*loaded);
  } else if (const std::string out = env("KELPO_DESKTOP_SELFTEST").value_or(""); !out.empty()) {
    options.script = desktop::SelfCheckScript(out, env("KELPO_DESKTOP_SNAPSHOT").value_or(""));
  }
  httpapi::Handler serve = desktop::WindowBridge(
      desktop::AssetServer(desktop::EmbeddedAssets(), desktop::DesktopHandler(rt.Handler())),
      std::make_shared<desktop::CookieJar>(core::Env::Default()));
  core::Status s = desktop::RunWindow(options, serve, [&rt] { CloseRuntime(rt); });
  if (!s.ok()) {
    CloseRuntime(rt);
    std::cerr << "Kelpo 桌面程序退出失败： " << s.message() << std::endl;
    return 1;
  }
  return 0;
}

// Every connection needs a descriptor: use the whole hard limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int RunServe(service::Runtime& rt, const std::string& listen) {
  const config::Config cfg = rt.App()->Config();
  desktop::ListenerOptions options;
  // Tests shorten the head timeout to see a slow client dropped.
  if (const auto ms = desktop::ProcessEnv()("KELPO_LISTENER_HEAD_TIMEOUT_MS"); ms && !ms->empty()) {
    char* end = nullptr;
    const long value = std::strtol(ms->c_str(), &end, 10);
    if (*end == '\0' && value > 0) options.head_timeout = std::chrono::milliseconds(value);
  }
  RaiseDescriptorLimit();
  if (listen.empty()) {
    options.host = cfg.server.host;
    options.port = static_cast<int>(cfg.server.port);
  } else if (!desktop::SplitHostPort(listen, &options.host, &options.port)) {
    std::cerr << "启动 Kelpo 监听服务失败： 监听地址格式无效：" << listen << std::endl;
    return 1;
  }
  logging::Logger* log = rt.App()->Logger();
  if (cfg.server.https_mode == "direct") {
    const bool have_files = !core::IsBlank(cfg.server.tls_cert) && !core::IsBlank(cfg.server.tls_key) &&
                            std::ifstream(cfg.server.tls_cert).good() && std::ifstream(cfg.server.tls_key).good();
    if (have_files) {
      options.tls_cert = cfg.server.tls_cert;
      options.tls_key = cfg.server.tls_key;
    } else if (!core::IsLoopbackHost(options.host)) {
      // Passwords and session cookies would cross the network in the clear.
      std::cerr << "启动 Kelpo 监听服务失败：未找到可用的 TLS 证书或私钥，不能在 " << options.host
                << " 上提供明文 HTTP；请改为监听 127.0.0.1（可经 SSH 隧道访问），完成初始化配置后将使用其证书启用 HTTPS"
                << std::endl;
      return 1;
    } else if (log != nullptr) {
      log->Warn("未找到 TLS 证书或私钥，监听服务仅在本机回环地址使用明文 HTTP");
    }
  }
  if (log != nullptr) {
    config::Config listening = cfg;
    listening.server.host = options.host;
    if (const auto warning = httpapi::ProxyExposureWarning(listening)) log->Warn(*warning);
  }
  // With the interface switched off, its paths answer what the core
  // handler answers for them (404).
  httpapi::Handler handler =
      cfg.web.enabled ? desktop::AssetServer(desktop::EmbeddedAssets(), rt.Handler()) : rt.Handler();
  auto listener = desktop::Listener::Bind(options, std::move(handler));
  if (!listener.ok()) {
    std::cerr << "启动 Kelpo 监听服务失败： " << listener.status().message() << std::endl;
    return 1;
  }
  rt.App()->HTTP()->AttachListener(listener->get());
  // The registry goes with the runtime, before the listener it asks.
  rt.App()->Metrics()->SetOpenConnections(
      [l = listener->get()] { return static_cast<int64_t>(l->OpenConnections()); });
  if (log != nullptr) {
    log->Info("Kelpo 监听服务已启动", {{"host", options.host},
                                      {"port", (*listener)->port()},
                                      {"tls", (*listener)->tls()}});
  }
  std::thread watcher([fd = g_signal_read, &rt, l = listener->get()] {
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    // Running requests are cancelled and get the grace period to record
    // that and answer; then the runtime closes behind them.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kServeStopGrace);
    (void)l->Stop(ctx);
    cancel();
    CloseRuntime(rt);
  });
  core::Status s = (*listener)->Run();
  if (::write(g_signal_pipe, "x", 1) < 0) {
  }  // wakes the watcher when the listener ended by itself
  watcher.join();
  if (!s.ok()) {
    std::cerr << "Kelpo 监听服务退出失败： " << s.message() << std::endl;
    return 1;
  }
  return 0;
}

// `kelpo admin reset-password`: opens a one-time reset window for this
// installation's super administrator until Ctrl-C. It takes no instance lock:
// the running service reads the window's files.
int RunResetPassword(const std::string& config_path) {
  auto cfg = config::LoadWithEnv(config_path);
  if (!cfg.ok()) {
    std::cerr << "读取 Kelpo 配置失败： " << cfg.status().message() << std::endl;
    return 1;
  }
  if (!cfg->setup_ready) {
    std::cerr << "Kelpo 尚未完成初始化，请先完成首次初始化配置" << std::endl;
    return 1;
  }
  std::string reset_url = cfg->ResetURL();
  if (reset_url.empty()) reset_url = "http://127.0.0.1:" + std::to_string(cfg->server.port) + "/reset";
  if (!InstallShutdownSignals()) {
    std::cerr << "无法创建信号管道" << std::endl;
    return 1;
  }
  return admin::RunResetPasswordCommand(cfg->paths.data, reset_url, std::cout, [] {
    char c;
    while (::read(g_signal_read, &c, 1) < 0 && errno == EINTR) {
    }
  });
}

// `kelpo admin backup <file>`: reads the installation beside a running
// service (no instance lock) and writes one sealed archive.
int RunBackup(const std::string& config_path, const std::string& file) {
  auto cfg = config::LoadWithEnv(config_path);
  if (!cfg.ok()) {
    std::cerr << "读取 Kelpo 配置失败： " << cfg.status().message() << std::endl;
    return 1;
  }
  auto passphrase = desktop::ReadPassphrase(desktop::ProcessEnv(), true);
  if (!passphrase.ok()) {
    std::cerr << "备份失败：" << passphrase.status().message() << std::endl;
    return 1;
  }
  if (const core::Status s = admin::WriteBackup(file, *cfg, config_path, *passphrase, core::Env::Default()); !s.ok()) {
    std::cerr << "备份失败：" << s.message() << std::endl;
    return 1;
  }
  std::cout << "备份已写入 " << file << std::endl;
  return 0;
}

// `kelpo admin restore <file>`: into the base directory's empty installation.
int RunRestore(const std::string& base_dir, const std::string& config_path, const std::string& file) {
  const std::string install = config::DefaultPaths(base_dir).install;
  if (const core::Status s = admin::CheckRestoreTarget(install); !s.ok()) {
    std::cerr << "恢复失败：" << s.message() << std::endl;
    return 1;
  }
  auto passphrase = desktop::ReadPassphrase(desktop::ProcessEnv(), false);
  if (!passphrase.ok()) {
    std::cerr << "恢复失败：" << passphrase.status().message() << std::endl;
    return 1;
  }
  // A MySQL installation may move to another database, named as at start-up.
  const std::string mysql_dsn = desktop::ProcessEnv()("KELPO_DATABASE_DSN").value_or("");
  auto restored = admin::RestoreBackup(file, base_dir, *passphrase, mysql_dsn);
  if (!restored.ok()) {
    std::cerr << "恢复失败：" << restored.status().message() << std::endl;
    return 1;
  }
  std::cout << "已恢复到 " << restored->install_dir << "（" << restored->files << " 个条目）" << std::endl;
  if (restored->config_path != config_path) {
    std::cout << "注意：当前 KELPO_CONFIG_PATH 指向 " << config_path << "，恢复的配置位于 " << restored->config_path
              << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  desktop::LimitAllocatorArenas();
  auto command = desktop::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.ok()) {
    std::cerr << command.status().message() << std::endl;
    return desktop::kUsageExit;
  }
  switch (command->kind) {
    case desktop::CommandKind::kHelp:
      std::cout << desktop::HelpText(command->topic);
      return 0;
    case desktop::CommandKind::kVersion:
      std::cout << desktop::VersionText() << std::endl;
      return 0;
    default:
      break;
  }
  const auto env = desktop::ProcessEnv();
  const std::string base_dir = desktop::ResolveBaseDir(env, desktop::ExecutablePath());
  const std::string config_path = desktop::ResolveConfigPath(env, base_dir);
  switch (command->kind) {
    case desktop::CommandKind::kResetPassword:
      return RunResetPassword(config_path);
    case desktop::CommandKind::kDoctor:
      return admin::PrintDoctorReport(admin::RunDoctor({.config_path = config_path}), std::cout);
    case desktop::CommandKind::kBackup:
      return RunBackup(config_path, command->file);
    case desktop::CommandKind::kRestore:
      return RunRestore(base_dir, config_path, command->file);
    default:
      break;
  }
  const bool serve = command->kind == desktop::CommandKind::kServe;
  if (serve && !InstallShutdownSignals()) {
    std::cerr << "启动 Kelpo 监听服务失败： 无法创建信号管道" << std::endl;
    return 1;
  }
  auto rt = service::Runtime::Open(config_path, base_dir);
  if (!rt.ok()) {
    std::cerr << "启动 Kelpo 桌面核心服务失败： " << rt.status().message() << std::endl;
    return 1;
  }
  const desktop::MemoryReleaser releaser;
  return serve ? RunServe(**rt, command->listen) : RunDesktop(**rt);
}
