/*
 * Backs up a seeded installation with WriteBackup and restores it with RestoreBackup into
 * temporary directories, over SQLite in the fixture tests and over MariaDB in the last one. A
 * restored installation is judged mainly by opening it with the configuration loader, secret
 * store, database and certificate store. The refusal tests look at the error and at the directory
 * tree afterwards, which shows whether a failed call left something behind. Each fixture test
 * starts from the archive that SetUp wrote.
 */
#include "backend/internal/admin/backup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/internal/admin/installation_fixture.h"
#include "backend/internal/database/testing/mariadb_server.h"
#include "backend/internal/database/testing/dialects.h"

namespace kelpo::admin {
namespace {

using testing::Installation;
using testing::kCtx;

constexpr KdfCost kCheap{.log2_n = 10, .r = 8, .p = 1};
constexpr char kPass[] = "backup pass 1";

// Returns 0 when stat fails, which matches neither 0600 nor 0700, so a missing file fails the mode
// comparisons. The mask 07777 drops the file-type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 24 * 60 hours is 60 days past the installation's own clock. A fatal assertion inside Seed
    // leaves Seed alone, so the macro is needed to stop SetUp as well.
    ASSERT_NO_FATAL_FAILURE(src.Seed(src.env.Now() + std::chrono::hours(24 * 60)));
    // The archive goes to `out`, apart from `target`, so that an empty listing of `target` still
    // means nothing was restored.
    archive = out.Join("kelpo.bak");
    const core::Status s = WriteBackup(archive, src.cfg, src.config_path, kPass, &src.env, kCheap);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  Installation src;
  testsupport::TempDir out, target;
  std::string archive;
};

TEST_F(BackupTest, RestoredInstallationOpensWithItsSecretsDatabaseAndCertificates) {
  EXPECT_EQ(ModeOf(archive), 0600u);
  auto restored = RestoreBackup(archive, target.path(), kPass);
  ASSERT_TRUE(restored.ok()) << restored.status().message();
  const config::PathsConfig paths = config::DefaultPaths(target.path());
  EXPECT_EQ(restored->install_dir, paths.install);

  auto cfg = config::Load(restored->config_path);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->paths, paths);
  EXPECT_EQ(cfg->database.dsn, core::JoinPath({paths.data, "kelpo.db"}));
  EXPECT_EQ(cfg->admin, src.cfg.admin);
  EXPECT_EQ(cfg->dns, src.cfg.dns);

  auto store = secretstore::Store::OpenExisting(paths.config);
  ASSERT_TRUE(store.ok()) << store.status().message();
  // Reading the secret back shows that master key and secrets file were restored as a matching
  // pair.
  auto secret = (*store)->Get(kCtx, testing::kDNSRef);
  ASSERT_TRUE(secret.ok()) << secret.status().message();
  EXPECT_EQ(secret->at("api_token"), "token-1");

  auto db = database::Open(kCtx, cfg->database);
  ASSERT_TRUE(db.ok());
  auto domains = repository::SQLDomainRepository(db->DB()).List(kCtx);
  ASSERT_TRUE(domains.ok()) << domains.status().message();
  ASSERT_EQ(domains->size(), 1u);
  auto versions = database::AppliedVersions(kCtx, db->DB().get());
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->back(), database::kLatestSchemaVersion);
  db->Close();

  const certificate::FileStore files{paths.certificate, paths.backup, &src.env};
  auto cert = files.LoadCurrent(kCtx, testing::kDomain, "single");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  // Holds if RelocateMetadata rewrote the absolute paths in the archived metadata; left alone they
  // would still name the source installation.
  EXPECT_TRUE(cert->first.directory.starts_with(paths.certificate + "/")) << cert->first.directory;
  EXPECT_TRUE(cert->first.private_key_path.starts_with(paths.certificate + "/")) << cert->first.private_key_path;
  const certificate::FileStore original{src.cfg.paths.certificate, src.cfg.paths.backup, &src.env};
  EXPECT_EQ(cert->second.private_key, original.LoadCurrent(kCtx, testing::kDomain, "single")->second.private_key);

  for (const std::string& f : {restored->config_path, core::JoinPath({paths.config, "master.key"}),
                               core::JoinPath({paths.config, "secrets.json"}), cfg->database.dsn}) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
  }
  // The installation directory's 0700 comes from mkdtemp, as it is the renamed staging directory.
  for (const std::string& d : {paths.install, paths.config, paths.certificate}) EXPECT_EQ(ModeOf(d), 0700u) << d;
}

