/*
 * Runs the certificate store against real files in a temporary directory and checks both the
 * returned records and what lies on disk afterwards. Generated chains go in through SaveForType,
 * and the record it returns is then compared with the directory tree, with LoadCurrent, or handed
 * to RollbackSavedResource. A fixed clock makes version names and backup stamps predictable, while
 * the expiry and concurrency tests open a second store on the system clock. Most tests build on
 * order: a later save replaces, and so deletes, what an earlier one wrote. The last test checks
 * version parsing and ordering without touching the disk.
 */
#include "backend/internal/certificate/file_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/internal/certificate/layout.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/certificate/work_directory.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::certificate {
namespace {

using testcerts::Spec;
using testsupport::Exists;
using testsupport::ListTree;
using testsupport::ReadAll;
const core::Context kCtx = core::Context::Background();

// Keeps just the permission bits, so results compare directly with octal modes. If stat fails, the
// zeroed struct yields 0, which matches none of the modes expected here.
mode_t Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Valid 2020-2035, so both the fake clock below and the real one are inside.
Resource MakeResource(const std::vector<std::string>& dns) {
  auto chain = testcerts::MakeChain(dns, Spec{.not_before = core::TimePoint(std::chrono::seconds(1577836800)),
                                              .not_after = core::TimePoint(std::chrono::seconds(2051222400))});
  // The intermediate is passed apart from the leaf, so the store has to join the two for
  // fullchain.pem; that is where the chain_length of 2 in the tests comes from.
  return Resource{dns, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem};
}

// Fixture with a private directory tree and a clock that the tests never advance, so repeated
// saves in one test fall on the same day and the same backup stamp.
class FileStoreTest : public ::testing::Test {
 protected:
  // 2026-03-04T05:06:07.000000008Z
  core::FakeEnv env{core::TimePoint(std::chrono::seconds(1772600767) + std::chrono::nanoseconds(8))};
  testsupport::TempDir tmp;
  // Must stay below env and tmp: members are initialised in declaration order, and this one uses
  // tmp's path and keeps env's address.
  FileStore store{tmp.Join("certs"), tmp.Join("backups"), &env};
};

// Follows three saves at one instant: the minor version counts up from V1.0 to V1.2, and each
// replaced version moves to the backup root.
TEST_F(FileStoreTest, FirstSaveThenSameDaySaveBacksUpAndReplaces) {
  auto first = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(first.ok()) << first.status().message();
  const std::string v10 = tmp.Join("certs/a.example.com/single/20260304-V1.0");
  EXPECT_EQ(first->directory, v10);
  EXPECT_EQ(first->version, "20260304-V1.0");
  EXPECT_EQ(first->chain_length, 2);
  EXPECT_TRUE(first->backup_directory.empty());
  EXPECT_EQ(ListTree(tmp.Join("certs/a.example.com/single")),
            (std::vector<std::string>{"20260304-V1.0/", "20260304-V1.0/cert.pem", "20260304-V1.0/fullchain.pem",
                                      "20260304-V1.0/key.pem", "20260304-V1.0/metadata.json"}));
  // The certificates are world-readable, but the key and metadata are for the owner alone, and the
  // 0700 directory closes the whole version to other users.
  EXPECT_EQ(Mode(v10 + "/cert.pem"), 0644u);
  EXPECT_EQ(Mode(v10 + "/fullchain.pem"), 0644u);
  EXPECT_EQ(Mode(v10 + "/key.pem"), 0600u);
  EXPECT_EQ(Mode(v10 + "/metadata.json"), 0600u);
  EXPECT_EQ(Mode(v10), 0700u);
  const std::string meta = ReadAll(v10 + "/metadata.json");
  // A first save replaces nothing, so the key is left out of the JSON rather than written with an
  // empty value.
  EXPECT_EQ(meta.find("backup_directory"), std::string::npos);
  EXPECT_TRUE(meta.starts_with("{\n  \"domain\": \"a.example.com\",\n  \"certificate_type\": \"single\",")) << meta;
  EXPECT_FALSE(meta.ends_with("\n"));

  // Read before the next save, which removes the V1.0 directory; the content is needed to prove
  // that the backup holds the old certificate.
  const std::string first_cert = ReadAll(first->certificate_path);
  auto second = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->version, "20260304-V1.1");
  // The stamp is the clock's 05:06:07 plus 8 ns padded to nine digits. The path has no level for
  // the certificate type.
  const std::string backup = tmp.Join("backups/a.example.com/20260304-050607.000000008");
  EXPECT_EQ(second->backup_directory, backup);
  EXPECT_FALSE(Exists(v10));
  EXPECT_EQ(ReadAll(backup + "/cert.pem"), first_cert);
  // The copy is tighter than its source: cert.pem was 0644 in the store and is 0600 in the backup.
  EXPECT_EQ(Mode(backup + "/cert.pem"), 0600u);

