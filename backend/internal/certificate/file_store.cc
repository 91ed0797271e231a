/*
 * Stores certificates with their chain, key and metadata on disk and reads them back. Save writes
 * straight into the domain's directory, while SaveForType keeps versioned directories below a type
 * and, for "san", below an identifier too. SaveForType relies on a strict order: back up the
 * active version, fill a staging directory, rename it into place, and only then remove the old
 * one. The loading methods find their directory through CurrentDirectory and validate what they
 * read. RollbackSavedResource undoes a save from the directory and backup path recorded in the
 * metadata that the save returned.
 */
#include "backend/internal/certificate/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "backend/internal/certificate/layout.h"
#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/work_directory.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::certificate {
namespace {

namespace fs = std::filesystem;

core::Status FsError(const std::string& what, const std::error_code& ec) { return core::Status::FromErrno(what, ec.value()); }

// UTC and zero-padded, so the names sort by time: a remainder of 6 is written as ".000000006".
// Flooring keeps that remainder from going negative for times before the epoch.
std::string Stamp(core::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long long nanos = (t - secs).count();
  const std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return buf;
}

// Returns the normalised type, which callers must use for paths in place of their raw argument: "
// SAN " becomes "san". The error quotes the text as it was given.
core::Result<std::string> CheckType(const std::string& raw) {
  const std::string type = core::ToLower(core::TrimSpace(raw));
  if (type != "single" && type != "wildcard" && type != "san") {
    return core::Status::Error("证书类型无效：" + raw, core::ErrorKind::kInvalidArgument);
  }
  return type;
}

// Every regular file of `source` into `target` (created 0700), each 0600.
core::Status CopyDirectory(const std::string& source, const std::string& target) {
  std::error_code ec;
  // The source is opened before the target is created, so a source that cannot be read leaves no
  // empty target behind.
  fs::directory_iterator it(source, ec);
  if (ec) return FsError("open " + source, ec);
  KELPO_RETURN_IF_ERROR(core::MakeDirs(target, 0700));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return FsError("readdir " + source, ec);
    std::error_code sec;
    // Subdirectories are skipped. This matters when Save backs up a domain's directory, since the
    // type directories of SaveForType live inside it.
    if (it->is_directory(sec)) continue;
    auto data = core::ReadFile(it->path().string());
    if (!data.ok()) return data.status();
    // The copies are all 0600, whatever the source had; RollbackSavedResource therefore sets the
    // proper modes again when it restores.
    KELPO_RETURN_IF_ERROR(core::WriteFileAtomic(core::JoinPath({target, it->path().filename().string()}), *data, 0600));
  }
  return core::Status();
}

std::string FullChain(const Resource& r) {
  // Appends the issuer only if its text is not already there: "L" with issuer "I" gives "LI", and
  // "LI" with issuer "I" stays "LI".
  if (!r.issuer_certificate.empty() && r.certificate.find(r.issuer_certificate) == std::string::npos) {
    return r.certificate + r.issuer_certificate;
  }
  return r.certificate;
}

// The three PEM files and the metadata into `dir`, with the messages of each step.
core::Status WriteCertificateFiles(const std::string& dir, const Resource& r, const std::string& fullchain,
                                   const SavedResource& meta) {
  // Certificate and chain are readable by others, the key and metadata only by the owner. The
  // metadata comes last, after the files it describes. The function stops at the first failure
  // without undoing earlier writes, so cleaning up is the caller's job.
  if (core::Status s = core::WriteFileAtomic(core::JoinPath({dir, kCertFile}), r.certificate, 0644); !s.ok()) {
    return core::Status::Wrap("写入证书文件失败：", s);
  }
  if (core::Status s = core::WriteFileAtomic(core::JoinPath({dir, kFullChainFile}), fullchain, 0644); !s.ok()) {
    return core::Status::Wrap("写入完整证书链失败：", s);
  }
  if (core::Status s = core::WriteFileAtomic(core::JoinPath({dir, kKeyFile}), r.private_key, 0600); !s.ok()) {
    return core::Status::Wrap("写入私钥文件失败：", s);
  }
  if (core::Status s = core::WriteFileAtomic(core::JoinPath({dir, kMetadataFile}), EncodeSavedResource(meta), 0600);
      !s.ok()) {
    return core::Status::Wrap("写入证书元数据失败：", s);
  }
  return core::Status();
}

