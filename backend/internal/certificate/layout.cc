/*
 * Turns certificate names into directory names and works out from directory listings which dated
 * version is in use or comes next. Version names are parsed into date, major and minor; entries
 * that do not parse are ignored both when searching for the newest version and when choosing the
 * next one. The search falls back in steps: newest version, then a "current" directory, then the
 * directory itself, and for type "san" also the "san-" subdirectories. Nothing is cached or
 * created here, so a result reflects the disk at the time of the call.
 */
#include "backend/internal/certificate/layout.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <openssl/evp.h>

#include "backend/internal/certificate/saved_resource.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::certificate {
namespace {

namespace fs = std::filesystem;

// Empty text counts as no number, so a version with nothing before or after its dot is refused.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Subdirectory names of `dir`; a missing directory is reported through `missing`.
core::Result<std::vector<std::string>> SubDirectories(const std::string& dir, bool* missing) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Absence is a normal result with an empty list, since a store may not have been written yet;
    // other errors, such as denied access, fail the call.
    if (ec == std::errc::no_such_file_or_directory) {
      *missing = true;
      return out;
    }
    return core::Status::FromErrno("open " + dir, ec.value());
  }
  *missing = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Status::FromErrno("readdir " + dir, ec.value());
    std::error_code sec;
    // Links are followed, so a link to a directory is listed. An entry whose type cannot be read
    // is left out instead of failing the listing.
    if (it->is_directory(sec)) out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace

std::string DirectoryName(std::string_view domain) {
  std::string name = core::ToLower(core::TrimSpace(domain));
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Matches at any position, and the extra ++i steps over the dot: " *.Example.COM " becomes
    // "_wildcard.example.com".
    if (name.compare(i, 2, "*.") == 0) {
      out += "_wildcard.";
      ++i;
    } else {
      out += name[i] == '\\' ? '_' : name[i];
    }
  }
  return out;
}

// The names are hashed in the order given, so the same set in another order yields another
// identifier. Callers need one fixed order, such as the sorted one from NormalizeDomains.
std::string SanCertificateIdentifier(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  return "san-" + core::HexLower(std::span<const uint8_t>(md, 8));
}

