// The operator commands through the built program: help and version, the
// installation check, and a backup of a running service restored elsewhere.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/internal/certificate/testcerts.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

constexpr char kPassphrase[] = "cli backup pass";

// Runs the program with `args` (already quoted) on `base`; stdout and stderr together.
testsupport::CommandResult Kelpo(const std::string& args, const std::string& base = "",
                                 const std::string& extra_env = "") {
  // Variables from the tester's own shell are removed so they cannot change the result. extra_env
  // is added after the removals, so a passphrase given there still reaches the program.
  std::string cmd = "env -u KELPO_CONFIG_PATH -u KELPO_BACKUP_PASSPHRASE -u DISPLAY ";
  if (!base.empty()) cmd += "KELPO_DESKTOP_BASE_DIR=" + testsupport::Quote(base) + " ";
  cmd += extra_env + " " + testsupport::Quote(KELPO_BINARY) + " " + args;
  // With stdin at /dev/null a command that wants a typed passphrase cannot sit waiting for the
  // tester's terminal.
  return testsupport::RunShell(cmd + " 2>&1 </dev/null");
}

// Meant for the extra_env argument of Kelpo; the quoting keeps a passphrase with spaces, such as
// kPassphrase, in one shell word.
std::string WithPassphrase(const std::string& passphrase) {
  return "KELPO_BACKUP_PASSPHRASE=" + testsupport::Quote(passphrase);
}