// Fills in what both kinds of save share. The directory, the backup path and, for SaveForType, the
// type, identifier and version are set by the caller afterwards.
SavedResource BuildMetadata(const std::string& domain, const Resource& checked, const std::string& fullchain,
                            core::TimePoint saved_at) {
  SavedResource meta;
  meta.domain = domain;
  meta.saved_at = saved_at;
  meta.sans = checked.domains;
  // If the leaf cannot be parsed, serial number and fingerprint simply stay unset; the save is not
  // stopped here.
  if (auto leaf = ParseLeafCertificate(checked.certificate); leaf.ok()) {
    meta.serial_number = SerialHex(leaf->get());
    meta.fingerprint_sha256 = FingerprintSHA256(leaf->get());
  }
  meta.chain_length = CertificateChainLength(fullchain);
  meta.not_before = checked.not_before;
  meta.not_after = checked.not_after;
  return meta;
}

// Older versions left beside the new one by an interrupted earlier save. Each
// was backed up before its successor was written, so dropping it loses nothing.
void RemoveSupersededVersions(const std::string& parent, const std::string& target, const std::string& type_dir) {
  std::error_code ec;
  // Paths are collected first and removed after the listing, because RemoveCertificateDirectory
  // creates and deletes entries in this same parent.
  std::vector<std::string> stale;
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // Three conditions protect the rest of the directory: the entry is not the new version, its
    // name parses as a version, and the new version ranks as newer than it.
    if (path != target && ParseCertificateVersion(it->path().filename().string(), nullptr) &&
        NewerCertificateDirectory(target, path)) {
      stale.push_back(path);
    }
  }
  // Failures are ignored because the new version is already in place; a leftover gets another
  // chance at the next save.
  for (const auto& path : stale) (void)RemoveCertificateDirectory(path, type_dir);
}

core::Status RemoveFileIfPresent(const std::string& path) {
  // A file that is already gone counts as removed, so a rollback can be repeated after stopping
  // halfway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Status::FromErrno("remove " + path, errno);
  return core::Status();
}

}  // namespace

// The env member is optional: null means the default environment.
core::TimePoint FileStore::Now() const { return (env != nullptr ? env : core::Env::Default())->Now(); }

core::Result<std::string> FileStore::RootDir() const {
  const std::string r = core::CleanPath(core::TrimSpace(root));
  // A root that is blank or cleans to "." is refused, which keeps certificates from landing in the
  // process's working directory.
  if (core::TrimSpace(root).empty() || r == ".") return core::Status::Error("证书存储根目录不能为空");
  return r;
}

// The type goes into the path as it is, so callers pass the result of CheckType and not user
// input.
core::Result<std::string> FileStore::TypeDirectory(const std::string& domain, const std::string& type) const {
  auto r = RootDir();
  if (!r.ok()) return r.status();
  return core::JoinPath({*r, DirectoryName(domain), type});
}