  // Same stamp again: the copy gets a -01 suffix.
  auto third = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->backup_directory, backup + "-01");

  auto loaded = store.LoadCurrent(kCtx, "a.example.com", "single");
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  // Compares the whole record, so each field that equality covers must survive being written to
  // metadata.json and read back.
  EXPECT_EQ(loaded->first, *third);
  // Loading does not split the issuer out again, so a loaded Resource differs from the saved one
  // in this field.
  EXPECT_TRUE(loaded->second.issuer_certificate.empty());
  auto listed = store.ListVersions(kCtx, "a.example.com", "single");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].version, "20260304-V1.2");
}

// The minor number counts within one day: after 20260303-V1.3 the next save is 20260304-V1.0, not
// V1.4.
TEST_F(FileStoreTest, NewDayStartsAtV10AndFullChainDedup) {
  const std::string parent = tmp.Join("certs/a.example.com/single");
  std::filesystem::create_directories(parent + "/20260303-V1.3");
  auto r = MakeResource({"a.example.com"});
  // The issuer stays set as well, so simply appending it would put the intermediate into
  // fullchain.pem twice. Equal files below show that it is not added again.
  r.certificate += r.issuer_certificate;  // chain already included
  auto saved = store.SaveForType(kCtx, "a.example.com", "single", r);
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_EQ(saved->version, "20260304-V1.0");
  EXPECT_EQ(ReadAll(saved->fullchain_path), ReadAll(saved->certificate_path));
}

TEST_F(FileStoreTest, WildcardAndSanLayouts) {
  auto w = store.SaveForType(kCtx, "*.example.com", "wildcard", MakeResource({"*.example.com"}));
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->directory, tmp.Join("certs/_wildcard.example.com/wildcard/20260304-V1.0"));

  // Upper-case type and unsorted names on purpose: the type is matched regardless of case, and the
  // names are sorted before the identifier is formed, so their order does not change the
  // directory.
  auto s1 = store.SaveForType(kCtx, "a.example.com", "SAN", MakeResource({"b.example.com", "a.example.com"}));
  ASSERT_TRUE(s1.ok()) << s1.status().message();
  const std::string id1 = SanCertificateIdentifier({"a.example.com", "b.example.com"});
  EXPECT_EQ(s1->certificate_identifier, id1);
  EXPECT_EQ(id1.size(), 20u);
  EXPECT_EQ(s1->sans, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  // Another set of names gives another identifier directory, where numbering starts again at V1.0
  // although the same day already had one. It still replaces the first set, which is backed up and
  // removed.
  auto s2 = store.SaveForType(kCtx, "a.example.com", "san", MakeResource({"a.example.com", "c.example.com"}));
  ASSERT_TRUE(s2.ok()) << s2.status().message();
  EXPECT_NE(s2->certificate_identifier, id1);
  EXPECT_EQ(s2->version, "20260304-V1.0");
  EXPECT_FALSE(s2->backup_directory.empty());
  EXPECT_FALSE(Exists(tmp.Join("certs/a.example.com/san/" + id1))) << "emptied identifier directory is removed";
  // The caller gives no identifier; the store finds the directory in use below the san level
  // itself.
  EXPECT_EQ(*store.CurrentDirectory("a.example.com", "san"), s2->directory);
}

TEST_F(FileStoreTest, LoadAndVersionQueries) {
  // A domain that was never saved gives an empty list, not an error.
  EXPECT_TRUE(store.ListVersions(kCtx, "new.example.com", "single")->empty());
  EXPECT_EQ(store.SaveForType(kCtx, "a.example.com", "bogus", MakeResource({"a.example.com"})).status().message(),
            "证书类型无效：bogus");
  // A root of blanks counts as empty, so the save is refused instead of creating a directory named
  // by a space.
  const FileStore rootless{" ", "b"};
  EXPECT_EQ(rootless.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}))
                .status().message(),
            "证书存储根目录不能为空");
  auto saved = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(store.LoadVersion(kCtx, "a.example.com", "single", "20260304-V1.0").ok());
  // V1.1 is well formed but not in use, while V0.1 below fails the format check; the two cases
  // give different messages.
  EXPECT_EQ(store.LoadVersion(kCtx, "a.example.com", "single", "20260304-V1.1").status().message(),
            "指定版本不是当前使用的证书版本");
  EXPECT_EQ(store.LoadVersion(kCtx, "a.example.com", "single", "20260304-V0.1").status().message(),
            "证书版本标识无效，应使用 YYYYMMDD-Vx.x 格式");
  EXPECT_EQ(store.RestoreVersion(kCtx, "a.example.com", "single", "20260304-V1.0").status().message(),
            "当前仅保留当前使用的证书版本，不支持历史版本恢复");

  // Without metadata.json the record is built from the certificate.
  ::unlink(saved->directory.append("/metadata.json").c_str());
  // From here saved->directory no longer names the directory, because append above changed it in
  // place.
  auto loaded = store.LoadCurrent(kCtx, "a.example.com", "single");
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->first.domain, "a.example.com");
  EXPECT_EQ(loaded->first.chain_length, 2);
  // A certificate carries its names and chain but no store version, so this field stays empty in a
  // rebuilt record.
  EXPECT_TRUE(loaded->first.version.empty());
}

