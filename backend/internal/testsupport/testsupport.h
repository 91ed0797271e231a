// Helpers for tests that work with real files and real peer processes:
// temporary directories, shell commands, free loopback ports and child
// processes that are always stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelpo::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout only
};

// Runs `command` with /bin/sh, optionally feeding `input` on stdin.
CommandResult RunShell(const std::string& command, const std::string& input = "");
// Shell-quotes one argument.
std::string Quote(const std::string& arg);

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Regular files and directories below `dir`, relative, sorted.
std::vector<std::string> ListTree(const std::string& dir);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A port on 127.0.0.1 that was free for both TCP and UDP a moment ago (a
// DNS server takes both).
int FreeTCPAndUDPPort();
// Polls (briefly sleeping) until something accepts on 127.0.0.1:`port`; false after ~10 s.
bool WaitForPort(int port);

// Sets an environment variable for one scope and restores the old value (or
// its absence) on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// True once process `pid` is gone or a zombie that nobody has reaped yet.
bool ProcessEnded(pid_t pid);

// A child process started from argv; killed (SIGKILL) and reaped on
// destruction, and killed as well when the thread that started it ends (the
// kernel's parent-death signal), so a crashed test leaves no peer behind.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal when a signal
  // ended it), or none if it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Polls until `owner` itself accepts on 127.0.0.1:`port` (a listener of
// another process that took the port does not count), for at most
// `deadline`; false at once when `owner` ends first (its port was taken, or
// it failed).
// The deadline suits a loaded 2-core machine, not an idle one.
bool WaitForPort(int port, Process& owner, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Asks the DNS server on 127.0.0.1:`port` over UDP (the root's A record,
// again every half second) until any answer comes back, for at most
// `deadline`; false at once when `owner` ends first. A server whose TCP side
// is up may still have lost its UDP port to another socket and gone on
// without it.
bool WaitForUDPDNS(int port, Process& owner, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The last `bytes` of a file (a peer's log, for a failure message).
std::string Tail(const std::string& path, size_t bytes = 2000);

}  // namespace kelpo::testsupport
