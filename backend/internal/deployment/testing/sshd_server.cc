/*
 * Runs a private sshd out of a temporary directory and disturbs its connections on demand. Start
 * makes the host key and an empty authorized_keys, then writes a configuration for the chosen port
 * and launches sshd; GenerateKey also serves callers, who pass public keys to Authorize. sshd
 * handles connections in child processes, so pausing and killing look up the listener's
 * descendants in /proc and signal those, while the listener runs on.
 */
#include "backend/internal/deployment/testing/sshd_server.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backend/internal/testsupport/listening_peer.h"

namespace kelpo::deployment::testing {
namespace {

// An absolute path, which sshd insists on because it executes itself again for connections.
constexpr char kSSHD[] = "/usr/sbin/sshd";

// The effective user, the one sshd runs as; empty when the user has no passwd entry.
std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// Parent of every process, from /proc/<pid>/stat.
std::map<pid_t, pid_t> ParentsOfAll() {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');  // the command name may hold spaces
    // Also covers a process that ended after it was listed: its stat cannot be read and the line
    // stays empty.
    if (close == std::string::npos) continue;
    // The state and the parent's pid follow the name: "42 (a b) S 7 ..." gives parents[42] = 7.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return parents;
}

}  // namespace

core::Result<GeneratedKey> GenerateKey(const std::string& dir, const std::string& name, const std::string& args) {
  const std::string path = dir + "/" + name;
  // `args` is left unquoted so that the shell splits it and turns '' into an empty passphrase.
  // With /dev/null as input, a question about overwriting a file cannot hang the test.
  const auto made = testsupport::RunShell("ssh-keygen -q -C kelpo-test " + args + " -f " + testsupport::Quote(path) +
                                          " </dev/null >/dev/null 2>&1");
  if (made.exit_code != 0) return core::Status::Error("ssh-keygen failed for " + name);
  std::istringstream listed(testsupport::RunShell("ssh-keygen -E sha256 -lf " + testsupport::Quote(path + ".pub")).output);
  GeneratedKey key;
  std::string bits;
  // The listing reads "256 SHA256:... comment (ED25519)", so the second word is the fingerprint.
  listed >> bits >> key.fingerprint;
  key.private_key = testsupport::ReadAll(path);
  key.public_key = testsupport::ReadAll(path + ".pub");
  // The exit code of the listing is not looked at; a failed one shows here as a missing prefix.
  if (!key.fingerprint.starts_with("SHA256:") || key.private_key.empty()) {
    return core::Status::Error("ssh-keygen gave no key for " + name);
  }
  return key;
}

core::Result<std::unique_ptr<SSHDServer>> SSHDServer::Start() {
  // Checked first so that callers can tell a machine without sshd from a server that failed to
  // start.
  if (::access(kSSHD, X_OK) != 0) return core::Status::Error("sshd is not installed", core::ErrorKind::kUnavailable);
  std::unique_ptr<SSHDServer> s(new SSHDServer());
  s->user_ = CurrentUser();
  core::Result<GeneratedKey> host = GenerateKey(s->dir_.path(), "host_ed25519", "-t ed25519 -N ''");
  if (!host.ok()) return host.status();
  s->fingerprint_ = host->fingerprint;
  // Creates the file with no keys: nobody can log in until Authorize is called again.
  s->Authorize("");
  // sshd refuses to start as root without its privilege separation directory.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  s->log_ = s->dir_.Join("sshd.log");
  const std::string config = s->dir_.Join("sshd_config");
  auto started = testsupport::StartListening("sshd", s->log_, [&](int port) {
    // StrictModes would make sshd refuse an authorized_keys file below a directory others can
    // write to, such as /tmp. "prohibit-password" still lets root in with a key, which tests
    // running as root need.
    testsupport::WriteAll(config, "Port " + std::to_string(port) +
                                      "\n"
                                      "ListenAddress 127.0.0.1\n"
                                      "HostKey " + s->dir_.Join("host_ed25519") +
                                      "\n"
                                      "PidFile none\n"
                                      "AuthorizedKeysFile " + s->dir_.Join("authorized_keys") +
                                      "\n"
                                      "StrictModes no\n"
                                      "UsePAM no\n"
                                      "PubkeyAuthentication yes\n"
                                      "PasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\n"
                                      "PermitRootLogin prohibit-password\n"
                                      "AllowUsers " + s->user_ +
                                      "\n"
                                      "Subsystem sftp internal-sftp\n"
                                      "LogLevel VERBOSE\n");
    // -D keeps sshd in the foreground, so process_->pid() is the listener that SignalSessions
    // searches for; -e sends its log to stderr.
    return std::make_unique<testsupport::Process>(std::vector<std::string>{kSSHD, "-D", "-e", "-f", config}, s->log_);
  });
  if (!started.ok()) return started.status();
  s->port_ = started->port;
  s->process_ = std::move(started->process);
  return s;
}

void SSHDServer::Authorize(const std::string& public_keys) const {
  testsupport::WriteAll(dir_.Join("authorized_keys"), public_keys);
}

void SSHDServer::SignalSessions(int signal) const {
  // One snapshot for the whole pass: a process forked after it gets no signal.
  const std::map<pid_t, pid_t> parents = ParentsOfAll();
  // With listener 100, its child 120 and a command 130 under that, 130 climbs by way of 120 to 100
  // and is signalled. The climb starts at the parent, so 100 never matches itself, and it gives up
  // at pid 1 or at a parent absent from the snapshot.
  for (const auto& [pid, parent] : parents) {
    // Descendants of the listener, not the listener itself.
    for (pid_t p = parent; p > 1; p = parents.contains(p) ? parents.at(p) : 0) {
      if (p == process_->pid()) {
        ::kill(pid, signal);
        break;
      }
    }
  }
}

void SSHDServer::PauseSessions(bool pause) const { SignalSessions(pause ? SIGSTOP : SIGCONT); }
// SIGKILL also ends paused processes, so there is no need to resume them first.
void SSHDServer::KillSessions() const { SignalSessions(SIGKILL); }

SSHDServer::~SSHDServer() = default;  // the process is killed and reaped first, then the directory goes

}  // namespace kelpo::deployment::testing
