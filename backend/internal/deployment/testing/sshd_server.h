// A throw-away OpenSSH server for tests: /usr/sbin/sshd in the foreground on
// a free loopback port, with its own host key and authorized_keys file in a
// temporary directory, public-key login only (the current user, root
// included), SFTP through internal-sftp. Killed when destroyed.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment::testing {

class SSHDServer {
 public:
  // kUnavailable when sshd is not installed.
  static core::Result<std::unique_ptr<SSHDServer>> Start();
  ~SSHDServer();
  SSHDServer(const SSHDServer&) = delete;
  SSHDServer& operator=(const SSHDServer&) = delete;

  int port() const { return port_; }
  // The user sshd logs in (the test process's user).
  const std::string& user() const { return user_; }
  // "SHA256:..." of the host key.
  const std::string& host_key_fingerprint() const { return fingerprint_; }
  // Replaces the authorized keys (public key lines); read by sshd at each login.
  void Authorize(const std::string& public_keys) const;
  // Stops (SIGSTOP) or resumes every process serving a connection, so
  // the server looks alive at TCP level but answers nothing.
  void PauseSessions(bool pause) const;
  // Kills (SIGKILL) every process serving a connection: the connection drops
  // while the listener keeps accepting new ones.
  void KillSessions() const;
  const std::string& log_path() const { return log_; }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  SSHDServer() = default;
  void SignalSessions(int signal) const;

  testsupport::TempDir dir_;
  int port_ = 0;
  std::string user_;
  std::string fingerprint_;
  std::string log_;
  std::unique_ptr<testsupport::Process> process_;
};

// A fresh key pair made by ssh-keygen in `dir`: the private key text, the
// public key line and its fingerprint. `args` e.g. "-t ed25519 -N ''".
struct GeneratedKey {
  std::string private_key;
  std::string public_key;
  std::string fingerprint;
};
core::Result<GeneratedKey> GenerateKey(const std::string& dir, const std::string& name, const std::string& args);

}  // namespace kelpo::deployment::testing