// Copies a directory to backup_root/domain/timestamp and returns that path. An empty string means
// there was nothing to copy, and RollbackSavedResource later reads an empty backup path as "no
// earlier certificate".
core::Result<std::string> FileStore::BackupExisting(const std::string& dir, const std::string& domain) const {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing directory is tested before the general error, since it is the normal state before a
  // first save.
  if (ec == std::errc::no_such_file_or_directory) return std::string();
  if (ec) return core::Status::Wrap("读取原证书目录失败：", FsError("open " + dir, ec));
  if (it == fs::directory_iterator()) return std::string();
  const std::string base_root = core::CleanPath(core::TrimSpace(backup_root));
  if (core::TrimSpace(backup_root).empty() || base_root == ".") return core::Status::Error("证书备份根目录不能为空");
  const std::string base = core::JoinPath({base_root, DirectoryName(domain), Stamp(Now())});
  std::string candidate = base;
  for (int counter = 1;; ++counter) {
    struct stat st{};
    // lstat does not follow links, so even a dangling symlink makes the name count as taken. Only
    // ENOENT means free; any other error ends the search instead of trying further names.
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return core::Status::Wrap("读取证书备份目录失败：", core::Status::FromErrno("stat " + candidate, errno));
      }
      // Creates only the levels above the candidate; CopyDirectory makes the last one itself.
      if (core::Status s = core::MakeDirs(core::DirName(candidate), 0700); !s.ok()) {
        return core::Status::Wrap("创建证书备份目录失败：", s);
      }
      if (core::Status s = CopyDirectory(dir, candidate); !s.ok()) return core::Status::Wrap("备份原证书失败：", s);
      return candidate;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02d", counter);
    // The suffix is added to base and not to the previous candidate, giving "-01" and then "-02"
    // rather than "-01-02".
    candidate = base + suffix;
  }
}

// The checks common to Save and SaveForType. Nothing is written here, so a refusal leaves the
// store as it was.
core::Result<FileStore::SaveInput> FileStore::PrepareSave(const core::Context& ctx, const std::string& domain,
                                                         const Resource& resource) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  auto checked = ValidateResource(resource);
  if (!checked.ok()) return checked.status();
  std::string primary = core::TrimSpace(domain);
  // Without a domain argument the first name of the validated resource is used, which requires
  // that ValidateResource never accepts an empty list.
  if (primary.empty()) primary = checked->domains.front();
  // Only the verdict of NormalizeDomains is used; the primary name itself stays as trimmed above.
  if (auto n = NormalizeDomains({primary}); !n.ok()) return n.status();
  auto root_dir = RootDir();
  if (!root_dir.ok()) return root_dir.status();
  return SaveInput{std::move(checked).value(), std::move(primary), std::move(root_dir).value()};
}

