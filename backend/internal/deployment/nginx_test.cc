// Deployment against a real OpenSSH server and a real nginx on loopback:
// the server record's validation and reload commands are nginx's own, so the
// configuration check and the reload are real; and the faults an operator
// meets (a rejected configuration, a failed reload, a wrong host key, a
// connection that drops mid-deploy, hostile path text, one unreachable server
// among several).
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/internal/core/digest.h"
#include "backend/internal/deployment/service.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/certificate_set.h"
#include "backend/internal/deployment/testing/nginx_server.h"
#include "backend/internal/deployment/testing/ssh_peer.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment {
namespace {

using testsupport::ListTree;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::RunShell;
using testsupport::TempDir;

const core::Context kCtx = core::Context::Background();

using testing::MakeCertificateSet;

std::string Hash(const std::string& path) { return core::Hex(core::Sha256(ReadAll(path))); }

// The regular files below `dir` with their hashes: the whole remote state.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : ListTree(dir)) {
    if (!rel.ends_with('/')) out[rel] = Hash(dir + "/" + rel);
  }
  return out;
}

class NginxDeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::SSHPeer::Start({{"secret://ssh/deploy", "-t ed25519 -N ''"}});
    ASSERT_TRUE(started.ok()) << started.status().message();
    peer_ = started->release();
    sshd_ = &peer_->sshd();
  }
  static void TearDownTestSuite() { delete peer_; }

  Server MakeServer(const std::string& dir, const std::string& name = "web-1") const {
    Server s = peer_->Target("secret://ssh/deploy");
    s.id = "5f0c1d8e-0000-4000-8000-00000000000" + std::to_string(name.size() % 10);
    s.name = name;
    s.certificate_path = dir + "/ssl/cert.pem";
    s.certificate_chain_path = dir + "/ssl/fullchain.pem";
    s.private_key_path = dir + "/ssl/key.pem";
    s.web_server = "nginx";
    return s;
  }
  Result DeployOne(const Server& server, const Artifact& artifact) { return peer_->DeployOne(server, artifact); }

  static inline testing::SSHPeer* peer_ = nullptr;
  static inline testing::SSHDServer* sshd_ = nullptr;
  SSHFactory& factory_ = peer_->factory();
};

TEST_F(NginxDeployTest, RealCheckAndReloadInstallRejectAndRestore) {
  TempDir remote, sets;
  const Artifact first = MakeCertificateSet(sets.Join(""));
  RunShell("mkdir -p " + Quote(sets.Join("b")) + " " + Quote(sets.Join("c")));
  const Artifact second = MakeCertificateSet(sets.Join("b"));
  const Artifact third = MakeCertificateSet(sets.Join("c"));
  Server server = MakeServer(remote.path());
  testing::NginxServer nginx(remote.Join("nginx"), remote.Join("ssl"));  // the paths MakeServer installs to
  server.validation_command = nginx.Command({"-t", "-q"});
  server.reload_command = nginx.Command({"-s", "reload"});

  // A first deploy whose reload fails (nginx is not running yet): nothing is left behind.
  const Result failed_reload = DeployOne(server, first);
  EXPECT_EQ(failed_reload.status, "failed");
  EXPECT_TRUE(failed_reload.message.starts_with("reload 失败：")) << failed_reload.message;
  EXPECT_EQ(failed_reload.message.find("自动回滚失败"), std::string::npos) << failed_reload.message;
  EXPECT_TRUE(Snapshot(remote.Join("ssl")).empty());

  // Installed with the real check, then served by nginx.
  server.reload_command = {"true"};
  ASSERT_EQ(DeployOne(server, first).status, "success");
  ASSERT_TRUE(nginx.Start());
  EXPECT_TRUE(nginx.Serves(first.certificate));

  // A re-deploy reloads the running nginx, which then presents the new certificate.
  server.reload_command = nginx.Command({"-s", "reload"});
  const Result replaced = DeployOne(server, second);
  ASSERT_EQ(replaced.status, "success") << replaced.message;
  EXPECT_TRUE(nginx.Serves(second.certificate));

  // A key that does not match its certificate fails nginx's own check: the
  // previous files are back byte for byte and nginx keeps serving them.
  const auto before = Snapshot(remote.Join("ssl"));
  const Artifact mismatched{third.certificate, third.full_chain, first.private_key};
  const Result rejected = DeployOne(server, mismatched);
  EXPECT_EQ(rejected.status, "failed");
  EXPECT_TRUE(rejected.message.starts_with("配置校验失败：")) << rejected.message;
  const auto after = Snapshot(remote.Join("ssl"));
  for (const auto& [rel, hash] : before) {
    ASSERT_TRUE(after.contains(rel)) << rel;
    EXPECT_EQ(after.at(rel), hash) << rel;
  }
  EXPECT_EQ(after.size(), before.size());  // no temporaries or extra backups left
  EXPECT_TRUE(nginx.Serves(second.certificate));
}

