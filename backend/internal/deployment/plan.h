// The files placed on one server and the names used beside them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::deployment {

// The bytes to install.
struct Artifact {
  std::string certificate;
  std::string full_chain;
  std::string private_key;
};

struct PlannedFile {
  std::string path;       // cleaned absolute remote path
  std::string_view data;  // borrowed from the Artifact
  uint32_t mode;
};

// Certificate 0644, full chain 0644, private key 0600, in that order.
std::array<PlannedFile, 3> PlanFiles(const std::string& certificate_path, const std::string& chain_path,
                                     const std::string& key_path, const Artifact& artifact);

// "<UTC yyyymmdd-hhmmss.nnnnnnnnn>-<12 hex digits>", 38 characters; one
// identifier serves all files of one server.
core::Result<std::string> NewBackupID(core::Env* env);

std::string BackupName(std::string_view path, std::string_view backup_id);
std::string TempName(std::string_view path, std::string_view backup_id);

// The text before the last "/" or "\"; "." when there is none or when it is
// the first character.
std::string RemoteParentDir(std::string_view path);

}  // namespace kelpo::deployment
