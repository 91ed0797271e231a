// Deployment targets: the server record, its normal form and rules, and the
// resolution of its remote path templates for one domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::deployment {

inline constexpr char kDefaultCertificatePath[] = "/ssl/{域名}/{证书类型}/cert.pem";
inline constexpr char kDefaultCertificateChainPath[] = "/ssl/{域名}/{证书类型}/fullchain.pem";
inline constexpr char kDefaultPrivateKeyPath[] = "/ssl/{域名}/{证书类型}/key.pem";

struct Server {
  std::string id;
  std::string name;
  std::string address;
  int64_t port = 0;
  std::string username;
  std::string private_key_ref;
  std::string host_key_fingerprint;
  std::string certificate_path;
  std::string private_key_path;
  std::string certificate_chain_path;
  std::string web_server;
  std::vector<std::string> validation_command;
  std::vector<std::string> reload_command;
  core::TimePoint created_at{};
  core::TimePoint updated_at{};
  bool operator==(const Server&) const = default;

  // Trimmed fields, default templates, port 22, default commands.
  Server Normalize() const;
  // The first broken rule of the normalised copy.
  core::Status Validate() const;
};

// Command lists are left out when empty.
void to_json(nlohmann::json& j, const Server& s);

std::vector<std::string> DefaultValidationCommand(std::string_view web_server);
std::vector<std::string> DefaultReloadCommand(std::string_view web_server);

// Replaces the server's path templates by absolute paths for the domain;
// the server is unchanged on failure.
core::Status ResolveServerPaths(std::string_view domain_name, std::string_view certificate_type, Server* server);

// The cleaned POSIX form of a remote path ("\" taken as "/"), or "" when it
// holds NUL, CR or LF.
std::string RemotePath(std::string_view value);

}  // namespace kelpo::deployment
