/*
 * Runs the deployment service against a fake server held in memory and compares what it leaves
 * behind: the report, the files with their modes and the ordered log of calls. A test first shapes
 * the server, with old files, call prefixes that fail or chosen exit codes, and then deploys
 * through the fixture. Where the file map is compared whole, a leftover temporary or backup file
 * fails the test just as wrong content does. Tmp and Bak build on kID, so they fit only the first
 * deployment on a fresh env.
 */
#include "backend/internal/deployment/service.h"

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/deployment/testing/fake_remote.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment {
namespace {

using testing::FakeFile;
using testing::FakeRemote;
using Files = std::map<std::string, FakeFile>;

const core::Context kCtx = core::Context::Background();
// What FakeEnv's clock and random counter give the first identifier.
const std::string kID = "20260101-000000.000000000-000102030405";
const Artifact kNew{"NEW-CERT", "NEW-CHAIN", "NEW-KEY"};
const std::string kCert = "/srv/ssl/cert.pem", kChain = "/srv/ssl/fullchain.pem", kKey = "/srv/ssl/key.pem";
// The old chain has mode 0640 and an installed one 0644, so comparing with this map also shows
// whether the old mode came back.
const Files kOld{{kCert, {"OLD-CERT", 0644}}, {kChain, {"OLD-CHAIN", 0640}}, {kKey, {"OLD-KEY", 0600}}};

Server MakeTarget(const std::string& id, const std::string& address) {
  Server s;
  s.id = id;
  s.name = "web-" + id;
  s.address = address;
  s.username = "deploy";
  s.private_key_ref = "secret://ssh/key";
  s.host_key_fingerprint = "SHA256:abc";
  s.web_server = "nginx";
  s.certificate_path = kCert;
  s.certificate_chain_path = kChain;
  s.private_key_path = kKey;
  return s;
}

std::string Tmp(const std::string& path) { return TempName(path, kID); }
std::string Bak(const std::string& path) { return BackupName(path, kID); }

// A runner answering the validation and reload commands with fixed exit codes.
auto ExitCodes(int validation, int reload) {
  // The word count and the flag tell the commands apart: nginx -t has two words and gets the first
  // code, nginx -s reload has three and gets the second. The status stays OK, since a command that
  // ran and exited with 1 is a different failure from one that could not run.
  return [=](const core::Context&, const std::vector<std::string>& argv, CommandResult* r) {
    r->exit_code = argv.size() == 2 && argv[1] == "-t" ? validation : reload;
    return core::Status::OK();
  };
}

class DeployTest : public ::testing::Test {
 protected:
  DeployTest() { factory.remotes["web1.example.com"] = &remote; }

  Report Deploy(const core::Context& ctx = kCtx, const std::vector<Target>& targets = {MakeTarget("1", "web1.example.com")},
                const Artifact& artifact = kNew) {
    return Service(&factory, &env).Deploy(ctx, targets, artifact);
  }
  void SeedOld() {
    remote.dirs.insert({"/srv", "/srv/ssl"});
    remote.files = kOld;
  }

  core::FakeEnv env;
  FakeRemote remote;
  testing::FakeFactory factory;
};

TEST_F(DeployTest, FirstDeploymentInstallsThePlanThenValidatesAndReloads) {
  const Report report = Deploy();
  EXPECT_EQ(report, (Report{1, 1, 0, "success", {{"1", "web-1", "success", kDeploySucceeded, kID}}}));
  EXPECT_EQ(remote.files, (Files{{kCert, {"NEW-CERT", 0644}}, {kChain, {"NEW-CHAIN", 0644}}, {kKey, {"NEW-KEY", 0600}}}));
  // With no old file found, no backup rename appears. Both commands come after the third file, so
  // the check never sees a new certificate beside an old key.
  EXPECT_EQ(remote.calls, (std::vector<std::string>{
                              "mkdir /srv/ssl", "exists " + kCert, "upload " + Tmp(kCert), "rename " + Tmp(kCert) + " " + kCert,
                              "mkdir /srv/ssl", "exists " + kChain, "upload " + Tmp(kChain), "rename " + Tmp(kChain) + " " + kChain,
                              "mkdir /srv/ssl", "exists " + kKey, "upload " + Tmp(kKey), "rename " + Tmp(kKey) + " " + kKey,
                              "run nginx -t", "run nginx -s reload"}));
  EXPECT_EQ(factory.closed, 1);
}

TEST_F(DeployTest, RedeploymentMovesTheOldFilesToBackupsThatStay) {
  SeedOld();
  ASSERT_EQ(Deploy().status, "success");
  EXPECT_EQ(remote.files, (Files{{kCert, {"NEW-CERT", 0644}}, {kChain, {"NEW-CHAIN", 0644}}, {kKey, {"NEW-KEY", 0600}},
                                 {Bak(kCert), kOld.at(kCert)}, {Bak(kChain), kOld.at(kChain)}, {Bak(kKey), kOld.at(kKey)}}));
  // These five calls cover the certificate alone. Unlike in a first deployment, a rename to the
  // backup name stands between the existence check and the upload.
  EXPECT_EQ(std::vector<std::string>(remote.calls.begin(), remote.calls.begin() + 5),
            (std::vector<std::string>{"mkdir /srv/ssl", "exists " + kCert, "rename " + kCert + " " + Bak(kCert),
                                      "upload " + Tmp(kCert), "rename " + Tmp(kCert) + " " + kCert}));
}

// Runs 21 deployments: ten cases on an empty server and all eleven on one with old files. Only
// files are compared, so a directory made before the failure may stay.
TEST_F(DeployTest, EveryFailurePointLeavesTheServerAsItWas) {
  // Prefixes leave the identifier out, as env is not reset between cases. The space after key.pem
  // picks the rename of the old key to its backup; without it the rename from the temporary name
  // would match too.
  struct Case {
    const char* fail_on;  // call prefix that fails ("" for none)
    int validation_exit, reload_exit;
    std::string want;
    bool needs_old_files = false;
  } cases[] = {
      {"mkdir ", 0, 0, "创建远程目录失败：模拟故障"},
      {"exists /srv/ssl/fullchain.pem", 0, 0, "检查远程文件失败：模拟故障"},
      {"rename /srv/ssl/key.pem ", 0, 0, "备份远程证书失败：模拟故障", true},
      {"upload /srv/ssl/cert.pem", 0, 0, "上传远程证书失败：模拟故障"},
      {"upload /srv/ssl/fullchain.pem", 0, 0, "上传远程证书失败：模拟故障"},
      {"upload /srv/ssl/key.pem", 0, 0, "上传远程证书失败：模拟故障"},
      {"rename /srv/ssl/fullchain.pem.kelpo-tmp-", 0, 0, "替换远程证书失败：模拟故障"},
      {"", 1, 0, "配置校验失败：退出码 1"},
      {"run nginx -t", 0, 0, "配置校验失败：模拟故障"},
      {"", 0, 2, "reload 失败：退出码 2"},
      {"run nginx -s reload", 0, 0, "reload 失败：模拟故障"},
  };
  for (const bool redeploy : {false, true}) {
    for (const auto& c : cases) {
      // A first deployment finds nothing to back up, so the rename this case breaks would not
      // happen and the deployment would succeed.
      if (c.needs_old_files && !redeploy) continue;
      SCOPED_TRACE(std::string(c.fail_on) + (redeploy ? " (re-deployment)" : " (first deployment)"));
      remote = FakeRemote();
      if (redeploy) SeedOld();
      if (*c.fail_on != '\0') remote.FailOn(c.fail_on);
      remote.runner = ExitCodes(c.validation_exit, c.reload_exit);
      const Report report = Deploy();
      EXPECT_EQ(report, (Report{1, 0, 1, "failed", {{"1", "web-1", "failed", c.want, ""}}}));
      EXPECT_EQ(remote.files, redeploy ? kOld : Files{});
    }
  }
  EXPECT_EQ(factory.closed, static_cast<int>(factory.connected.size()));
}

// Removal has to come first, because the fake's rename refuses an existing target: a backup could
// not go back while the new file holds its name.
TEST_F(DeployTest, RollbackRemovesInstalledFilesThenRestoresBackupsNewestFirst) {
  SeedOld();
  remote.runner = ExitCodes(1, 0);
  ASSERT_EQ(Deploy().status, "failed");
  // Installed files in installation order, then the backups newest first.
  EXPECT_EQ(remote.CallsAfter("run nginx -t"),
            (std::vector<std::string>{"remove " + kCert, "remove " + kChain, "remove " + kKey,
                                      "rename " + Bak(kKey) + " " + kKey, "rename " + Bak(kChain) + " " + kChain,
                                      "rename " + Bak(kCert) + " " + kCert}));
}

TEST_F(DeployTest, RollbackRemovesAPartialUploadFirst) {
  SeedOld();
  // When this upload fails, the old key is already at its backup name but no new key is installed.
  // The rollback therefore removes the temporary file and two installed files, yet restores three
  // backups.
  remote.FailOn("upload " + kKey);
  ASSERT_EQ(Deploy().status, "failed");
  EXPECT_EQ(remote.CallsAfter("upload " + Tmp(kKey)),
            (std::vector<std::string>{"remove " + Tmp(kKey), "remove " + kCert, "remove " + kChain,
                                      "rename " + Bak(kKey) + " " + kKey, "rename " + Bak(kChain) + " " + kChain,
                                      "rename " + Bak(kCert) + " " + kCert}));
  EXPECT_EQ(remote.files, kOld);
}

TEST_F(DeployTest, RollbackTriesEveryStepAndJoinsItsFailures) {
  SeedOld();
  remote.runner = ExitCodes(1, 0);
  // This failure brings a second one with it: the new chain stays, so its backup cannot take the
  // name back. Both follow the original cause in the message, split by a line break, and neither
  // keeps the certificate and the key from being restored.
  remote.FailOn("remove " + kChain, core::Status::Error("权限不足"));
  const Report report = Deploy();
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].message,
            "配置校验失败：退出码 1；自动回滚失败：删除新证书文件 " + kChain + " 失败：权限不足\n恢复备份文件 " + kChain +
                " 失败：" + kChain + "：文件已存在");
  // The other files are back; the chain keeps its new content and its backup.
  EXPECT_EQ(remote.files, (Files{{kCert, kOld.at(kCert)}, {kKey, kOld.at(kKey)}, {kChain, {"NEW-CHAIN", 0644}},
                                 {Bak(kChain), kOld.at(kChain)}}));
}

