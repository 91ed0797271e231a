// Deployment servers in `servers` and their links to domains in `domain_servers`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/deployment/server.h"

namespace kelpo::repository {

// Storage interface for servers and their domain links, which lets callers work without knowing
// about SQL. Failures travel in the returned Status or Result.
class ServerRepository {
 public:
  virtual ~ServerRepository() = default;
  virtual core::Status CreateServer(const core::Context& ctx, const deployment::Server& s) = 0;
  // Finds the row by the id inside s and overwrites its other fields except the creation time; a
  // missing id gives the no-rows status.
  virtual core::Status UpdateServer(const core::Context& ctx, const deployment::Server& s) = 0;
  virtual core::Result<deployment::Server> GetServerByID(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<deployment::Server>> ListServers(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<deployment::Server>> ListServersByDomainID(const core::Context& ctx,
                                                                             const std::string& domain_id) = 0;
  // Replaces every link of the domain; all or nothing.
  virtual core::Status ReplaceDomainServers(const core::Context& ctx, const std::string& domain_id,
                                            const std::vector<std::string>& server_ids) = 0;
  // Also removes the server's links to domains, in the same transaction.
  virtual core::Status DeleteServer(const core::Context& ctx, const std::string& id) = 0;
  // Tells whether at least one stored server still refers to ref; a blank ref is an invalid
  // argument, not false.
  virtual core::Result<bool> IsPrivateKeyRefUsed(const core::Context& ctx, const std::string& ref) = 0;
};

class SQLServerRepository : public ServerRepository {
 public:
  // A null db is accepted here and reported as an error by each operation. env supplies the
  // current time for timestamps the caller left unset and for new links.
  explicit SQLServerRepository(std::shared_ptr<database::Pool> db, core::Env* env = core::Env::Default())
      : db_(std::move(db)), env_(env) {}
  core::Status CreateServer(const core::Context& ctx, const deployment::Server& s) override;
  core::Status UpdateServer(const core::Context& ctx, const deployment::Server& s) override;
  core::Result<deployment::Server> GetServerByID(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<deployment::Server>> ListServers(const core::Context& ctx) override;
  core::Result<std::vector<deployment::Server>> ListServersByDomainID(const core::Context& ctx,
                                                                     const std::string& domain_id) override;
  core::Status ReplaceDomainServers(const core::Context& ctx, const std::string& domain_id,
                                    const std::vector<std::string>& server_ids) override;
  core::Status DeleteServer(const core::Context& ctx, const std::string& id) override;
  core::Result<bool> IsPrivateKeyRefUsed(const core::Context& ctx, const std::string& ref) override;

 private:
  // Runs a SELECT over the server columns and decodes every row; query_error is the message prefix
  // if the query fails.
  core::Result<std::vector<deployment::Server>> ListWhere(const core::Context& ctx, const std::string& sql,
                                                          const std::vector<database::Value>& params,
                                                          const char* query_error);
  std::shared_ptr<database::Pool> db_;
  // Plain pointer that is not deleted here, so a custom Env must outlive the repository.
  core::Env* env_;
};

}  // namespace kelpo::repository
