// The backup archive: one file holding an installation's files, sealed under
// a key derived from the operator's passphrase.
//
// Layout (all integers big-endian):
//   header  "KELPOBAK" | version (1) | log2 N | r | p | salt (16) | nonce (12)
//   body    AES-256-GCM(key = scrypt(passphrase, salt, N, r, p), aad = header)
// The plaintext is a sequence of entries, each
//   kind (1 = file, 2 = directory) | u16 path length | path | u64 size | bytes
// with relative "/"-separated paths. The GCM tag is the integrity check: a
// wrong passphrase and a changed byte anywhere fail the same way, before any
// entry is looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::admin {

// Larger archives are refused while reading, before they are decrypted.
inline constexpr size_t kMaxArchiveBytes = size_t{1} << 30;
inline constexpr size_t kMaxArchiveEntries = 100000;

struct ArchiveEntry {
  enum class Kind : uint8_t { kFile = 1, kDirectory = 2 };
  Kind kind = Kind::kFile;
  std::string path;  // relative, no "." or ".." elements
  std::string data;  // empty for directories
  bool operator==(const ArchiveEntry&) const = default;
};

// scrypt cost; archives carry theirs, and reading accepts only a bounded range.
struct KdfCost {
  uint8_t log2_n = 15;
  uint8_t r = 8;
  uint8_t p = 1;
};

// "备份口令错误或备份文件已损坏": the cause of every refusal of a sealed
// body, recognisable with `status.Contains(BadPassphraseOrDamaged())`.
const core::Status& BadPassphraseOrDamaged();

// True for a path an archive may carry: relative, non-empty elements, none
// of them "." or "..", at most 4096 bytes.
bool IsSafeArchivePath(std::string_view path);

core::Result<std::string> SealArchive(const std::vector<ArchiveEntry>& entries, std::string_view passphrase,
                                      core::Env* env, KdfCost cost = {});
// Verifies and decodes the whole archive in memory; nothing is returned
// unless every byte checked out.
core::Result<std::vector<ArchiveEntry>> OpenArchive(std::string_view archive, std::string_view passphrase);

}  // namespace kelpo::admin