// Publishes the resource as a new version and retires the one before. Until the rename succeeds,
// the active directory is not touched, so a failure up to then leaves the old certificate in use.
core::Result<SavedResource> FileStore::SaveForType(const core::Context& ctx, const std::string& domain,
                                                   const std::string& certificate_type, const Resource& resource) const {
  auto input = PrepareSave(ctx, domain, resource);
  if (!input.ok()) return input.status();
  const Resource& checked = input->checked;
  const std::string& primary = input->primary;
  const std::string& root_dir = input->root;
  // Taken once, so that the version name and the saved_at in the metadata come from the same
  // moment.
  const core::TimePoint saved_at = Now();
  auto type = CheckType(certificate_type);
  if (!type.ok()) return type.status();
  const std::string type_dir = core::JoinPath({root_dir, DirectoryName(primary), *type});
  std::string parent = type_dir;
  std::string identifier;
  // A "san" version lies one level deeper, at type_dir/identifier/version, because one primary
  // domain can have several sets of names. The other types use type_dir/version.
  if (*type == "san") {
    identifier = SanCertificateIdentifier(checked.domains);
    parent = core::JoinPath({type_dir, identifier});
  }
  auto active = ActiveCertificateDirectoryForType(type_dir, *type);
  if (!active.ok()) return active.status();
  // The active directory may hold no certificate files yet; previous is then empty, and both the
  // backup and the later removal are skipped.
  const std::string previous = CertificateFilesPresent(*active) ? *active : "";
  auto version = NextCertificateVersion(parent, saved_at);
  if (!version.ok()) return version.status();
  const std::string target = core::JoinPath({parent, *version});

  std::string backup;
  if (!previous.empty()) {
    // The backup precedes every change to the type directory. If it fails, the save ends with the
    // old version still current.
    auto b = BackupExisting(previous, primary);
    if (!b.ok()) return b.status();
    backup = *b;
  }
  if (core::Status s = core::MakeDirs(parent, 0700); !s.ok()) return core::Status::Wrap("创建证书目录失败：", s);
  SweepAbandonedWorkDirectories(parent);
  // Staging lies in the same parent as the target, so the rename stays within one file system and
  // can swap the directory in atomically.
  auto work = WorkDirectory::Create(parent, "staging");
  if (!work.ok()) return core::Status::Wrap("创建证书目录失败：", work.status());
  const std::string* const staging = &work->path();

  const std::string fullchain = FullChain(checked);
  SavedResource meta = BuildMetadata(primary, checked, fullchain, saved_at);
  meta.certificate_type = *type;
  meta.certificate_identifier = identifier;
  meta.version = *version;
  meta.backup_directory = backup;
  // Records the final path although the files are still in staging: the rename moves them without
  // rewriting the metadata.
  meta.SetDirectory(target);
  core::Status written = WriteCertificateFiles(*staging, checked, fullchain, meta);
  // The complete version appears under its name in one step.
  if (written.ok() && ::rename(staging->c_str(), target.c_str()) != 0) {
    written = core::Status::Wrap("创建证书目录失败：", core::Status::FromErrno("rename " + target, errno));
  }
  // Covers failed writes and a failed rename alike. The half-filled staging directory is dropped,
  // and the first error is the one returned.
  if (!written.ok()) {
    std::error_code ec;
    fs::remove_all(*staging, ec);
    return written;
  }
  // The new name is synced before the old version is deleted, so that a crash cannot keep the
  // deletion but lose the rename. For "san" the identifier directory may be new as well, hence the
  // sync of type_dir.
  core::SyncDirectory(parent);
  core::SyncDirectory(type_dir);

  // Handled apart from the superseded versions below, which are looked for only in this parent,
  // while a "san" predecessor may sit under another identifier.
  if (!previous.empty() && core::CleanPath(previous) != core::CleanPath(target)) {
    if (core::Status s = RemoveCertificateDirectory(previous, type_dir); !s.ok()) {
      return core::Status::Wrap("清理旧当前证书目录失败：", s);
    }
  }
  RemoveSupersededVersions(parent, target, type_dir);
  return meta;
}

// Saves without versions: the files in the domain's directory are replaced one after another, and
// there is no staging step. To get back after a failure or a bad certificate, the backup taken
// here is needed.
core::Result<SavedResource> FileStore::Save(const core::Context& ctx, const std::string& domain,
                                            const Resource& resource) const {
  auto input = PrepareSave(ctx, domain, resource);
  if (!input.ok()) return input.status();
  const Resource& checked = input->checked;
  const std::string& primary = input->primary;
  const std::string& root_dir = input->root;
  const std::string dir = core::JoinPath({root_dir, DirectoryName(primary)});
  std::string backup;
  // The directory may exist merely because it holds type directories, so the presence of
  // certificate files decides whether a backup is made.
  if (CertificateFilesPresent(dir)) {
    auto b = BackupExisting(dir, primary);
    if (!b.ok()) return b.status();
    backup = *b;
  }
  if (core::Status s = core::MakeDirs(dir, 0700); !s.ok()) return core::Status::Wrap("创建证书目录失败：", s);
  const std::string fullchain = FullChain(checked);
  SavedResource meta = BuildMetadata(primary, checked, fullchain, Now());
  meta.backup_directory = backup;
  meta.SetDirectory(dir);
  KELPO_RETURN_IF_ERROR(WriteCertificateFiles(dir, checked, fullchain, meta));
  return meta;
}

core::Result<std::string> FileStore::CurrentDirectory(const std::string& domain,
                                                      const std::string& certificate_type) const {
  const std::string name = core::TrimSpace(domain);
  // The domain becomes part of a path, so it has to pass the name rules before any directory is
  // looked up.
  if (auto n = NormalizeDomains({name}); !n.ok()) return n.status();
  auto type = CheckType(certificate_type);
  if (!type.ok()) return type.status();
  auto type_dir = TypeDirectory(name, *type);
  if (!type_dir.ok()) return type_dir.status();
  return ActiveCertificateDirectoryForType(*type_dir, *type);
}