TEST_F(DeployTest, CancelledDeploymentStillRollsBackAndStopsTheRest) {
  SeedOld();
  FakeRemote second;
  factory.remotes["web2.example.com"] = &second;
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  // The check ends with the context's error, yet the old files have to come back. The rollback
  // cannot use that context, as a client like SSHClient refuses file operations on a cancelled
  // one.
  remote.runner = [&cancel](const core::Context& c, const std::vector<std::string>&, CommandResult* r) {
    cancel();  // the operator cancels while the check runs
    r->exit_code = -1;
    return c.Err();
  };
  const Report report =
      Deploy(ctx, {MakeTarget("1", "web1.example.com"), MakeTarget("2", "web2.example.com")});
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].message, "配置校验失败：context canceled");
  EXPECT_EQ(report.results[1].message, "连接服务器失败：context canceled");
  EXPECT_EQ(remote.files, kOld);
  EXPECT_TRUE(second.calls.empty());
}

TEST_F(DeployTest, ReportOverTargets) {
  EXPECT_EQ(Deploy(kCtx, {}), (Report{0, 0, 0, "success", {}}));

  // The unreachable server comes first, which shows that a failed target does not stop the next
  // one and that results follow the order of the targets, not of their identifiers.
  const Report mixed = Deploy(kCtx, {MakeTarget("9", "down.example.com"), MakeTarget("1", "web1.example.com")});
  EXPECT_EQ(mixed.status, "partial");
  EXPECT_EQ(mixed.success, 1);
  EXPECT_EQ(mixed.failed, 1);
  ASSERT_EQ(mixed.results.size(), 2u);
  EXPECT_EQ(mixed.results[0].server_id, "9");
  EXPECT_TRUE(mixed.results[0].message.starts_with("连接服务器失败：")) << mixed.results[0].message;
  EXPECT_EQ(mixed.results[1].status, "success");
}

