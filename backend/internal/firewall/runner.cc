#include "backend/internal/firewall/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/unique_fd.h"

extern char** environ;

namespace kelpo::firewall {
namespace {

// How long one wait for output lasts before cancellation is checked again.
constexpr int kPollMillis = 50;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The process environment with the locale forced to C; earlier LC_ALL and
// LANG entries are dropped so the child cannot pick the wrong duplicate.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (core::StartsWith(entry, "LC_ALL=") || core::StartsWith(entry, "LANG=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("LANG=C");
  return env;
}

// argv/envp view of strings that outlive the spawn call.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null (a tool must never wait for an answer), stdout and
  // stderr into `output_fd`; its own process group so a kill reaches any
  // helper it starts; default signal handling whatever this process ignores.
  int Prepare(int output_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
    return rc;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A started child leading its own process group. Unless it was waited for,
// the whole group is killed and the child reaped on scope exit.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { KillAndReap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the child has ended (a signal death reads -1), or
  // nullopt while it runs.
  core::Result<std::optional<int>> TryWait() {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno;
      pid_ = -1;  // nothing left to reap
      return core::Status::Wrap("等待进程结束失败：", core::Status::FromErrno("", err));
    }
    if (r == 0) return std::optional<int>();
    pid_ = -1;
    return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  void KillAndReap() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Appends what can be read from `fd` now; false at end of file.
core::Result<bool> ReadAvailable(int fd, std::string& out) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR) return true;
    return core::Status::Wrap("读取进程输出失败：", core::Status::FromErrno("", errno));
  }
  out.append(buf, static_cast<size_t>(n));
  return n > 0;
}

class ProcessRunner final : public Runner {
 public:
  core::Result<std::string> LookPath(const std::string& name) override {
    if (name.find('/') != std::string::npos) {
      if (IsExecutableFile(name)) return name;
      return core::Status::Error("不是可执行文件：" + name, core::ErrorKind::kNotFound);
    }
    if (!name.empty()) {
      for (const std::string& dir : core::Split(core::GetEnv("PATH").value_or(""), ':')) {
        // A relative entry would make the answer depend on the working directory.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
      }
    }
    return core::Status::Error("PATH 中未找到可执行文件 " + name, core::ErrorKind::kNotFound);
  }

  core::Result<CommandResult> Run(const core::Context& ctx, const std::string& name,
                                  const std::vector<std::string>& args) override {
    if (core::Status err = ctx.Err(); !err.ok()) return err;
    core::Result<std::string> path = LookPath(name);
    if (!path.ok()) return path.status();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return core::Status::Wrap("创建管道失败：", core::Status::FromErrno("", errno));
    }
    core::UniqueFd read_end(fds[0]);
    core::UniqueFd write_end(fds[1]);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(*path);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = ChildEnvironment();
    const std::vector<char*> argv = CStrings(argv_strings);
    const std::vector<char*> envp = CStrings(env_strings);

    SpawnSetup setup;
    int rc = setup.Prepare(write_end.get());
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0) return core::Status::Wrap("启动进程失败：", core::Status::FromErrno("", rc));
    Child child(pid);
    write_end = core::UniqueFd();  // the child holds the only write end now, so its exit ends the output

    CommandResult result;
    bool output_open = true;
    while (true) {
      if (core::Status err = ctx.Err(); !err.ok()) {
        child.KillAndReap();
        return err;
      }
      core::Result<std::optional<int>> exited = child.TryWait();
      if (!exited.ok()) return exited.status();
      if (exited->has_value()) {
        // Take what the child wrote before it ended; a helper it left behind
        // holding the pipe must not keep this call waiting.
        pollfd p{read_end.get(), POLLIN, 0};
        while (output_open && !ctx.Done() && ::poll(&p, 1, 0) > 0) {
          core::Result<bool> more = ReadAvailable(read_end.get(), result.output);
          if (!more.ok()) return more.status();
          output_open = *more;
        }
        result.exit_code = **exited;
        return result;
      }
      if (!output_open) {
        // Output closed but the child still runs; the next round checks the context.
        (void)ctx.WaitFor(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMillis);
      if (ready < 0 && errno != EINTR) {
        return core::Status::Wrap("读取进程输出失败：", core::Status::FromErrno("", errno));
      }
      if (ready > 0) {
        core::Result<bool> more = ReadAvailable(read_end.get(), result.output);
        if (!more.ok()) return more.status();
        output_open = *more;
      }
    }
  }
};

}  // namespace

std::shared_ptr<Runner> NewProcessRunner() { return std::make_shared<ProcessRunner>(); }

}  // namespace kelpo::firewall
