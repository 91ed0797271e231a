// `kelpo admin backup` and `kelpo admin restore`: one sealed archive (see
// archive.h) of an installation's configuration, secret store, database and
// certificate directory, and its restore into an empty installation.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/admin/archive.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::admin {

// Archive paths of the parts of an installation.
inline constexpr char kArchiveConfig[] = "config/kelpo.json";
inline constexpr char kArchiveMasterKey[] = "config/master.key";
inline constexpr char kArchiveSecrets[] = "config/secrets.json";
inline constexpr char kArchiveDatabase[] = "data/kelpo.db";
inline constexpr char kArchiveMySQL[] = "data/mysql.sql";  // see mysql_dump.h
inline constexpr char kArchiveCertificates[] = "ssl";

// Every part of the installation `cfg` describes (read from `config_path`),
// read while the service may run: the SQLite database as a snapshot, a
// MySQL one as the rows of one consistent read.
core::Result<std::vector<ArchiveEntry>> CollectInstallation(const config::Config& cfg,
                                                            const std::string& config_path);

// Collects, seals and writes the archive to `out_path` (0600; an existing
// file is never replaced).
core::Status WriteBackup(const std::string& out_path, const config::Config& cfg, const std::string& config_path,
                         std::string_view passphrase, core::Env* env, KdfCost cost = {});

// OK when `install_dir` is missing or an empty directory.
core::Status CheckRestoreTarget(const std::string& install_dir);

struct RestoreSummary {
  std::string install_dir;
  std::string config_path;
  size_t files = 0;
};

// Restores `archive_path` into <base_dir>/Kelpo, which must be missing or
// empty. The configuration's paths are moved to the new base's layout (the
// SQLite file to data/kelpo.db). Nothing is written unless the archive
// decrypted and decoded completely; the files are assembled in a hidden
// directory beside the target and renamed into place as a whole. A MySQL
// archive is loaded into `mysql_dsn` (empty: the archived configuration's
// database), which must hold no table; the configuration records it.
core::Result<RestoreSummary> RestoreBackup(const std::string& archive_path, const std::string& base_dir,
                                           std::string_view passphrase, const std::string& mysql_dsn = "");

}  // namespace kelpo::admin
