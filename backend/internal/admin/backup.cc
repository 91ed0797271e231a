/*
 * Packs an installation into one sealed archive and unpacks such an archive into an empty target.
 * For a backup, CollectInstallation reads the parts into entries in memory, and WriteBackup seals
 * them and creates the output file last. RestoreBackup runs in two phases: it opens the archive,
 * checks the entries, rewrites stored paths for the new base and tests the target database, and
 * after that it writes into a staging directory, loads a MySQL dump and renames the staging
 * directory into place. The entry list is shared by the steps of a restore, which edits it in
 * place before writing.
 */
#include "backend/internal/admin/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>

#include "backend/internal/admin/mysql_dump.h"
#include "backend/internal/admin/sqlite_snapshot.h"
#include "backend/internal/certificate/saved_resource.h"
#include "backend/internal/config/json_codec.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/sql.h"
#include "backend/internal/secretstore/store.h"

namespace kelpo::admin {
namespace {

namespace fs = std::filesystem;

// Regular files and directories below `root`, as entries under `prefix`.
// Symbolic links are not followed: the store never creates them.
core::Status CollectTree(const std::string& root, const std::string& prefix, std::vector<ArchiveEntry>* out) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return core::Status::OK();
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return core::Status::Error("读取目录失败：" + root + "：" + ec.message());
  // Gathered apart from `out`, so that an error return leaves `out` as it was and the sort below
  // touches this tree's entries alone.
  std::vector<ArchiveEntry> found;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return core::Status::Error("读取目录失败：" + root + "：" + ec.message());
    const fs::path rel = fs::relative(it->path(), root, ec);
    if (ec) return core::Status::Error("读取目录失败：" + root + "：" + ec.message());
    const std::string path = prefix + "/" + rel.generic_string();
    // Has to come before the kind tests: is_directory and is_regular_file follow a link, so a
    // linked file would otherwise be archived with its target's contents.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      found.push_back({ArchiveEntry::Kind::kDirectory, path, ""});
    } else if (it->is_regular_file(ec)) {
      auto data = core::ReadFile(it->path().string());
      if (!data.ok()) return core::Status::Wrap("读取证书文件失败：", data.status());
      found.push_back({ArchiveEntry::Kind::kFile, path, std::move(*data)});
    }
  }
  // Parents before children, in a stable order.
  std::sort(found.begin(), found.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.path < b.path; });
  // The prefix goes in ahead of its children, so an existing but empty root still comes back as a
  // directory. A missing root returned earlier and adds nothing.
  out->push_back({ArchiveEntry::Kind::kDirectory, prefix, ""});
  for (ArchiveEntry& e : found) out->push_back(std::move(e));
  return core::Status::OK();
}

core::Result<std::string> ReadRequired(const std::string& path, const char* what) {
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Status::Wrap(std::string("读取") + what + "失败：", data.status());
  return data;
}

core::Status RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? core::Status::Error("清理临时恢复目录失败：" + dir + "：" + ec.message()) : core::Status::OK();
}

// Reads at most kMaxArchiveBytes; a larger file is refused unread.
core::Result<std::string> ReadArchiveFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Status::Wrap("读取备份文件失败：", core::Status::FromErrno("stat " + path, errno));
  }
  // The size check below means something for a regular file alone; a pipe or device reports no
  // useful st_size. stat follows links, so a link to a regular file is accepted.
  if (!S_ISREG(st.st_mode)) return core::Status::Error("备份文件不是普通文件：" + path);
  if (static_cast<uint64_t>(st.st_size) > kMaxArchiveBytes) return core::Status::Error("备份文件超过 1 GiB 上限");
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Status::Wrap("读取备份文件失败：", data.status());
  // Repeated on the bytes actually read, since the file can grow between stat and the read.
  if (data->size() > kMaxArchiveBytes) return core::Status::Error("备份文件超过 1 GiB 上限");
  return data;
}

