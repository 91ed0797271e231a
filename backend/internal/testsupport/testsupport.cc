/*
 * Gives tests temporary directories, shell commands, file access, free ports, scoped environment
 * variables and child processes. The usual path for a peer is to pick a port, start a Process with
 * it, and then poll with a WaitFor function that gives up as soon as that process exits. The
 * checks on listeners and process states read Linux's /proc. Objects undo their effect on
 * destruction: directories are removed, variables restored, and children killed and reaped.
 */
#include "backend/internal/testsupport/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelpo::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelpo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added, and the string reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A pipe opened for reading carries output only, so input goes through a temporary file. Standard
// error is not captured unless the command redirects it.
CommandResult RunShell(const std::string& command, const std::string& input) {
  CommandResult result;
  std::string full = command;
  std::string input_file;
  if (!input.empty()) {
    char tmpl[] = "/tmp/kelpo-stdin-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return result;
    ::close(fd);
    input_file = tmpl;
    WriteAll(input_file, input);
    // The parentheses make the redirect feed the whole command, even one made of several parts.
    full = "(" + command + ") < " + Quote(input_file);
  }
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (!input_file.empty()) ::unlink(input_file.c_str());
  return result;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sorted because directory iteration has no defined order; directories end in a slash, which tells
// them from files.
std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

// Binding to port 0 makes the kernel choose a port. The socket is closed before returning, so the
// port is not reserved and another process can take it. Returns -1 on failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Looks for a TCP port that is also free for UDP. After twenty misses it returns a port checked
// for TCP only.
int FreeTCPAndUDPPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = FreePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(port);
    const bool udp_free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (udp_free) return port;
  }
  return FreePort();
}

namespace {
bool WaitForPortOnce(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the sockets listening on TCP `port` (IPv4 or IPv6).
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> out;
  char wanted[8];
  // The tables print ports as four uppercase hex digits after the address, so 8080 is matched as
  // ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(wanted)) out.push_back(inode);
    }
  }
  return out;
}

// Whether `pid` holds a socket listening on `port`: an accepting port can
// belong to another process that took it between the pick and our bind.
bool HoldsListener(pid_t pid, int port) {
  const std::vector<std::string> inodes = ListeningInodes(port);
  std::error_code ec;
  // If the directory cannot be opened, as when the process is gone, the loop has nothing to visit
  // and the answer is false.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}
}  // namespace

bool WaitForPort(int port) {
  // Five hundred tries with 20 ms between them give roughly ten seconds. Any process that accepts
  // on the port satisfies this variant.
  for (int i = 0; i < 500; ++i) {
    if (WaitForPortOnce(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPort(int port, Process& owner, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    // Checked on each pass so that a peer that died ends the wait at once and not at the deadline.
    if (owner.Wait(std::chrono::milliseconds(0)).has_value()) return false;
    // Connecting is tried first because it is cheap; the walk through /proc follows only when
    // something accepts.
    if (WaitForPortOnce(port) && HoldsListener(owner.pid(), port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool WaitForUDPDNS(int port, Process& owner, std::chrono::milliseconds deadline) {
  // Header (id 0x6b70, recursion desired, one question), then the root name, type A, class IN.
  static constexpr char kQuery[] = {0x6b, 0x70, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool answered = false;
  // The query is sent again on each pass, since a datagram that arrives before the peer has bound
  // its port is lost. Each pass waits up to 500 ms for an answer.
  while (!answered && !owner.Wait(std::chrono::milliseconds(0)).has_value() &&
         std::chrono::steady_clock::now() < end) {
    ::sendto(fd, kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    answered = ::poll(&p, 1, 500) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return answered;
}

std::string Tail(const std::string& path, size_t bytes) {
  const std::string all = Exists(path) ? ReadAll(path) : "";
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // An unset variable leaves old_ empty, which the destructor tells from one set to an empty
  // value: the first is unset again, the second restored.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain one, so the last is sought; the
  // state letter follows two places on, as in "7 (sh) Z". A missing file counts as ended, as does
  // a zombie.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

Process::Process(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test process too when that crashes or is killed, so no
    // peer outlives it holding its ports and CPU.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come; a changed parent ID reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// Polls every 20 ms, always at least once, so a zero timeout asks whether the child has ended. A
// child can be reaped only once, so its code is kept for later calls.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (exit_code_) return exit_code_;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the process ID can be reused by the system; clearing it keeps the destructor
      // from killing a stranger.
      pid_ = -1;
      // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Process::~Process() {
  // Still positive only if Wait has not reaped the child. Waiting after the kill leaves no zombie
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace kelpo::testsupport