TEST_F(NginxDeployTest, AWrongHostKeyChangesNothing) {
  TempDir remote, sets;
  const Artifact first = MakeCertificateSet(sets.path());
  Server server = MakeServer(remote.path());
  server.validation_command = {"true"};
  server.reload_command = {"true"};
  ASSERT_EQ(DeployOne(server, first).status, "success");
  const auto before = Snapshot(remote.path());
  server.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const Result refused = DeployOne(server, Artifact{"x", "y", "z"});
  EXPECT_EQ(refused.status, "failed");
  EXPECT_TRUE(refused.message.starts_with("连接服务器失败：")) << refused.message;
  EXPECT_EQ(Snapshot(remote.path()), before);
}

TEST_F(NginxDeployTest, ADroppedConnectionFailsClearlyAndTheNextDeploySucceeds) {
  TempDir remote, sets;
  const Artifact first = MakeCertificateSet(sets.path());
  Server server = MakeServer(remote.path());
  server.reload_command = {"true"};
  // The check runs long enough for the session to be killed under it.
  server.validation_command = {"sh", "-c", "touch " + remote.Join("checking") + "; sleep 20"};
  std::thread killer([&] {
    for (int i = 0; i < 200 && !testsupport::Exists(remote.Join("checking")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sshd_->KillSessions();
  });
  const Result dropped = DeployOne(server, first);
  killer.join();
  EXPECT_EQ(dropped.status, "failed");
  EXPECT_TRUE(dropped.message.starts_with("配置校验失败：")) << dropped.message;
  // The rollback could not reach the server and says so.
  EXPECT_NE(dropped.message.find("；自动回滚失败："), std::string::npos) << dropped.message;

  server.validation_command = {"true"};
  const Result next = DeployOne(server, first);
  EXPECT_EQ(next.status, "success") << next.message;
  EXPECT_EQ(ReadAll(server.certificate_path), first.certificate);
}

TEST_F(NginxDeployTest, HostilePathTextIsOneLiteralArgument) {
  TempDir remote, sets;
  const Artifact first = MakeCertificateSet(sets.path());
  const std::string odd = remote.Join("we ird'$(touch pwned);x");
  Server server = MakeServer(odd);
  server.validation_command = {"test", "-s", server.certificate_path};
  server.reload_command = {"sh", "-c", "printf %s \"$1\" > " + Quote(remote.Join("arg")), "sh",
                           "it's $(touch pwned); `touch pwned` a b"};
  const Result done = DeployOne(server, first);
  ASSERT_EQ(done.status, "success") << done.message;
  EXPECT_EQ(ReadAll(server.certificate_path), first.certificate);
  EXPECT_EQ(ReadAll(remote.Join("arg")), "it's $(touch pwned); `touch pwned` a b");
  EXPECT_FALSE(testsupport::Exists(remote.Join("pwned")));
  const passwd* account = ::getpwuid(::getuid());  // the remote commands start in this home
  ASSERT_NE(account, nullptr);
  EXPECT_FALSE(testsupport::Exists(std::string(account->pw_dir) + "/pwned"));
}

TEST_F(NginxDeployTest, OneUnreachableServerAmongTwoGivesAPartialReportInOrder) {
  TempDir remote, sets;
  const Artifact first = MakeCertificateSet(sets.path());
  Server down = MakeServer(remote.Join("down"), "down-1");
  down.port = testsupport::FreePort();  // nothing listens there
  Server up = MakeServer(remote.Join("up"), "up-22");
  up.validation_command = {"true"};
  up.reload_command = {"true"};
  const Report report = Service(&factory_).Deploy(kCtx, {down, up}, first);
  EXPECT_EQ(report.status, "partial");
  EXPECT_EQ(report.total, 2);
  EXPECT_EQ(report.success, 1);
  EXPECT_EQ(report.failed, 1);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].server, "down-1");
  EXPECT_EQ(report.results[0].status, "failed");
  EXPECT_TRUE(report.results[0].message.starts_with("连接服务器失败：")) << report.results[0].message;
  EXPECT_EQ(report.results[1].server, "up-22");
  EXPECT_EQ(report.results[1].status, "success");
  EXPECT_EQ(ReadAll(up.certificate_path), first.certificate);
}

}  // namespace
}  // namespace kelpo::deployment