TEST_F(FileStoreTest, ExpiredCurrentCannotBeLoaded) {
  const auto now = core::Env::Default()->Now();
  auto chain = testcerts::MakeChain({"a.example.com"}, Spec{.not_before = now - std::chrono::hours(48),
                                                             .not_after = now - std::chrono::hours(1)});
  Resource r{{"a.example.com"}, chain.leaf.cert_pem, "", chain.leaf.key_pem};
  ASSERT_TRUE(store.SaveForType(kCtx, "a.example.com", "single", r).ok());
  // Same root but no env, so validity is judged by the system clock, under which the certificate
  // ended an hour ago.
  FileStore real_clock{store.root, store.backup_root};
  EXPECT_TRUE(real_clock.LoadCurrent(kCtx, "a.example.com", "single").status().message().starts_with("证书已经过期："));
}

// Covers files lying directly in the type directory and files in "current", both without
// metadata.json.
TEST_F(FileStoreTest, OlderLayoutsAreReadAndReplaced) {
  const std::string type_dir = tmp.Join("certs/a.example.com/single");
  auto old = MakeResource({"a.example.com"});
  std::filesystem::create_directories(type_dir);
  testsupport::WriteAll(type_dir + "/cert.pem", old.certificate);
  testsupport::WriteAll(type_dir + "/fullchain.pem", old.certificate);
  testsupport::WriteAll(type_dir + "/key.pem", old.private_key);
  EXPECT_EQ(*store.CurrentDirectory("a.example.com", "single"), type_dir);
  ASSERT_TRUE(store.LoadCurrent(kCtx, "a.example.com", "single").ok());

  auto saved = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  // The old files lie in the type directory itself, which cleanup refuses to remove as a version.
  // The error comes after the new version is in place, so V1.0 is already current and the next
  // save succeeds as V1.1.
  EXPECT_EQ(saved.status().message(), "清理旧当前证书目录失败：旧证书目录超出证书类型目录");
  EXPECT_EQ(*store.CurrentDirectory("a.example.com", "single"), type_dir + "/20260304-V1.0");
  EXPECT_TRUE(store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"})).ok());
  EXPECT_EQ(*store.CurrentDirectory("a.example.com", "single"), type_dir + "/20260304-V1.1");

  // "current" directory of the layout before versions.
  const std::string legacy = tmp.Join("certs/b.example.com/single/current");
  std::filesystem::create_directories(legacy);
  testsupport::WriteAll(legacy + "/cert.pem", old.certificate);
  EXPECT_EQ(*store.CurrentDirectory("b.example.com", "single"), legacy);
}

TEST_F(FileStoreTest, RollbackRestoresOrRemoves) {
  auto first = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(first.ok());
  const std::string first_cert = ReadAll(first->certificate_path);
  auto second = store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"}));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(RollbackSavedResource(kCtx, *second).ok());
  // The old files return under the newer directory's name, since the V1.0 directory was removed by
  // the second save. Hence the version reads V1.0 while the directory ends in V1.1.
  EXPECT_EQ(ReadAll(second->certificate_path), first_cert);
  auto loaded = store.LoadCurrent(kCtx, "a.example.com", "single");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->first.version, "20260304-V1.0") << "restored metadata keeps the old version";
  EXPECT_EQ(loaded->first.directory, second->directory);
  EXPECT_TRUE(loaded->first.backup_directory.empty());

  auto fresh = store.SaveForType(kCtx, "c.example.com", "single", MakeResource({"c.example.com"}));
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(RollbackSavedResource(kCtx, *fresh).ok());
  // With no backup to restore, undoing the save means deleting its directory.
  EXPECT_FALSE(Exists(fresh->directory));
  EXPECT_EQ(RollbackSavedResource(kCtx, SavedResource{}).message(), "证书回滚目录不能为空");
}

