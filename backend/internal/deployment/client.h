// What the deployment needs from a connection to one server, so the service
// can run against SSH/SFTP or an in-memory remote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/deployment/server.h"

namespace kelpo::deployment {

struct CommandResult {
  std::string output;  // standard output and standard error together
  int exit_code = -1;
};

// One open connection. Every operation returns the context's error first when
// the context is already done.
class Client {
 public:
  virtual ~Client() = default;
  // Creates the directory and any missing parents.
  virtual core::Status MkdirAll(const core::Context& ctx, const std::string& path) = 0;
  // "Not found" is a plain false.
  virtual core::Result<bool> Exists(const core::Context& ctx, const std::string& path) = 0;
  // Creates or truncates the file, writes `data` and sets its permission to `mode`.
  virtual core::Status Upload(const core::Context& ctx, const std::string& path, std::string_view data,
                              uint32_t mode) = 0;
  virtual core::Status Rename(const core::Context& ctx, const std::string& from, const std::string& to) = 0;
  // A file that does not exist counts as removed.
  virtual core::Status Remove(const core::Context& ctx, const std::string& path) = 0;
  // Runs an argument vector. A command that ends with an exit status gives
  // that status and OK; any other failure sets exit_code to -1 and is returned.
  virtual core::Status Run(const core::Context& ctx, const std::vector<std::string>& argv, CommandResult* result) = 0;
  // Closes the file session, then the connection.
  virtual core::Status Close() = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual core::Result<std::unique_ptr<Client>> Connect(const core::Context& ctx, const Server& server) = 0;
};

}  // namespace kelpo::deployment
