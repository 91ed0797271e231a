// Opens SSH/SFTP connections to deployment targets. The server record is the
// whole truth: public-key authentication with its stored key only, the host
// key pinned by its stored fingerprint, and nothing read from or written to
// the user's SSH files (no config, known_hosts or agent).
#pragma once

#include <chrono>
#include <memory>

#include "backend/internal/core/env.h"
#include "backend/internal/deployment/client.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::deployment {

inline constexpr std::chrono::seconds kDefaultConnectTimeout(15);

class SSHFactory : public ClientFactory {
 public:
  // `timeout` (zero or negative: 15 s) bounds the TCP dial, the handshake,
  // and each later wait for one reply from the server.
  explicit SSHFactory(secretstore::Getter* secrets, core::Duration timeout = core::Duration::zero())
      : secrets_(secrets), timeout_(timeout) {}

  core::Result<std::unique_ptr<Client>> Connect(const core::Context& ctx, const Server& server) override;

 private:
  core::Duration Timeout() const;

  secretstore::Getter* secrets_;
  core::Duration timeout_;
};

}  // namespace kelpo::deployment