bool ParseCertificateVersion(std::string_view name, CertificateVersion* out) {
  // The shortest valid name, such as "20300101-V1.0", has 8 + 2 + 3 = 13 characters. Path
  // separators are refused so that a version stays a single path component.
  if (name.size() <= 12 || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (!AllDigits(name.substr(0, 8)) || name.substr(8, 2) != "-V") return false;
  const auto parts = core::Split(name.substr(10), '.');
  // Eighteen digits stay below the long long limit of about 9.2e18, so std::stoll cannot throw and
  // a later minor + 1 cannot overflow.
  if (parts.size() != 2 || !AllDigits(parts[0]) || !AllDigits(parts[1]) || parts[0].size() > 18 || parts[1].size() > 18) {
    return false;
  }
  CertificateVersion v{std::string(name.substr(0, 8)), std::stoll(parts[0]), std::stoll(parts[1])};
  if (v.major < 1) return false;
  // Written on success alone; callers that just want the check pass nullptr.
  if (out) *out = v;
  return true;
}

core::Status ValidateCertificateVersion(std::string_view name) {
  if (ParseCertificateVersion(name, nullptr)) return core::Status();
  return core::Status::Error("证书版本标识无效，应使用 YYYYMMDD-Vx.x 格式", core::ErrorKind::kInvalidArgument);
}

// Judges by the last path component, with numbers compared as numbers: V1.10 is newer than V1.9.
// An empty `current` loses to anything, and a candidate that is no version never replaces a
// non-empty one.
bool NewerCertificateDirectory(const std::string& candidate, const std::string& current) {
  if (current.empty()) return true;
  CertificateVersion c, k;
  if (!ParseCertificateVersion(core::BaseName(candidate), &c)) return false;
  if (!ParseCertificateVersion(core::BaseName(current), &k)) return true;
  // Both dates are exactly eight digits, so text order equals numeric order.
  if (c.date != k.date) return c.date > k.date;
  if (c.major != k.major) return c.major > k.major;
  if (c.minor != k.minor) return c.minor > k.minor;
  // Equal versions, such as the same name under two parents, are decided by the full path, which
  // keeps the result independent of listing order.
  return candidate > current;
}

core::Result<std::string> NextCertificateVersion(const std::string& parent, core::TimePoint t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  bool missing = false;
  auto dirs = SubDirectories(parent, &missing);
  if (!dirs.ok()) return core::Status::Wrap("读取证书类型目录失败：", dirs.status());
  // Parsed majors start at 1, so major 0 still means "none found for this date" after the loop. A
  // missing parent gives an empty list and ends there too.
  long long major = 0, minor = -1;
  for (const auto& name : *dirs) {
    CertificateVersion v;
    if (!ParseCertificateVersion(name, &v) || v.date != date || v.major < 1) continue;
    if (v.major > major || (v.major == major && v.minor > minor)) {
      major = v.major;
      minor = v.minor;
    }
  }
  if (major == 0) return std::string(date) + "-V1.0";
  // Raises the minor of the highest major: V1.9, V2.0 and V2.3 lead to V2.4, and gaps are not
  // filled.
  return std::string(date) + "-V" + std::to_string(major) + "." + std::to_string(minor + 1);
}

bool CertificateFilesPresent(const std::string& dir) {
  if (core::IsBlank(dir)) return false;
  // One of these entries that is not a directory is enough; this does not tell whether the set is
  // complete.
  for (const char* f : {kCertFile, kFullChainFile, kKeyFile, kMetadataFile}) {
    struct stat st{};
    if (::stat(core::JoinPath({dir, f}).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

core::Result<std::string> ActiveCertificateDirectory(const std::string& dir) {
  bool missing = false;
  auto dirs = SubDirectories(dir, &missing);
  if (!dirs.ok()) return core::Status::Wrap("读取证书类型目录失败：", dirs.status());
  // The path comes back even though it does not exist, so an ok result does not prove there is a
  // directory.
  if (missing) return dir;
  std::string best;
  for (const auto& name : *dirs) {
    if (!ParseCertificateVersion(name, nullptr)) continue;
    const std::string path = core::JoinPath({dir, name});
    if (NewerCertificateDirectory(path, best)) best = path;
  }
  if (!best.empty()) return best;
  const std::string legacy = core::JoinPath({dir, "current"});
  struct stat st{};
  if (::stat(legacy.c_str(), &st) == 0) {
    // A "current" that is not a directory is passed over, and `dir` itself is the answer.
    if (S_ISDIR(st.st_mode)) return legacy;
  } else if (errno != ENOENT) {
    return core::Status::Wrap("读取旧版当前证书目录失败：", core::Status::FromErrno("stat " + legacy, errno));
  }
  return dir;
}

core::Result<std::string> ActiveCertificateDirectoryForType(const std::string& type_dir, const std::string& type) {
  auto active = ActiveCertificateDirectory(type_dir);
  // The subdirectories are searched just when the regular answer holds no certificate files, so
  // files found directly under the type directory win.
  if (!active.ok() || type != "san" || CertificateFilesPresent(*active)) return active;
  bool missing = false;
  auto dirs = SubDirectories(type_dir, &missing);
  if (!dirs.ok()) return dirs.status();
  if (missing) return type_dir;
  std::string choice = *active;
  bool found = false;
  for (const auto& name : *dirs) {
    if (!name.starts_with("san-") || name == "current" || ParseCertificateVersion(name, nullptr)) continue;
    auto candidate = ActiveCertificateDirectory(core::JoinPath({type_dir, name}));
    if (!candidate.ok()) return candidate.status();
    // The first candidate with files replaces the file-less starting choice whatever its version;
    // `found` makes later ones compete by version.
    if (CertificateFilesPresent(*candidate) && (!found || NewerCertificateDirectory(*candidate, choice))) {
      choice = *candidate;
      found = true;
    }
  }
  return choice;
}

}  // namespace kelpo::certificate