core::Result<std::pair<SavedResource, Resource>> FileStore::LoadCurrent(const core::Context& ctx,
                                                                        const std::string& domain,
                                                                        const std::string& certificate_type) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  auto dir = CurrentDirectory(domain, certificate_type);
  if (!dir.ok()) return dir.status();
  auto cert = core::ReadFile(core::JoinPath({*dir, kCertFile}));
  if (!cert.ok()) return core::Status::Wrap("读取证书文件失败：", cert.status());
  auto chain = core::ReadFile(core::JoinPath({*dir, kFullChainFile}));
  if (!chain.ok()) return core::Status::Wrap("读取完整证书链失败：", chain.status());
  auto key = core::ReadFile(core::JoinPath({*dir, kKeyFile}));
  if (!key.ok()) return core::Status::Wrap("读取私钥文件失败：", key.status());
  // The stored chain is passed in the issuer field, so the check covers the chain as well as the
  // certificate, the key and the requested domain.
  auto checked = ValidateResourceForDomains({domain}, Resource{{domain}, *cert, *chain, *key}, env ? env : core::Env::Default());
  if (!checked.ok()) return checked.status();
  // The issuer field held the full chain just for the check. Left there, a later save would join
  // it to the certificate again and repeat the leaf.
  checked->issuer_certificate.clear();

  auto text = core::ReadFile(core::JoinPath({*dir, kMetadataFile}));
  // Metadata that cannot be read is tolerated and rebuilt below, whereas metadata that can be read
  // but not decoded is an error.
  if (text.ok()) {
    auto meta = DecodeSavedResource(*text);
    if (!meta.ok()) return core::Status::Wrap("解析证书元数据失败：", meta.status());
    if (!meta->domain.empty()) return std::make_pair(*meta, *checked);
  }
  // Reached without metadata or when it names no domain. The replacement is drawn from the
  // arguments and the checked files; version, serial number and fingerprint stay unset.
  SavedResource built;
  built.domain = domain;
  built.certificate_type = certificate_type;
  built.SetDirectory(*dir);
  built.not_before = checked->not_before;
  built.not_after = checked->not_after;
  built.sans = checked->domains;
  built.chain_length = CertificateChainLength(*chain);
  return std::make_pair(built, *checked);
}

// Stricter than LoadCurrent: the version must be the active one, and its metadata must exist and
// agree with the directory.
core::Result<std::pair<SavedResource, Resource>> FileStore::LoadVersion(const core::Context& ctx,
                                                                        const std::string& domain,
                                                                        const std::string& certificate_type,
                                                                        const std::string& version) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(ValidateCertificateVersion(version));
  auto dir = CurrentDirectory(domain, certificate_type);
  if (!dir.ok()) return dir.status();
  // The last path component is the version name. A well-formed version that is not the active one
  // yields kNotFound.
  if (core::BaseName(*dir) != version) {
    return core::Status::Error("指定版本不是当前使用的证书版本", core::ErrorKind::kNotFound);
  }
  auto cert = core::ReadFile(core::JoinPath({*dir, kCertFile}));
  if (!cert.ok()) return core::Status::Wrap("读取当前证书失败：", cert.status());
  auto chain = core::ReadFile(core::JoinPath({*dir, kFullChainFile}));
  if (!chain.ok()) return core::Status::Wrap("读取当前完整证书链失败：", chain.status());
  auto key = core::ReadFile(core::JoinPath({*dir, kKeyFile}));
  if (!key.ok()) return core::Status::Wrap("读取当前私钥失败：", key.status());
  auto text = core::ReadFile(core::JoinPath({*dir, kMetadataFile}));
  if (!text.ok()) return core::Status::Wrap("读取当前证书元数据失败：", text.status());
  auto meta = DecodeSavedResource(*text);
  if (!meta.ok()) return core::Status::Wrap("解析当前证书元数据失败：", meta.status());
  // The directory name and the version inside the metadata are two records of the same fact; a
  // difference stops the load.
  if (meta->version != version) return core::Status::Error("当前证书版本标识不一致");
  // Validates against all recorded names, or against the requested domain if the metadata lists
  // none.
  std::vector<std::string> names = meta->sans.empty() ? std::vector<std::string>{domain} : meta->sans;
  auto checked = ValidateResourceForDomains(names, Resource{names, *cert, *chain, *key}, env ? env : core::Env::Default());
  if (!checked.ok()) return core::Status::Wrap("当前证书校验失败：", checked.status());
  checked->issuer_certificate.clear();
  // Paths are reset to the directory just read, so they hold even if the store was moved after
  // saving. The backup path is blanked for the caller.
  meta->SetDirectory(*dir);
  meta->backup_directory.clear();
  return std::make_pair(*meta, *checked);
}

