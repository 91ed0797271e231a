// Deployment servers (list, read, create, replace, delete), the servers
// linked to a domain, and the SSH private keys they sign in with.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/deployment/server.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/sshkey/service.h"

namespace kelpo::httpapi {

// Each may be absent; its endpoints then answer 501.
struct ServerRoutes {
  repository::ServerRepository* servers = nullptr;
  repository::DomainRepository* domains = nullptr;  // the domain of /domains/:id/servers
  sshkey::Service* ssh_keys = nullptr;               // also checks a server's key reference
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /servers..., /domains/:id/servers and /ssh-keys... within `admin`.
void RegisterServerRoutes(RouteGroup& admin, ServerRoutes deps);

class ServerHandlers {
 public:
  explicit ServerHandlers(ServerRoutes deps) : d_(std::move(deps)) {}

  void ListServers(Request& req, Response& res) const;
  void GetServer(Request& req, Response& res) const;
  void CreateServer(Request& req, Response& res) const;
  void UpdateServer(Request& req, Response& res) const;
  void DeleteServer(Request& req, Response& res) const;
  void ListDomainServers(Request& req, Response& res) const;
  void ReplaceDomainServers(Request& req, Response& res) const;
  void ListSSHKeys(Request& req, Response& res) const;
  void CreateSSHKey(Request& req, Response& res) const;
  void DeleteSSHKey(Request& req, Response& res) const;

 private:
  // True when the SSH key service accepts the server's key reference;
  // otherwise answers 400 and returns false.
  bool CheckServerKey(const Request& req, Response& res, const deployment::Server& server) const;
  void ServersNotConfigured(const Request& req, Response& res) const;

  const ServerRoutes d_;
};

}  // namespace kelpo::httpapi