// Runs `kelpo args...` on `base` with a terminal of its own, answering each
// prompt in turn once it appears; returns what the terminal showed.
std::string OnTerminal(const std::vector<std::string>& args, const std::string& base,
                       const std::vector<std::pair<std::string, std::string>>& answers, int* exit_code) {
  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal and its stdin, stdout and
  // stderr, so prompts and echo behave as they do for a person typing.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // The child drops any inherited passphrase so that the program has to ask for it, and exits with
  // 127 if the program cannot be started.
  if (pid == 0) {
    ::setenv("KELPO_DESKTOP_BASE_DIR", base.c_str(), 1);
    ::unsetenv("KELPO_BACKUP_PASSPHRASE");
    ::unsetenv("KELPO_CONFIG_PATH");
    // The pointers borrow from args, which stays alive until execv replaces the process; the list
    // must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(KELPO_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KELPO_BINARY, argv.data());
    ::_exit(127);
  }
  std::string shown;
  size_t next = 0;
  // Bounds the whole dialogue. The poll below wakes at least once a second, so a silent program
  // cannot hold the loop much past this point.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Prompts are searched for in the gathered output, not in a single read, so one that arrives
    // in two pieces is still found. Each answer is used once, in the order given.
    if (next < answers.size() && shown.find(answers[next].first) != std::string::npos) {
      const std::string& reply = answers[next++].second;
      if (::write(master, reply.data(), reply.size()) < 0) break;
      shown.clear();  // the next prompt is looked for in what follows
      continue;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // Closing the master hangs up the terminal, so a program still running at the deadline is sent
  // SIGHUP and the wait below can finish. Death by a signal is reported as -1.
  int status = 0;
  ::waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Holds the output since the last answered prompt, because every reply clears what came before
  // it.
  return shown;
}

// Gives the tests that need a running service their own suite name; the usage test below does
// without the fixture.
class CLITest : public ServeAPITest {};

TEST(CLIUsageTest, HelpVersionAndMistakes) {
  const auto help = Kelpo("--help");
  EXPECT_EQ(help.exit_code, 0);
  for (const char* usage : {"kelpo serve [--listen HOST:PORT]", "kelpo admin backup <文件>", "kelpo doctor"}) {
    EXPECT_NE(help.output.find(usage), std::string::npos) << help.output;
  }
  const auto serve_help = Kelpo("help serve");
  EXPECT_EQ(serve_help.exit_code, 0);
  EXPECT_NE(serve_help.output.find("--listen HOST:PORT  监听地址"), std::string::npos) << serve_help.output;

  const auto version = Kelpo("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.output.starts_with("kelpo 0.")) << version.output;
  EXPECT_NE(version.output.find("提交 "), std::string::npos) << version.output;

  // The four cases are an unknown command, an unknown flag, a flag serve does not have and a
  // missing file argument. Each must exit with 2 and print a single line: it ends with the hint,
  // and the only newline is the last one.
  for (const char* wrong : {"frobnicate", "--frob", "serve --port 1", "admin backup"}) {
    const auto r = Kelpo(wrong);
    EXPECT_EQ(r.exit_code, 2) << wrong;
    EXPECT_TRUE(r.output.ends_with("运行“kelpo --help”查看用法\n")) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

TEST_F(CLITest, DoctorBesideARunningServiceAndOnABrokenBase) {
  auto serve = StartSeeded();
  ASSERT_TRUE(serve->ready());
  // The running service holds the installation, so the port it listens on
  // is no fault; nothing else takes the lock or the port to find that out.
  const auto healthy = Kelpo("doctor", base_.path());
  EXPECT_EQ(healthy.exit_code, 0) << healthy.output;
  EXPECT_NE(healthy.output.find("由正在运行的 Kelpo 服务使用"), std::string::npos) << healthy.output;
  EXPECT_NE(healthy.output.find("[正常] 数据库：可连接，已迁移到版本 "), std::string::npos) << healthy.output;
  EXPECT_NE(healthy.output.find("[正常] DNS 凭据：cloudflare 的凭据已配置"), std::string::npos) << healthy.output;
  // The exit code already says that no check failed; this also makes sure that no line of the
  // report claims otherwise.
  EXPECT_EQ(healthy.output.find("[失败]"), std::string::npos) << healthy.output;

  const std::string key = config::DefaultPaths(base_.path()).config + "/master.key";
  // Loosening the mode of the master key is the only change between the two runs, so exit code 1
  // and the failure line below come from that check. The service keeps running meanwhile.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const auto broken = Kelpo("doctor", base_.path());
  EXPECT_EQ(broken.exit_code, 1) << broken.output;
  EXPECT_NE(broken.output.find("[失败] 主密钥权限：权限过宽（0644，应为 0600）"), std::string::npos) << broken.output;
}

// Follows one certificate and one DNS credential through the whole trip: import into a live
// service, back up, restore into an empty base, then read both from the restored installation.
TEST_F(CLITest, BackupOfARunningServiceRestoresIntoANewBase) {
  // The imported chain's root is trusted the way an operator's system store would.
  const auto chain = certificate::testcerts::MakeChain({"www.example.com"});
  // out holds the roots file and the archive, while fresh stays untouched because restore accepts
  // only an empty target.
  testsupport::TempDir out, fresh;
  const std::string roots = out.Join("roots.pem");
  // SSL_CERT_FILE names a single file, so the root needed for the ACME test server and the root of
  // the imported chain are joined in it.
  testsupport::WriteAll(roots, testsupport::ReadAll(peers_->pebble.TLSCertFile()) + chain.root.cert_pem);
  auto serve = StartSeeded("", {{"SSL_CERT_FILE", roots}});
  ASSERT_TRUE(serve->ready());
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  Reply created = root.Do("POST", "/api/v1/domains",
                          {{"name", "www.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["id"];
  Reply imported = root.Upload("/api/v1/domains/" + id + "/certificate/import",
                               {{"certificate", chain.leaf.cert_pem},
                                {"private_key", chain.leaf.key_pem},
                                {"issuer_bundle", chain.intermediate.cert_pem}});
  // Saved, though the HTTPS check fails: nothing serves the name.
  const std::string fingerprint = imported.body["certificate"]["saved"].value("fingerprint_sha256", "");
  ASSERT_FALSE(fingerprint.empty()) << imported.raw << Log();

  const std::string archive = out.Join("kelpo.bak");
  const auto backup = Kelpo("admin backup " + testsupport::Quote(archive), base_.path(), WithPassphrase(kPassphrase));
  ASSERT_EQ(backup.exit_code, 0) << backup.output;
  // The DNS token is a known secret of the seeded installation, so finding it in the archive would
  // mean that it was written in plain text.
  EXPECT_EQ(testsupport::ReadAll(archive).find(kDNSToken), std::string::npos);

  const std::string restore = "admin restore " + testsupport::Quote(archive);
  // The failed attempt must leave fresh empty. Besides being the promise to the user, this is what
  // lets the correct restore into the same directory succeed afterwards.
  const auto wrong = Kelpo(restore, fresh.path(), WithPassphrase("not it"));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.output.find("备份口令错误或备份文件已损坏"), std::string::npos) << wrong.output;
  EXPECT_TRUE(testsupport::ListTree(fresh.path()).empty());

  const auto restored = Kelpo(restore, fresh.path(), WithPassphrase(kPassphrase));
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  // The same command with the right passphrase is now refused, since the first restore filled the
  // target; existing data is not overwritten.
  const auto again = Kelpo(restore, fresh.path(), WithPassphrase(kPassphrase));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("恢复目标目录不为空"), std::string::npos) << again.output;

  // The original service is stopped before the restored one starts, so the replies below can only
  // come from the new base.
  serve->Kill();
  auto second = StartOn(fresh.path(), {{"SSL_CERT_FILE", roots}});
  ASSERT_TRUE(second->ready()) << Log();
  Client client(second->port());
  ASSERT_EQ(client.Login("keeper", kAdminPassword).status, 200) << Log();
  Reply cert = client.Do("GET", "/api/v1/certificates/" + id);
  ASSERT_EQ(cert.status, 200) << cert.raw;
  EXPECT_EQ(cert.body["saved"]["fingerprint_sha256"], fingerprint);
  // The stored directory has to point below the new base. A path carried over unchanged from the
  // backup would still name the old installation.
  EXPECT_NE(cert.body["saved"].value("directory", "").find(fresh.path()), std::string::npos) << cert.raw;
  // The DNS credential came along, readable with the restored master key.
  auto store = secretstore::Store::OpenExisting(config::DefaultPaths(fresh.path()).config);
  ASSERT_TRUE(store.ok()) << store.status().message();
  auto token = (*store)->Get(kCtx, kDNSCredentialRef);
  ASSERT_TRUE(token.ok()) << token.status().message();
  EXPECT_EQ(token->at("api_token"), kDNSToken);
}

TEST_F(CLITest, PassphraseTypedOnTheTerminalIsNotEchoed) {
  StartSeeded()->Kill();  // the first start creates the database
  testsupport::TempDir out, fresh;
  const std::string archive = out.Join("tty.bak");
  // An unusual string, so that finding it in the terminal output can only mean it was echoed.
  const std::string typed = "typed-secret-42";
  int exit_code = -1;
  // Every answer ends with a newline, which acts as the Enter key; without it the program would
  // keep waiting for the line to end.
  const std::string shown = OnTerminal({"admin", "backup", archive}, base_.path(),
                                       {{"请输入备份口令：", typed + "\n"}, {"请再次输入备份口令：", typed + "\n"}},
                                       &exit_code);
  EXPECT_EQ(exit_code, 0) << shown;
  EXPECT_EQ(shown.find(typed), std::string::npos) << shown;
  EXPECT_NE(shown.find("备份已写入"), std::string::npos) << shown;
  // Restoring with the bare string shows that the newline typed after it did not become part of
  // the passphrase.
  const auto restored = Kelpo("admin restore " + testsupport::Quote(archive), fresh.path(), WithPassphrase(typed));
  EXPECT_EQ(restored.exit_code, 0) << restored.output;

  testsupport::TempDir other;
  // Two different answers must end the command with 1 and leave no archive behind, not even an
  // empty file.
  const std::string mismatch = OnTerminal({"admin", "backup", out.Join("no.bak")}, base_.path(),
                                          {{"请输入备份口令：", "one\n"}, {"请再次输入备份口令：", "two\n"}}, &exit_code);
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(mismatch.find("两次输入的备份口令不一致"), std::string::npos) << mismatch;
  EXPECT_FALSE(testsupport::Exists(out.Join("no.bak")));
}

}  // namespace
}  // namespace kelpo::desktop::testing