// The list has one entry or none, since only the active version is kept.
core::Result<std::vector<SavedResource>> FileStore::ListVersions(const core::Context& ctx, const std::string& domain,
                                                                 const std::string& certificate_type) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  auto dir = CurrentDirectory(domain, certificate_type);
  if (!dir.ok()) return dir.status();
  const std::string meta_path = core::JoinPath({*dir, kMetadataFile});
  struct stat st{};
  if (::stat(meta_path.c_str(), &st) != 0) {
    // Missing metadata means no version to list. This has to be tested here, as LoadCurrent would
    // build a substitute instead.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<SavedResource>{};
    return core::Status::Wrap("读取当前证书版本失败：", core::Status::FromErrno("stat " + meta_path, errno));
  }
  auto current = LoadCurrent(ctx, domain, certificate_type);
  if (!current.ok()) return current.status();
  return std::vector<SavedResource>{current->first};
}

// Only the current version is kept, so no domain or type is looked at yet.
core::Result<SavedResource> FileStore::RestoreVersion(const core::Context& ctx, const std::string& /*domain*/,
                                                      const std::string& /*certificate_type*/,
                                                      const std::string& version) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  // A malformed version gets its own error; a well-formed one is then refused as unsupported.
  KELPO_RETURN_IF_ERROR(ValidateCertificateVersion(version));
  return core::Status::Error("当前仅保留当前使用的证书版本，不支持历史版本恢复");
}

core::Status RemoveCertificateDirectory(const std::string& raw_dir, const std::string& raw_type_dir) {
  const std::string dir = core::CleanPath(raw_dir);
  const std::string type_dir = core::CleanPath(raw_type_dir);
  const std::string parent = core::DirName(dir);
  // The directory must be a child or grandchild of the type directory, matching type_dir/version
  // and type_dir/identifier/version. This limits what the recursive removal below can reach.
  if (parent != type_dir && core::DirName(parent) != type_dir) return core::Status::Error("旧证书目录超出证书类型目录");
  const std::string name = core::BaseName(dir);
  // Besides that, the name must be "current" or a valid version, so an identifier directory is not
  // deleted as if it were a version.
  if (name != "current") KELPO_RETURN_IF_ERROR(ValidateCertificateVersion(name));
  // Out of sight in one step, so a crash mid-removal never leaves a partial version.
  auto trash = WorkDirectory::Create(parent, "trash");
  if (!trash.ok()) return trash.status();
  const std::string moved = core::JoinPath({trash->path(), name});
  if (::rename(dir.c_str(), moved.c_str()) != 0) {
    // errno is saved first because the rmdir on the next line may overwrite it.
    const int err = errno;
    ::rmdir(trash->path().c_str());
    return core::Status::FromErrno("rename " + dir, err);
  }
  // Makes the disappearance of the old name durable before its files are deleted.
  core::SyncDirectory(parent);
  std::error_code ec;
  fs::remove_all(trash->path(), ec);
  if (ec) return FsError("remove " + trash->path(), ec);
  // Only in the "san" layout is the parent an identifier directory. It goes once it is empty;
  // ENOTEMPTY or EEXIST means something else is still in it. The trash directory sits in the same
  // parent, so it has to be gone before this point.
  if (parent != type_dir) {
    if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      return core::Status::FromErrno("remove " + parent, errno);
    }
  }
  return core::Status();
}

