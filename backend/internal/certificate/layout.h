// The on-disk layout of the certificate store: directory names, version
// names and how the version in use is found (including older layouts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::certificate {

// "*." → "_wildcard.", "\" → "_", trimmed and lowercased.
std::string DirectoryName(std::string_view domain);
// "san-" + the first 8 bytes of SHA-256(names joined by "\n") in hex.
std::string SanCertificateIdentifier(const std::vector<std::string>& names);

struct CertificateVersion {
  std::string date;  // YYYYMMDD (not checked as a calendar date)
  long long major = 0;
  long long minor = 0;
};
// YYYYMMDD-V<major>.<minor>, major >= 1, minor >= 0.
bool ParseCertificateVersion(std::string_view name, CertificateVersion* out);
core::Status ValidateCertificateVersion(std::string_view name);
bool NewerCertificateDirectory(const std::string& candidate, const std::string& current);
// The next free version of `t`'s UTC date among `parent`'s subdirectories.
core::Result<std::string> NextCertificateVersion(const std::string& parent, core::TimePoint t);

bool CertificateFilesPresent(const std::string& dir);
core::Result<std::string> ActiveCertificateDirectory(const std::string& dir);
core::Result<std::string> ActiveCertificateDirectoryForType(const std::string& type_dir, const std::string& type);

// Names of work directories the store creates beside versions; never versions.
inline constexpr char kWorkPrefix[] = ".kelpo-";

}  // namespace kelpo::certificate