TEST_F(DeployTest, RefusalsBeforeConnecting) {
  Server bad_port = MakeTarget("1", "web1.example.com");
  bad_port.port = 70000;
  Server custom = MakeTarget("2", "web1.example.com");
  custom.web_server = "custom";
  // With a check command given, the missing reload command is what remains to be refused.
  custom.validation_command = {"true"};
  const Report invalid = Deploy(kCtx, {bad_port, custom});
  EXPECT_EQ(invalid.results[0].message, "SSH 端口无效");
  EXPECT_EQ(invalid.results[1].message, "reload命令不能为空");

  const Report incomplete = Deploy(kCtx, {MakeTarget("1", "web1.example.com")}, Artifact{"C", "CHAIN", ""});
  EXPECT_EQ(incomplete, (Report{1, 0, 1, "failed", {{"1", "web-1", "failed", "证书部署文件不完整", ""}}}));
  EXPECT_TRUE(factory.connected.empty());

  const Report absent = Service(nullptr, &env).Deploy(kCtx, {MakeTarget("1", "a"), MakeTarget("2", "b")}, kNew);
  EXPECT_EQ(absent.status, "failed");
  for (const Result& r : absent.results) EXPECT_EQ(r.message, "部署服务未初始化");

  // The identifier is part of the temporary and backup names, so it has to exist before the first
  // file operation; without random bytes the server sees no call.
  env.FailRandom(true);
  EXPECT_EQ(Deploy().results[0].message, "生成备份标识失败：读取安全随机数失败");
  EXPECT_TRUE(remote.calls.empty());
}