// `path` moved from below `old_root` to below `new_root`; other paths stay.
std::string Rebase(const std::string& path, const std::string& old_root, const std::string& new_root) {
  // With old_root /a/Kelpo and new_root /b/Kelpo, /a/Kelpo/ssl/x becomes /b/Kelpo/ssl/x. The slash
  // ending the prefix keeps /a/Kelpo2/x from matching, and a path equal to old_root itself is
  // returned unchanged as well.
  if (path.empty() || old_root.empty()) return path;
  const std::string prefix = core::CleanPath(old_root) + "/";
  const std::string clean = core::CleanPath(path);
  return core::StartsWith(clean, prefix) ? core::JoinPath({new_root, clean.substr(prefix.size())}) : path;
}

// The archived configuration placed into `base_dir`'s layout.
// `old_paths` receives the layout the archive came from.
core::Result<config::Config> RelocatedConfig(const std::string& text, const std::string& base_dir,
                                             config::PathsConfig* old_paths) {
  auto cfg = config::DecodeConfig(text);
  if (!cfg.ok()) return core::Status::Wrap("解析备份中的配置失败：", cfg.status());
  cfg->Normalize();
  *old_paths = cfg->paths;
  // Saved before the next line replaces cfg->paths; the TLS rebasing below needs the old root.
  const std::string old_install = cfg->paths.install;
  cfg->paths = config::DefaultPaths(base_dir);
  // CollectInstallation stores a file database under kArchiveDatabase whatever its source name
  // was, so the DSN has to point there. An in-memory DSN stays as it is.
  if (cfg->database.driver == database::kDriverSQLite && !database::IsMemoryDSN(cfg->database.dsn)) {
    cfg->database.dsn = core::JoinPath({cfg->paths.install, kArchiveDatabase});
  }
  cfg->server.tls_cert = Rebase(cfg->server.tls_cert, old_install, cfg->paths.install);
  cfg->server.tls_key = Rebase(cfg->server.tls_key, old_install, cfg->paths.install);
  if (core::Status s = cfg->Validate(); !s.ok()) return core::Status::Wrap("备份中的配置无效：", s);
  return cfg;
}

// Certificate metadata names its own files by absolute path: moved along.
void RelocateMetadata(std::vector<ArchiveEntry>* entries, const config::PathsConfig& from,
                      const config::PathsConfig& to) {
  // Edits the entries' data in place and neither adds nor removes entries, which matters to
  // RestoreBackup: it holds pointers into this vector while the call runs.
  for (ArchiveEntry& e : *entries) {
    if (e.kind != ArchiveEntry::Kind::kFile || !core::StartsWith(e.path, std::string(kArchiveCertificates) + "/") ||
        core::BaseName(e.path) != certificate::kMetadataFile) {
      continue;
    }
    auto meta = certificate::DecodeSavedResource(e.data);
    if (!meta.ok()) continue;  // restored as it was; the store reports it when read
    for (std::string* path : {&meta->directory, &meta->certificate_path, &meta->fullchain_path,
                              &meta->private_key_path}) {
      *path = Rebase(*path, from.certificate, to.certificate);
    }
    meta->backup_directory = Rebase(meta->backup_directory, from.backup, to.backup);
    e.data = certificate::EncodeSavedResource(*meta);
  }
}

core::Status WriteEntries(const std::vector<ArchiveEntry>& entries, const std::string& root) {
  for (const ArchiveEntry& e : entries) {
    if (e.path == kArchiveConfig || e.path == kArchiveMySQL) continue;  // written relocated / loaded
    const std::string path = core::JoinPath({root, e.path});
    if (e.kind == ArchiveEntry::Kind::kDirectory) {
      KELPO_RETURN_IF_ERROR(core::MakePrivateDirs(path));
      continue;
    }
    // The archive need not list a file's parent: CollectInstallation adds config/master.key
    // without an entry for config.
    KELPO_RETURN_IF_ERROR(core::MakePrivateDirs(core::DirName(path)));
    KELPO_RETURN_IF_ERROR(core::WriteFileDurably(path, e.data, {.mode = 0600, .exclusive = true}));
  }
  return core::Status::OK();
}

}  // namespace

