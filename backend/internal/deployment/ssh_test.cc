// The SSH client and the deployment service against a real OpenSSH server on
// loopback.
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "backend/internal/deployment/service.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/certificate_set.h"
#include "backend/internal/deployment/testing/ssh_peer.h"
#include "backend/internal/testsupport/silent_listener.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment {
namespace {

using testsupport::ListTree;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::RunShell;
using testsupport::SilentListener;
using testsupport::TempDir;

const core::Context kCtx = core::Context::Background();

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using testing::MakeCertificateSet;

class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::SSHPeer::Start(
        {{.reference = "secret://ssh/plain", .keygen_args = "-t ed25519 -N ''"},
         {.reference = "secret://ssh/encrypted", .keygen_args = "-t rsa -b 2048 -N 'pass phrase'",
          .passphrase = "pass phrase"},
         {.reference = "secret://ssh/stranger", .keygen_args = "-t ecdsa -b 256 -N ''", .authorized = false}});
    ASSERT_TRUE(started.ok()) << started.status().message();
    peer_ = started->release();
    sshd_ = &peer_->sshd();
    secrets_ = &peer_->secrets();
  }
  static void TearDownTestSuite() { delete peer_; }

  Server MakeServer(const std::string& dir, const std::string& key = "secret://ssh/plain") const {
    Server s = peer_->Target(key);
    s.id = "5f0c1d8e-0000-4000-8000-000000000001";
    s.name = "web-1";
    testing::InstallPlainFiles(s, dir + "/ssl/a.example.com");
    return s;
  }
  std::unique_ptr<Client> Connect(const Server& server) {
    auto client = factory_.Connect(kCtx, server);
    EXPECT_TRUE(client.ok()) << client.status().message() << "\nsshd log:\n" << ReadAll(sshd_->log_path());
    return client.ok() ? std::move(*client) : nullptr;
  }
  Result DeployOne(const Server& server, const Artifact& artifact) { return peer_->DeployOne(server, artifact); }

  static inline testing::SSHPeer* peer_ = nullptr;
  static inline testing::SSHDServer* sshd_ = nullptr;
  static inline testing::MapSecrets* secrets_ = nullptr;
  SSHFactory& factory_ = peer_->factory();
};

TEST_F(SSHTest, DeploysBacksUpAndRollsBackRealFiles) {
  TempDir remote, first_dir, second_dir;
  const Artifact first = MakeCertificateSet(first_dir.path());
  const Artifact second = MakeCertificateSet(second_dir.path());
  Server server = MakeServer(remote.path());
  const std::string cert = server.certificate_path, chain = server.certificate_chain_path, key = server.private_key_path;

  const Result installed = DeployOne(server, first);
  ASSERT_EQ(installed.status, "success") << installed.message;
  EXPECT_EQ(installed.message, kDeploySucceeded);
  EXPECT_EQ(installed.backup_id.size(), 38u);
  EXPECT_EQ(ReadAll(cert), first.certificate);
  EXPECT_EQ(ReadAll(chain), first.full_chain);
  EXPECT_EQ(ReadAll(key), first.private_key);
  EXPECT_EQ(ModeOf(cert), 0644u);
  EXPECT_EQ(ModeOf(chain), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ListTree(remote.path()), (std::vector<std::string>{"ssl/", "ssl/a.example.com/", "ssl/a.example.com/cert.pem",
                                                              "ssl/a.example.com/fullchain.pem",
                                                              "ssl/a.example.com/key.pem"}));

  const Result replaced = DeployOne(server, second);
  ASSERT_EQ(replaced.status, "success") << replaced.message;
  const std::string id = replaced.backup_id;
  EXPECT_EQ(ReadAll(cert), second.certificate);
  EXPECT_EQ(ReadAll(key), second.private_key);
  EXPECT_EQ(ReadAll(BackupName(cert, id)), first.certificate);
  EXPECT_EQ(ReadAll(BackupName(chain, id)), first.full_chain);
  EXPECT_EQ(ReadAll(BackupName(key, id)), first.private_key);
  EXPECT_EQ(ModeOf(BackupName(key, id)), 0600u);
  const std::vector<std::string> before = ListTree(remote.path());
  EXPECT_EQ(before.size(), 8u);

  server.validation_command = {"false"};
  const Result refused = DeployOne(server, first);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message, "配置校验失败：退出码 1");
  EXPECT_EQ(ReadAll(cert), second.certificate);
  EXPECT_EQ(ReadAll(chain), second.full_chain);
  EXPECT_EQ(ReadAll(key), second.private_key);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ListTree(remote.path()), before);  // no backup or temporary file left from the refused run
}