TEST_F(BackupTest, RefusalsWriteNothing) {
  std::string damaged = testsupport::ReadAll(archive);
  damaged[damaged.size() / 2] ^= 0x40;
  const std::string damaged_path = out.Join("damaged.bak");
  testsupport::WriteAll(damaged_path, damaged);
  struct Case {
    const char* name;
    std::string path;
    std::string passphrase;
  };
  for (const Case& c : {Case{"wrong passphrase", archive, "backup pass 2"}, Case{"damaged byte", damaged_path, kPass},
                        Case{"missing file", out.Join("none.bak"), kPass}}) {
    auto restored = RestoreBackup(c.path, target.path(), c.passphrase);
    EXPECT_FALSE(restored.ok()) << c.name;
    // RestoreBackup would create its staging directory in target.path() too, so an empty listing
    // covers both the installation and staging leftovers.
    EXPECT_TRUE(testsupport::ListTree(target.path()).empty()) << c.name;
  }
  EXPECT_TRUE(RestoreBackup(archive, target.path(), "backup pass 2").status().Contains(BadPassphraseOrDamaged()));
}

TEST_F(BackupTest, OnlyAnEmptyTargetIsRestoredInto) {
  const std::string install = config::DefaultPaths(target.path()).install;
  ASSERT_TRUE(core::MakePrivateDirs(install).ok());
  testsupport::WriteAll(install + "/leftover", "x");
  auto refused = RestoreBackup(archive, target.path(), kPass);
  EXPECT_TRUE(refused.status().Has(core::ErrorKind::kConflict)) << refused.status().message();
  // The refused call must neither touch the leftover file nor leave a staging directory next to
  // Kelpo.
  EXPECT_EQ(testsupport::ListTree(target.path()), (std::vector<std::string>{"Kelpo/", "Kelpo/leftover"}));

  ASSERT_EQ(::unlink((install + "/leftover").c_str()), 0);
  auto restored = RestoreBackup(archive, target.path(), kPass);  // an empty directory is fine
  EXPECT_TRUE(restored.ok()) << restored.status().message();
}

TEST_F(BackupTest, AnExistingArchiveIsNotReplaced) {
  const std::string before = testsupport::ReadAll(archive);
  // The exclusive create in WriteBackup hits the archive SetUp wrote; the bytes are compared
  // because an error alone would not show that the old file survived.
  EXPECT_FALSE(WriteBackup(archive, src.cfg, src.config_path, kPass, &src.env, kCheap).ok());
  EXPECT_EQ(testsupport::ReadAll(archive), before);
}

TEST(MySQLBackupTest, RowsMoveToAnotherEmptyDatabase) {
  std::string why;
  database::testing::MariaDBServer* server = database::testing::SharedMariaDB(&why);
  ASSERT_NE(server, nullptr) << why;
  auto source = server->CreateDatabase("backup_source");
  auto target_db = server->CreateDatabase("backup_target");
  ASSERT_TRUE(source.ok() && target_db.ok());
  Installation src;
  ASSERT_NO_FATAL_FAILURE(src.Seed(src.env.Now() + std::chrono::hours(24 * 60), *source));
  // `refused` is a second, untouched base directory for the repeated restore, so that the file
  // target cannot be the cause of its refusal.
  testsupport::TempDir out, target, refused;
  const std::string archive = out.Join("kelpo.bak");
  const core::Status written = WriteBackup(archive, src.cfg, src.config_path, kPass, &src.env, kCheap);
  ASSERT_TRUE(written.ok()) << written.message();

  auto restored = RestoreBackup(archive, target.path(), kPass, *target_db);
  ASSERT_TRUE(restored.ok()) << restored.status().message();
  auto cfg = config::Load(restored->config_path);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The DSN passed to RestoreBackup replaces the source's and must be the one saved.
  EXPECT_EQ(cfg->database.dsn, *target_db);
  auto db = database::Open(kCtx, cfg->database);
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto domains = repository::SQLDomainRepository(db->DB()).List(kCtx);
  ASSERT_TRUE(domains.ok()) << domains.status().message();
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].name, testing::kDomain);
  auto versions = database::AppliedVersions(kCtx, db->DB().get());
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->back(), database::kLatestSchemaVersion);
  db->Close();

  // The target now holds tables: a second restore into it writes no file.
  auto again = RestoreBackup(archive, refused.path(), kPass, *target_db);
  EXPECT_TRUE(again.status().Has(core::ErrorKind::kConflict)) << again.status().message();
  // The table check runs before the parent and staging directories are made, so the conflict
  // leaves no trace on disk.
  EXPECT_TRUE(testsupport::ListTree(refused.path()).empty());
}

}  // namespace
}  // namespace kelpo::admin