core::Result<std::vector<ArchiveEntry>> CollectInstallation(const config::Config& cfg,
                                                            const std::string& config_path) {
  std::vector<ArchiveEntry> entries;
  auto text = ReadRequired(config_path, "配置文件");
  if (!text.ok()) return text.status();
  entries.push_back({ArchiveEntry::Kind::kFile, kArchiveConfig, std::move(*text)});
  auto key = ReadRequired(core::JoinPath({cfg.paths.config, secretstore::kMasterKeyFile}), "配置主密钥");
  if (!key.ok()) return key.status();
  entries.push_back({ArchiveEntry::Kind::kFile, kArchiveMasterKey, std::move(*key)});
  // A store that never held a secret has no file yet.
  auto secrets = core::ReadFile(core::JoinPath({cfg.paths.config, secretstore::kSecretsFile}));
  if (secrets.ok()) {
    entries.push_back({ArchiveEntry::Kind::kFile, kArchiveSecrets, std::move(*secrets)});
  } else if (!secrets.status().Has(core::ErrorKind::kFileNotExist)) {
    return core::Status::Wrap("读取敏感信息文件失败：", secrets.status());
  }
  if (cfg.database.driver == database::kDriverMySQL) {
    const core::Context ctx = core::Context::Background();
    auto db = database::Open(ctx, cfg.database);
    if (!db.ok()) return core::Status::Wrap("连接数据库失败：", db.status());
    auto dump = DumpMySQL(ctx, db->DB().get());
    db->Close();
    if (!dump.ok()) return core::Status::Wrap("备份数据库失败：", dump.status());
    entries.push_back({ArchiveEntry::Kind::kFile, kArchiveMySQL, std::move(*dump)});
  } else if (!database::IsMemoryDSN(cfg.database.dsn) && !cfg.database.dsn.empty()) {
    // An in-memory or empty DSN reaches neither branch, so such an archive carries no database
    // entry.
    auto db = SnapshotSQLite(cfg.database.dsn);
    if (!db.ok()) return core::Status::Wrap("备份数据库失败：", db.status());
    entries.push_back({ArchiveEntry::Kind::kFile, kArchiveDatabase, std::move(*db)});
  }
  KELPO_RETURN_IF_ERROR(CollectTree(cfg.paths.certificate, kArchiveCertificates, &entries));
  return entries;
}

core::Status WriteBackup(const std::string& out_path, const config::Config& cfg, const std::string& config_path,
                         std::string_view passphrase, core::Env* env, KdfCost cost) {
  auto entries = CollectInstallation(cfg, config_path);
  if (!entries.ok()) return entries.status();
  auto sealed = SealArchive(*entries, passphrase, env, cost);
  if (!sealed.ok()) return sealed.status();
  // Sealing is complete by now, so a failure up to here leaves no output file. EEXIST from the
  // exclusive create gets its own message below.
  const core::Status written = core::WriteFileDurably(out_path, *sealed, {.mode = 0600, .exclusive = true});
  if (written.SysErrno() == EEXIST) return core::Status::Error("备份文件已存在，不会覆盖：" + out_path);
  if (!written.ok()) return core::Status::Wrap("写入备份文件失败：", written);
  return core::Status::OK();
}

core::Status CheckRestoreTarget(const std::string& install_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to an empty directory is refused as a
  // non-directory.
  const fs::file_status st = fs::symlink_status(install_dir, ec);
  // Looked at before ec, because a missing path can set ec too and must count as a usable target.
  if (st.type() == fs::file_type::not_found) return core::Status::OK();
  if (ec) return core::Status::Error("检查恢复目标目录失败：" + install_dir + "：" + ec.message());
  // is_empty returns false when it fails, so a directory that cannot be listed is refused like a
  // full one.
  if (st.type() != fs::file_type::directory || !fs::is_empty(install_dir, ec) || ec) {
    return core::Status::Error("恢复目标目录不为空，只能恢复到空目录：" + install_dir, core::ErrorKind::kConflict);
  }
  return core::Status::OK();
}

