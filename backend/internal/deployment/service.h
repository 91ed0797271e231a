// Installs one certificate on a list of servers over the client factory: per
// server, the three files are placed next to backups of the files they
// replace, the configuration check and the reload run, and any failure after
// the first change puts the server back as it was.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/deployment/client.h"
#include "backend/internal/deployment/plan.h"
#include "backend/internal/deployment/report.h"
#include "backend/internal/deployment/server.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::deployment {

// A server whose path fields already hold resolved absolute paths.
using Target = Server;

// Local paths of a saved certificate version.
struct SavedFiles {
  std::string certificate_path;
  std::string full_chain_path;
  std::string private_key_path;
};

inline constexpr char kDeploySucceeded[] = "证书部署、配置校验并 reload 成功";

class Service {
 public:
  // `env` supplies the clock and random bytes of the backup identifiers;
  // `logger` (may be null) receives the errors nothing else reports.
  explicit Service(ClientFactory* factory, core::Env* env = core::Env::Default(), logging::Logger* logger = nullptr)
      : factory_(factory), env_(env), logger_(logger) {}

  // Servers are handled one after another; every failure ends up in the report.
  Report Deploy(const core::Context& ctx, const std::vector<Target>& targets, const Artifact& artifact) const;
  // Reads the three files, then deploys them. Read failures come back without a report.
  core::Result<Report> DeploySaved(const core::Context& ctx, const std::vector<Target>& targets,
                                   const SavedFiles& files) const;

 private:
  Result DeployOne(const core::Context& ctx, const Target& target, const Artifact& artifact) const;
  // The steps on an open connection; gives the backup identifier, or an
  // error whose message is the result's message.
  core::Result<std::string> Install(const core::Context& ctx, Client& client, const Server& server,
                                    const Artifact& artifact) const;

  ClientFactory* factory_;
  core::Env* env_;
  logging::Logger* logger_;
};

}  // namespace kelpo::deployment
