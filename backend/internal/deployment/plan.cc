/*
 * Builds the upload list for one certificate and the names derived from a remote path. An
 * identifier from NewBackupID is handed to BackupName and TempName as their suffix, so the side
 * files of one run can be matched to each other. Apart from reading the clock and random bytes
 * through Env, the code is plain string work.
 */
#include "backend/internal/deployment/plan.h"

#include <cstdio>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::deployment {

std::array<PlannedFile, 3> PlanFiles(const std::string& certificate_path, const std::string& chain_path,
                                     const std::string& key_path, const Artifact& artifact) {
  // The data views point into `artifact`, so it must outlive the returned array; the paths are
  // copied.
  return {PlannedFile{certificate_path, artifact.certificate, 0644},
          PlannedFile{chain_path, artifact.full_chain, 0644},
          PlannedFile{key_path, artifact.private_key, 0600}};
}

core::Result<std::string> NewBackupID(core::Env* env) {
  std::array<uint8_t, 6> random{};
  if (core::Status s = env->RandomBytes(random); !s.ok()) return core::Status::Wrap("生成备份标识失败：", s);
  const core::TimePoint now = env->Now();
  // "2006-01-02T15:04:05Z" → "20060102-150405".
  std::string stamp;
  for (const char c : core::FormatRFC3339(now)) {
    if (c == 'T') stamp += '-';
    else if (c >= '0' && c <= '9') stamp += c;
  }
  const auto since_second = now.time_since_epoch() % std::chrono::seconds(1);
  // Adding a full second before the second modulo keeps times before 1970 in range: a remainder of
  // -1 becomes 999999999.
  const long long nanos = (since_second.count() + 1000000000LL) % 1000000000LL;
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
  return stamp + fraction + "-" + core::HexLower(random);
}

std::string BackupName(std::string_view path, std::string_view backup_id) {
  return std::string(path) + ".kelpo-backup-" + std::string(backup_id);
}

std::string TempName(std::string_view path, std::string_view backup_id) {
  return std::string(path) + ".kelpo-tmp-" + std::string(backup_id);
}

std::string RemoteParentDir(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos || slash == 0) return ".";
  return std::string(path.substr(0, slash));
}

}  // namespace kelpo::deployment