TEST_F(DeployTest, KeyAtTheRootUsesDotAsItsDirectory) {
  Server target = MakeTarget("1", "web1.example.com");
  // The only slash is at position 0, so the part before it is empty and a dot is passed instead.
  // The first call after the chain's rename is the mkdir for the key.
  target.private_key_path = "/key.pem";
  ASSERT_EQ(Deploy(kCtx, {target}).status, "success");
  EXPECT_EQ(remote.CallsAfter("rename " + Tmp(kChain))[0], "mkdir .");
  EXPECT_EQ(remote.files.at("/key.pem"), (FakeFile{"NEW-KEY", 0600}));
}

TEST_F(DeployTest, DeploySavedReadsTheThreeFiles) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir.Join("cert.pem"), "NEW-CERT");
  testsupport::WriteAll(dir.Join("fullchain.pem"), "NEW-CHAIN");
  testsupport::WriteAll(dir.Join("key.pem"), "NEW-KEY");
  const SavedFiles saved{dir.Join("cert.pem"), dir.Join("fullchain.pem"), dir.Join("key.pem")};
  const Service service(&factory, &env);
  const auto report = service.DeploySaved(kCtx, {MakeTarget("1", "web1.example.com")}, saved);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->status, "success");
  EXPECT_EQ(remote.files.at(kKey), (FakeFile{"NEW-KEY", 0600}));

  // One path at a time is wrong while the other two are good, so the prefix proves which read
  // failed. The kFileNotExist kind survives the added text, and callers can test for it.
  const struct {
    SavedFiles files;
    const char* prefix;
  } missing[] = {
      {{dir.Join("none"), saved.full_chain_path, saved.private_key_path}, "读取证书文件失败："},
      {{saved.certificate_path, dir.Join("none"), saved.private_key_path}, "读取完整证书链失败："},
      {{saved.certificate_path, saved.full_chain_path, dir.Join("none")}, "读取私钥文件失败："},
  };
  for (const auto& m : missing) {
    const auto failed = service.DeploySaved(kCtx, {MakeTarget("1", "web1.example.com")}, m.files);
    EXPECT_TRUE(failed.status().message().starts_with(m.prefix)) << failed.status().message();
    EXPECT_TRUE(failed.status().Has(core::ErrorKind::kFileNotExist));
  }
  // The single connection belongs to the successful run above; unreadable files are noticed before
  // connecting.
  EXPECT_EQ(factory.connected.size(), 1u);
}

}  // namespace
}  // namespace kelpo::deployment