// Undoes a save. With a backup path the old files are written back into the saved directory;
// without one there was no earlier certificate, and the new files are removed.
core::Status RollbackSavedResource(const core::Context& ctx, const SavedResource& saved) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  const std::string dir = core::CleanPath(core::TrimSpace(saved.directory));
  if (core::TrimSpace(saved.directory).empty() || dir == ".") return core::Status::Error("证书回滚目录不能为空");
  if (!core::IsBlank(saved.backup_directory)) {
    const std::string backup = core::CleanPath(core::TrimSpace(saved.backup_directory));
    if (backup == ".") return core::Status::Error("证书备份目录无效");
    struct stat st{};
    // The backup is looked up before anything changes, so a missing one leaves the saved directory
    // as it is.
    if (::stat(backup.c_str(), &st) != 0) {
      return core::Status::Wrap("读取证书备份目录失败：", core::Status::FromErrno("stat " + backup, errno));
    }
    auto restore = [&]() -> core::Status {
      KELPO_RETURN_IF_ERROR(core::MakeDirs(dir, 0700));
      // Names and modes repeat those in WriteCertificateFiles and must change together with them,
      // because the backup copies no longer carry the original modes.
      const std::array<std::pair<const char*, mode_t>, 4> files = {
          {{kCertFile, 0644}, {kFullChainFile, 0644}, {kKeyFile, 0600}, {kMetadataFile, 0600}}};
      for (const auto& [name, mode] : files) {
        auto data = core::ReadFile(core::JoinPath({backup, name}));
        if (!data.ok()) {
          if (data.status().Has(core::ErrorKind::kFileNotExist)) continue;
          return data.status();
        }
        KELPO_RETURN_IF_ERROR(core::WriteFileAtomic(core::JoinPath({dir, name}), *data, mode));
      }
      return core::Status();
    };
    if (core::Status s = restore(); !s.ok()) return core::Status::Wrap("恢复原证书失败：", s);
    // The restored metadata still names the place it was backed up from, so its paths are pointed
    // at the directory it now lives in and its own backup path is cleared.
    auto rewrite = [&]() -> core::Status {
      const std::string path = core::JoinPath({dir, kMetadataFile});
      auto text = core::ReadFile(path);
      if (!text.ok()) return text.status();
      auto meta = DecodeSavedResource(*text);
      if (!meta.ok()) return meta.status();
      meta->SetDirectory(dir);
      meta->backup_directory.clear();
      return core::WriteFileAtomic(path, EncodeSavedResource(*meta), 0600);
    };
    if (core::Status s = rewrite(); !s.ok()) return core::Status::Wrap("更新回滚证书元数据失败：", s);
    return core::Status();
  }
  // Deletes the four known files by name and nothing else, since the domain directory used by Save
  // may also contain type directories.
  for (const char* name : {kCertFile, kFullChainFile, kKeyFile, kMetadataFile}) {
    if (core::Status s = RemoveFileIfPresent(core::JoinPath({dir, name})); !s.ok()) {
      return core::Status::Wrap(std::string("清理失败证书文件 ") + name + " 失败：", s);
    }
  }
  // Only a directory named like a version is removed, and rmdir succeeds only if it is empty, so
  // foreign files in it survive.
  if (ParseCertificateVersion(core::BaseName(dir), nullptr)) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      return core::Status::Wrap("清理失败证书目录失败：", core::Status::FromErrno("remove " + dir, errno));
    }
  }
  return core::Status();
}

}  // namespace kelpo::certificate
