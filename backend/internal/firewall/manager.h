// Opening the service's TCP port in the host firewall, and taking back only a
// rule this program created.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::firewall {

// What OpenTCP did; the caller keeps it to pass back to Rollback.
struct Result {
  std::string backend;    // "ufw", "firewalld", "windows" or "none"
  std::string rule_name;  // "Kelpo Web TCP <port>"; empty for "none"
  int port = 0;
  bool created = false;   // only created rules are ever rolled back
  std::string message;
};

// {"backend", "rule_name" (left out when empty), "port", "created", "message"}.
void to_json(nlohmann::json& j, const Result& r);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual core::Result<Result> OpenTCP(const core::Context& ctx, int port) = 0;
  virtual core::Status Rollback(const core::Context& ctx, const Result& result) = 0;
};

}  // namespace kelpo::firewall
