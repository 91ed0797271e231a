// Client over one SSH connection: files through SFTP, commands through exec
// channels.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/deployment/client.h"
#include "backend/internal/deployment/io_watchdog.h"
#include "backend/internal/deployment/ssh_handles.h"

namespace kelpo::deployment {

class SSHClient : public Client {
 public:
  // Starts the SFTP session on a connected, authenticated session.
  // `io_timeout` bounds every wait for the server's reply to one request.
  static core::Result<std::unique_ptr<SSHClient>> Open(SessionPtr session, core::Duration io_timeout);

  core::Status MkdirAll(const core::Context& ctx, const std::string& path) override;
  core::Result<bool> Exists(const core::Context& ctx, const std::string& path) override;
  core::Status Upload(const core::Context& ctx, const std::string& path, std::string_view data,
                      uint32_t mode) override;
  core::Status Rename(const core::Context& ctx, const std::string& from, const std::string& to) override;
  core::Status Remove(const core::Context& ctx, const std::string& path) override;
  // Cancelling the context while the command runs ends it (signal, then the
  // channel is closed); the connection stays usable.
  core::Status Run(const core::Context& ctx, const std::vector<std::string>& argv, CommandResult* result) override;
  core::Status Close() override;

 private:
  SSHClient(SessionPtr session, core::Duration io_timeout);
  IoWatchdog::Guard Watch() { return watchdog_->Arm(io_timeout_); }
  // The context's error, or an error once the connection is closed.
  core::Status Ready(const core::Context& ctx) const;
  // The failure of the last SFTP request on `path`; kind kFileNotExist for "no such file".
  core::Status SftpFailure(const std::string& what, const std::string& path) const;
  // The failure of the last SSH-level call.
  core::Status SessionFailure(const std::string& what) const;
  core::Status MakeDirs(const std::string& path);
  core::Status ReadOutput(const core::Context& ctx, ssh_channel channel, std::string* output);

  // Declared so the watchdog stops before the SFTP session, and that before the connection.
  SessionPtr session_;
  SftpPtr sftp_;
  std::unique_ptr<IoWatchdog> watchdog_;
  core::Duration io_timeout_;
};

}  // namespace kelpo::deployment