// A save sweeps the work directories a crashed save left behind, never the
// one another save is still writing into.
TEST_F(FileStoreTest, SweepSparesWorkDirectoriesOfLiveSaves) {
  const std::string parent = tmp.Join("certs/a.example.com/single");
  ASSERT_TRUE(store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"})).ok());
  // Must stay alive until the second save is done: holding it keeps the owner's lock that tells a
  // live work directory from an abandoned one.
  auto live = WorkDirectory::Create(parent, "staging");
  ASSERT_TRUE(live.ok()) << live.status().message();
  ASSERT_TRUE(core::WriteFileAtomic(live->path() + "/cert.pem", "half written", 0600).ok());
  // What a killed save leaves: the directory without its owner's lock.
  const std::string abandoned = parent + "/" + kWorkPrefix + "staging-dead01";
  ASSERT_TRUE(core::MakeDirs(abandoned, 0700).ok());
  ASSERT_TRUE(core::WriteFileAtomic(abandoned + "/cert.pem", "junk", 0600).ok());

  ASSERT_TRUE(store.SaveForType(kCtx, "a.example.com", "single", MakeResource({"a.example.com"})).ok());
  EXPECT_FALSE(Exists(abandoned));
  EXPECT_EQ(ReadAll(live->path() + "/cert.pem"), "half written");
}

// Saves racing on one domain each succeed or fail cleanly; the version in use
// is always one complete save and nothing of the others' work remains.
TEST_F(FileStoreTest, ConcurrentSavesOfOneDomain) {
  const FileStore real_clock{tmp.Join("certs"), tmp.Join("backups")};
  const std::string parent = tmp.Join("certs/a.example.com/single");
  std::vector<Resource> resources;
  // Built before the threads start, which then just read them. With (t + i) % 3, threads 0, 1 and
  // 2 begin with different certificates, so mixed files would show.
  for (int i = 0; i < 3; ++i) resources.push_back(MakeResource({"a.example.com"}));
  constexpr int kThreads = 6;
  constexpr int kSavesEach = 5;
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        auto r = real_clock.SaveForType(kCtx, "a.example.com", "single", resources[(t + i) % resources.size()]);
        if (r.ok()) ++saved;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Losing a race is allowed, so the 30 attempts need not all succeed, but at least one must.
  EXPECT_GT(saved.load(), 0);

  auto current = real_clock.LoadCurrent(kCtx, "a.example.com", "single");
  ASSERT_TRUE(current.ok()) << current.status().message();
  auto dir = real_clock.CurrentDirectory("a.example.com", "single");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(current->first.directory, *dir) << "metadata of another save's files";
  EXPECT_EQ(ReadAll(current->first.certificate_path), current->second.certificate);
  for (const std::string& entry : ListTree(parent)) EXPECT_FALSE(entry.starts_with(kWorkPrefix)) << entry;

  // Alone again, one save brings the domain back to exactly one version.
  ASSERT_TRUE(real_clock.SaveForType(kCtx, "a.example.com", "single", resources[0]).ok());
  int versions = 0;
  // Counts top-level directories: "20260304-V1.0/" has one slash and ends in it, while
  // "20260304-V1.0/cert.pem" has one slash but does not.
  for (const std::string& entry : ListTree(parent)) versions += std::count(entry.begin(), entry.end(), '/') == 1 &&
                                                                 entry.ends_with("/");
  EXPECT_EQ(versions, 1);
}

TEST(CertificateLayout, VersionNames) {
  CertificateVersion v;
  EXPECT_TRUE(ParseCertificateVersion("20260304-V1.0", &v));
  // The date part is checked for eight digits, not against the calendar.
  EXPECT_TRUE(ParseCertificateVersion("99999999-V12.34", &v));
  EXPECT_EQ(v.major, 12);
  for (const char* bad : {"20260304-V0.1", "20260304-V1", "2026030-V1.0", "20260304-v1.0", "20260304-V1.0.1",
                          "20260304-V1.", "2026030a-V1.0", "current"}) {
    EXPECT_FALSE(ParseCertificateVersion(bad, nullptr)) << bad;
  }
  // Minor numbers compare as integers; as text, "1.10" would sort before "1.9" and the older
  // version would win.
  EXPECT_TRUE(NewerCertificateDirectory("/x/20260304-V1.10", "/x/20260304-V1.9"));
  // The date decides first, so V1.0 of the next day beats V2.0. A name that is no version, such as
  // "current", ranks below one that is.
  EXPECT_TRUE(NewerCertificateDirectory("/x/20260305-V1.0", "/x/20260304-V2.0"));
  EXPECT_FALSE(NewerCertificateDirectory("/x/current", "/x/20260304-V1.0"));
  EXPECT_TRUE(NewerCertificateDirectory("/x/20260304-V1.0", "/x/current"));
  EXPECT_EQ(DirectoryName(" *.Example.COM "), "_wildcard.example.com");
}

}  // namespace
}  // namespace kelpo::certificate
