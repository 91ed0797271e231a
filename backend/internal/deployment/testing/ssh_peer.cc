/*
 * Joins a real sshd to the deployment service. Start launches the sshd, makes a key pair for each
 * PeerKey and files the private half in the secrets; ServerFor and InstallPlainFiles fill in a
 * server record, and DeployOne runs it through a Service whose factory reads those secrets.
 */
#include "backend/internal/deployment/testing/ssh_peer.h"

#include "backend/internal/deployment/service.h"

namespace kelpo::deployment::testing {

core::Result<std::unique_ptr<SSHPeer>> SSHPeer::Start(const std::vector<PeerKey>& keys) {
  std::unique_ptr<SSHPeer> peer(new SSHPeer());
  auto sshd = SSHDServer::Start();
  if (!sshd.ok()) return sshd.status();
  peer->sshd_ = std::move(*sshd);
  std::string authorized;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Named by index, so key files never collide. Two entries with the same reference do: the
    // later one replaces the earlier in the secrets.
    auto key = GenerateKey(peer->keys_.path(), "key" + std::to_string(i), keys[i].keygen_args);
    if (!key.ok()) return key.status();
    // A key left out here is still stored below, so a deployment can offer it and be refused. Each
    // public key ends in a newline, which keeps the joined text one key per line.
    if (keys[i].authorized) authorized += key->public_key;
    peer->secrets_.entries[keys[i].reference] = {{"private_key", key->private_key},
                                                 {"passphrase", keys[i].passphrase}};
  }
  // Called once with the whole list, because Authorize overwrites the file.
  peer->sshd_->Authorize(authorized);
  return peer;
}

Server ServerFor(const SSHDServer& sshd, const std::string& key_reference) {
  Server s;
  s.address = "127.0.0.1";
  s.port = sshd.port();
  s.username = sshd.user();
  s.private_key_ref = key_reference;
  s.host_key_fingerprint = sshd.host_key_fingerprint();
  return s;
}

void InstallPlainFiles(Server& server, const std::string& dir) {
  server.certificate_path = dir + "/cert.pem";
  server.certificate_chain_path = dir + "/fullchain.pem";
  server.private_key_path = dir + "/key.pem";
  server.web_server = "custom";
  // Uses the path set above, so that assignment has to come first.
  server.validation_command = {"test", "-s", server.certificate_path};
  server.reload_command = {"true"};
}

Result SSHPeer::DeployOne(const Server& server, const Artifact& artifact) {
  Report report = Service(&factory_).Deploy(core::Context::Background(), {server}, artifact);
  // Guards the access to results[0] below.
  if (report.results.size() != 1) {
    Result wrong;
    wrong.status = "report with " + std::to_string(report.results.size()) + " results";
    return wrong;
  }
  return std::move(report.results[0]);
}

}  // namespace kelpo::deployment::testing