TEST_F(SSHTest, HostKeyAndLoginAreChecked) {
  TempDir remote;
  Server pinned = MakeServer(remote.path());
  pinned.host_key_fingerprint = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  const Result mismatch = DeployOne(pinned, Artifact{"C", "CHAIN", "K"});
  EXPECT_EQ(mismatch.message, "连接服务器失败：SSH 握手失败：SSH 主机指纹不匹配：服务器 web-1 返回 " +
                                  sshd_->host_key_fingerprint());

  const Result stranger = DeployOne(MakeServer(remote.path(), "secret://ssh/stranger"), Artifact{"C", "CHAIN", "K"});
  EXPECT_EQ(stranger.message,
            "连接服务器失败：SSH 握手失败：服务器拒绝了 SSH 公钥认证（用户 " + sshd_->user() + "）");
  EXPECT_TRUE(ListTree(remote.path()).empty());

  // An encrypted RSA key with its passphrase logs in.
  const auto client = Connect(MakeServer(remote.path(), "secret://ssh/encrypted"));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(*client->Exists(kCtx, remote.path()));
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(SSHTest, UnreachableOrCancelledConnectionsFail) {
  TempDir remote;
  Server closed = MakeServer(remote.path());
  closed.port = testsupport::FreePort();
  EXPECT_EQ(factory_.Connect(kCtx, closed).status().message(),
            "连接 SSH 服务器失败：dial tcp 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused");

  auto [cancelled, cancel] = core::Context::WithCancel(kCtx);
  cancel();
  const auto refused = factory_.Connect(cancelled, MakeServer(remote.path()));
  EXPECT_TRUE(refused.status().Has(core::ErrorKind::kCanceled)) << refused.status().message();
}

TEST_F(SSHTest, RunPassesEveryArgumentLiterally) {
  TempDir remote;
  const auto client = Connect(MakeServer(remote.path()));
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> args = {"a b", "it's", "$(echo injected)", "`id`", "\"double\"", "; echo x", "*", "\\n"};
  std::vector<std::string> argv = {"printf", "%s\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result;
  ASSERT_TRUE(client->Run(kCtx, argv, &result).ok());
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(result.output, want);
  EXPECT_EQ(result.exit_code, 0);

  // A non-zero status is a result, not an error; both output streams are kept.
  ASSERT_TRUE(client->Run(kCtx, {"sh", "-c", "echo out; echo err >&2; exit 3"}, &result).ok());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.output.find("out\n"), std::string::npos);
  EXPECT_NE(result.output.find("err\n"), std::string::npos);

  EXPECT_EQ(client->Run(kCtx, {"true", " "}, &result).message(), "远程命令参数无效");
  EXPECT_EQ(result.exit_code, -1);
}

TEST_F(SSHTest, CancellingEndsAHangingCommandAndKeepsTheConnection) {
  TempDir remote;
  const auto client = Connect(MakeServer(remote.path()));
  ASSERT_NE(client, nullptr);
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  std::thread canceller([&ctx = ctx, &cancel = cancel, &remote] {
    // Cancel once the command is known to be running.
    const std::string marker = remote.Join("started");
    while (!testsupport::Exists(marker) && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  CommandResult result;
  const core::Status s =
      client->Run(ctx, {"sh", "-c", "touch \"$0\"; exec sleep 600", remote.Join("started")}, &result);
  canceller.join();
  EXPECT_TRUE(s.Has(core::ErrorKind::kCanceled)) << s.message();
  EXPECT_EQ(result.exit_code, -1);

  ASSERT_TRUE(client->Run(kCtx, {"true"}, &result).ok());
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(SSHTest, ClientFileOperations) {
  TempDir remote;
  const auto client = Connect(MakeServer(remote.path()));
  ASSERT_NE(client, nullptr);
  const std::string dir = remote.Join("a/b/c"), file = dir + "/f.pem";
  ASSERT_TRUE(client->MkdirAll(kCtx, dir).ok());
  ASSERT_TRUE(client->MkdirAll(kCtx, dir).ok());  // existing directories are fine
  EXPECT_FALSE(*client->Exists(kCtx, file));
  ASSERT_TRUE(client->Upload(kCtx, file, std::string(100000, 'x'), 0640).ok());  // several SFTP writes
  ASSERT_TRUE(client->Upload(kCtx, file, "short", 0600).ok());                   // truncates and re-modes
  EXPECT_EQ(ReadAll(file), "short");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_TRUE(*client->Exists(kCtx, file));

  ASSERT_TRUE(client->Upload(kCtx, file + ".2", "other", 0644).ok());
  EXPECT_FALSE(client->Rename(kCtx, file + ".2", file).ok());  // never onto an existing file
  ASSERT_TRUE(client->Remove(kCtx, file).ok());
  ASSERT_TRUE(client->Remove(kCtx, file).ok());  // already gone counts as removed
  ASSERT_TRUE(client->Rename(kCtx, file + ".2", file).ok());
  EXPECT_EQ(ReadAll(file), "other");

  const core::Status not_a_dir = client->MkdirAll(kCtx, file + "/sub");
  EXPECT_FALSE(not_a_dir.ok());

  auto [done, cancel] = core::Context::WithCancel(kCtx);
  cancel();
  CommandResult result;
  for (const core::Status& s : {client->MkdirAll(done, dir), client->Exists(done, file).status(),
                                client->Upload(done, file, "x", 0600), client->Rename(done, file, file + ".3"),
                                client->Remove(done, file), client->Run(done, {"true"}, &result)}) {
    EXPECT_TRUE(s.Has(core::ErrorKind::kCanceled)) << s.message();
  }
  EXPECT_EQ(ReadAll(file), "other");
  ASSERT_TRUE(client->Close().ok());
  EXPECT_FALSE(client->Exists(kCtx, file).ok());
}

TEST_F(SSHTest, AServerThatStopsAnsweringTimesOut) {
  TempDir remote;
  SSHFactory quick(secrets_, std::chrono::seconds(1));
  auto client = quick.Connect(kCtx, MakeServer(remote.path()));
  ASSERT_TRUE(client.ok()) << client.status().message();
  sshd_->PauseSessions(true);
  const auto stalled = (*client)->Exists(kCtx, remote.path());
  sshd_->PauseSessions(false);
  EXPECT_TRUE(stalled.status().Has(core::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(stalled.status().message(), "查看 " + remote.path() + "：等待服务器响应超过 1s，连接已中断");
  EXPECT_FALSE((*client)->Upload(kCtx, remote.Join("f"), "x", 0600).ok());  // fails at once: the connection is gone
  EXPECT_TRUE(ListTree(remote.path()).empty());
}

TEST_F(SSHTest, AHandshakeWithoutAnswerEndsAtTheTimeoutOrOnCancel) {
  TempDir remote;
  Server silent = MakeServer(remote.path());
  {
    const SilentListener listener;
    ASSERT_TRUE(listener.ok());
    silent.port = listener.port();
    SSHFactory quick(secrets_, std::chrono::seconds(1));
    EXPECT_EQ(quick.Connect(kCtx, silent).status().message(), "SSH 握手失败：等待服务器响应超时");
  }

  // The cancel comes once the client's version line has arrived, so it lands
  // in the handshake however slow the machine is; the 15 s limit is far off.
  const SilentListener listener;
  ASSERT_TRUE(listener.ok());
  silent.port = listener.port();
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  core::UniqueFd accepted;  // held open until the client is done, so it never sees the peer close
  std::thread canceller([&cancel = cancel, &accepted, &listener] {
    accepted = core::UniqueFd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    char first = 0;
    if (accepted.get() >= 0) ::recv(accepted.get(), &first, 1, 0);
    cancel();
  });
  const auto cancelled = factory_.Connect(ctx, silent);
  ::shutdown(listener.fd(), SHUT_RDWR);  // frees the canceller had no connection come
  canceller.join();
  EXPECT_EQ(cancelled.status().message(), "SSH 握手失败：context canceled");
}

// Opens of files named ssh_config* / ssh_known_hosts* in /etc/ssh, and
// anything happening in the watched home directories.
class FileWatch {
 public:
  FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FileWatch() { ::close(fd_); }
  void Watch(const std::string& path, uint32_t mask) {
    if (::inotify_add_watch(fd_, path.c_str(), mask) >= 0) watched_.push_back(path);
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string name = e->len > 0 ? e->name : "";
        const std::string dir = watched_[static_cast<size_t>(e->wd - 1)];
        if (dir != "/etc/ssh" || name.starts_with("ssh_config") || name.starts_with("ssh_known_hosts")) {
          out.push_back(dir + "/" + name);
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::vector<std::string> watched_;
};

TEST_F(SSHTest, LeavesTheUsersSSHFilesAlone) {
  TempDir home, remote, certs;
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string account_home = pw != nullptr ? pw->pw_dir : "/nonexistent";
  const bool had_ssh_dir = testsupport::Exists(account_home + "/.ssh");

  FileWatch watch;
  watch.Watch(home.path(), IN_ALL_EVENTS);
  watch.Watch(account_home + "/.ssh", IN_OPEN | IN_CREATE | IN_MODIFY);
  watch.Watch(account_home, IN_CREATE);
  watch.Watch("/etc/ssh", IN_OPEN);

  const Result result = DeployOne(MakeServer(remote.path()), MakeCertificateSet(certs.path()));
  EXPECT_EQ(result.status, "success") << result.message;
  const std::vector<std::string> events = watch.Events();
  ::setenv("HOME", saved_home.c_str(), 1);

  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  EXPECT_TRUE(ListTree(home.path()).empty());
  EXPECT_EQ(testsupport::Exists(account_home + "/.ssh"), had_ssh_dir);
}

}  // namespace
}  // namespace kelpo::deployment
