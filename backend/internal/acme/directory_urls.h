// Where the two ACME environments live: Let's Encrypt's directories, unless
// the environment names others (a private CA, or a test CA on loopback).
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/config/config.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

inline constexpr char kStagingDirectoryVar[] = "KELPO_ACME_STAGING_DIRECTORY";
inline constexpr char kProductionDirectoryVar[] = "KELPO_ACME_PRODUCTION_DIRECTORY";

struct DirectoryURLs {
  std::string staging = "https://acme-staging-v02.api.letsencrypt.org/directory";
  std::string production = "https://acme-v02.api.letsencrypt.org/directory";

  // The defaults with each variable that is set to a non-blank value (trimmed)
  // taking the place of its environment's URL.
  static DirectoryURLs FromEnvironment(const config::EnvLookup& lookup);
  // The directory of an environment name (trimmed, any case; empty means
  // production); another name → "ACME 环境无效：<name>".
  core::Result<std::string> For(std::string_view environment) const;
};

}  // namespace kelpo::acme
