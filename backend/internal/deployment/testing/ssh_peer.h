// A throw-away sshd with deployment keys authorised, the secrets that hold
// those keys and a factory reading them: what every suite and benchmark that
// deploys over real SSH on loopback sets up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/status.h"
#include "backend/internal/deployment/plan.h"
#include "backend/internal/deployment/report.h"
#include "backend/internal/deployment/server.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/map_secrets.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment::testing {

struct PeerKey {
  std::string reference;    // where the secrets hold it, "secret://ssh/..."
  std::string keygen_args;  // ssh-keygen's, e.g. "-t ed25519 -N ''"
  std::string passphrase;   // stored beside the key
  bool authorized = true;   // false: a key the sshd does not know
};

// A server record that reaches `sshd` as its user with the key at
// `key_reference` and its host key pinned; paths and commands are the caller's.
Server ServerFor(const SSHDServer& sshd, const std::string& key_reference);
// Makes `server` a custom web server whose files go to `dir` (cert.pem,
// fullchain.pem, key.pem), checked by `test -s` of the certificate and
// reloaded by `true`: a deployment with nothing but SSH behind it.
void InstallPlainFiles(Server& server, const std::string& dir);

class SSHPeer {
 public:
  // kUnavailable when sshd is not installed.
  static core::Result<std::unique_ptr<SSHPeer>> Start(const std::vector<PeerKey>& keys);
  SSHPeer(const SSHPeer&) = delete;
  SSHPeer& operator=(const SSHPeer&) = delete;

  SSHDServer& sshd() { return *sshd_; }
  MapSecrets& secrets() { return secrets_; }
  SSHFactory& factory() { return factory_; }

  Server Target(const std::string& reference) const { return ServerFor(*sshd_, reference); }
  // Deploys `artifact` to `server` alone; a report without exactly one result
  // answers a result whose status says so.
  Result DeployOne(const Server& server, const Artifact& artifact);

 private:
  SSHPeer() = default;

  testsupport::TempDir keys_;
  std::unique_ptr<SSHDServer> sshd_;
  MapSecrets secrets_;
  SSHFactory factory_{&secrets_};
};

}  // namespace kelpo::deployment::testing