core::Result<RestoreSummary> RestoreBackup(const std::string& archive_path, const std::string& base_dir,
                                           std::string_view passphrase, const std::string& mysql_dsn) {
  const config::PathsConfig paths = config::DefaultPaths(base_dir);
  KELPO_RETURN_IF_ERROR(CheckRestoreTarget(paths.install));
  auto archive = ReadArchiveFile(archive_path);
  if (!archive.ok()) return archive.status();
  auto entries = OpenArchive(*archive, passphrase);
  if (!entries.ok()) return entries.status();
  // Points into *entries, which must not grow, shrink or be reordered while this map is in use.
  // emplace keeps the first entry of a path, so a repeat shows as a false `second`.
  std::map<std::string, const ArchiveEntry*> by_path;
  for (const ArchiveEntry& e : *entries) {
    if (!by_path.emplace(e.path, &e).second) return core::Status::Error("备份文件内容无效：条目重复：" + e.path);
  }
  for (const char* required : {kArchiveConfig, kArchiveMasterKey}) {
    auto it = by_path.find(required);
    if (it == by_path.end() || it->second->kind != ArchiveEntry::Kind::kFile) {
      return core::Status::Error(std::string("备份文件内容无效：缺少 ") + required);
    }
  }
  config::PathsConfig old_paths;
  auto cfg = RelocatedConfig(by_path[kArchiveConfig]->data, base_dir, &old_paths);
  if (!cfg.ok()) return cfg.status();
  RelocateMetadata(&*entries, old_paths, cfg->paths);
  const core::Context ctx = core::Context::Background();
  std::optional<database::Database> mysql;
  if (const auto it = by_path.find(kArchiveMySQL); it != by_path.end()) {
    if (cfg->database.driver != database::kDriverMySQL) return core::Status::Error("备份文件内容无效：数据库类型不一致");
    // Replaced before the connection is opened and before Save, so the target database is both the
    // one checked and the one recorded in the restored configuration.
    if (!mysql_dsn.empty()) cfg->database.dsn = mysql_dsn;
    auto db = database::Open(ctx, cfg->database);
    if (!db.ok()) return core::Status::Wrap("连接目标数据库失败：", db.status());
    mysql.emplace(std::move(*db));
    if (core::Status s = CheckEmptyMySQL(ctx, mysql->DB().get()); !s.ok()) {
      mysql->Close();
      return s;
    }
  }

  // Everything checked out: only now is anything written.
  const std::string parent = core::DirName(paths.install);
  if (core::Status s = core::MakeDirs(parent, 0700); !s.ok()) return core::Status::Wrap("创建恢复目录失败：", s);
  std::string staging = core::JoinPath({parent, ".kelpo-restore-XXXXXX"});
  // mkdtemp fills in the X characters in place and creates the directory with mode 0700, which the
  // rename carries over to the installation. Sharing the target's parent lets one rename move the
  // whole tree.
  if (::mkdtemp(staging.data()) == nullptr) {
    return core::Status::Wrap("创建临时恢复目录失败：", core::Status::FromErrno("mkdtemp " + staging, errno));
  }
  // From here each step runs while `s` is still OK, so cleanup and the closing of the database
  // stay in one place below. The MySQL load comes after the files, because removing staging cannot
  // undo it.
  core::Status s = WriteEntries(*entries, staging);
  if (s.ok()) s = cfg->Save(core::JoinPath({staging, kArchiveConfig}));
  if (s.ok() && mysql) {
    s = LoadMySQL(ctx, mysql->DB().get(), by_path[kArchiveMySQL]->data);
    if (!s.ok()) s = core::Status::Wrap("目标数据库中可能已留下部分表结构：", s);
  }
  if (mysql) mysql->Close();
  if (s.ok()) {
    // The target was checked empty; it is removed only if it still is.
    if (::rmdir(paths.install.c_str()) != 0 && errno != ENOENT) {
      // rmdir fails on a directory that has gained content since the first check, so nothing in it
      // is lost.
      s = core::Status::Error("恢复目标目录不为空，只能恢复到空目录：" + paths.install, core::ErrorKind::kConflict);
    } else if (::rename(staging.c_str(), paths.install.c_str()) != 0) {
      s = core::Status::FromErrno("rename " + staging, errno);
    }
  }
  if (!s.ok()) {
    (void)RemoveTree(staging);
    return core::Status::Wrap("恢复备份失败：", s);
  }
  // Syncs the parent, since the rename changed entries there and not in the installation itself.
  core::SyncDirectory(parent);
  // The count covers the whole archive: directories, the configuration and a MySQL dump are
  // included.
  return RestoreSummary{paths.install, core::JoinPath({paths.config, config::kFileName}), entries->size()};
}

}  // namespace kelpo::admin
