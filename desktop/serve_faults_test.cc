// Faults under a running `kelpo serve`: its MariaDB database stopped and
// started again, its disk full during a save, a DNS API answering 500s, a CA
// rejecting nonces and reusing authorisations, mail servers that refuse or
// never answer.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/database/testing/mariadb_server.h"
#include "backend/internal/notification/smtp_server.h"
#include "backend/internal/testsupport/silent_listener.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

class ServeFaultsTest : public ServeAPITest {
 protected:
  // The saved full chain of an issue's answer ("" when nothing was saved).
  static std::string SavedChain(const Reply& issued) {
    if (!issued.body.is_object() || !issued.body.contains("certificate")) return "";
    const Json& saved = issued.body["certificate"].value("saved", Json());
    return saved.is_object() ? testsupport::ReadAll(saved.value("fullchain_path", "")) : "";
  }
  // Record writes the Cloudflare-wire API received so far.
  static size_t RecordWrites(const dnsprovider::testing::FakeAPI& api) {
    const auto calls = api.Calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("POST "); });
  }
};

// Every file under `dir` with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = testsupport::ReadAll(entry.path().string());
  }
  return files;
}

// A small tmpfs mounted on a fresh directory, unmounted on destruction.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) : mounted_(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0,
                                                                 ("size=" + size + ",mode=0700").c_str()) == 0) {
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  // Writes one file until the disk has no room left.
  void Fill() {
    std::ofstream out(dir_.Join("filler"), std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  void Free() { std::filesystem::remove(dir_.Join("filler")); }

 private:
  testsupport::TempDir dir_;
  bool mounted_;
  std::string error_;
};

TEST_F(ServeFaultsTest, DatabaseOutageAnswersClearErrorsThenRecoversWithoutARestart) {
  // Declared before the program, so the program stops before its database.
  auto mariadb = database::testing::MariaDBServer::Start();
  ASSERT_TRUE(mariadb.ok()) << mariadb.status().message();
  auto dsn = (*mariadb)->CreateDatabase("serve_faults");
  ASSERT_TRUE(dsn.ok()) << dsn.status().message();
  // Ready needs the management certificate's files; behind a proxy the
  // listener itself stays plain HTTP, so the test's client can talk to it.
  SeedBase(base_.path(), *dsn);
  const std::string config_path = base_.Join("Kelpo/config/kelpo.json");
  auto cfg = config::LoadWithEnv(config_path);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  const auto tls = certificate::testcerts::MakeChain({"kelpo.example.com"});
  cfg->server.https_mode = "proxy";
  cfg->server.tls_cert = base_.Join("tls.pem");
  cfg->server.tls_key = base_.Join("tls.key");
  testsupport::WriteAll(cfg->server.tls_cert, tls.leaf.cert_pem);
  testsupport::WriteAll(cfg->server.tls_key, tls.leaf.key_pem);
  ASSERT_TRUE(cfg->Save(config_path).ok());
  auto serve = StartOn(base_.path());
  ASSERT_TRUE(serve->ready());
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  const Json domain{{"name", "db.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}};
  ASSERT_EQ(root.Do("POST", "/api/v1/domains", domain).status, 201);

  const Reply ready_before = root.Do("GET", "/readyz");
  ASSERT_EQ(ready_before.status, 200) << ready_before.raw;
  (*mariadb)->Stop();
  Reply list = root.Do("GET", "/api/v1/domains");
  EXPECT_EQ(list.status, 500) << list.raw;
  EXPECT_FALSE(ErrorOf(list).empty()) << list.raw;  // a fixed Chinese message ...
  EXPECT_EQ(list.raw.find("MySQL"), std::string::npos) << list.raw;  // ... and no driver text
  EXPECT_EQ(list.raw.find("127.0.0.1"), std::string::npos) << list.raw;
  Json late = domain;
  late["name"] = "late.example.com";
  Reply created = root.Do("POST", "/api/v1/domains", late);
  EXPECT_GE(created.status, 500) << created.raw;
  Reply unready = root.Do("GET", "/readyz");
  EXPECT_EQ(unready.status, 503) << unready.raw;
  EXPECT_EQ(unready.body.value("reason", ""), "database_unavailable") << unready.raw;
  EXPECT_EQ(root.Do("GET", "/healthz").status, 200);  // the process itself is alive

  ASSERT_TRUE((*mariadb)->Restart().ok());
  // The pool drops the broken connections and opens new ones: no restart.
  Reply again;
  for (int i = 0; i < 150; ++i) {
    again = root.Do("GET", "/api/v1/domains");
    if (again.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(again.status, 200) << again.raw << Log();
  ASSERT_EQ(again.body["items"].size(), 1u) << again.raw;
  EXPECT_EQ(again.body["items"][0]["name"], "db.example.com");
  EXPECT_EQ(root.Do("POST", "/api/v1/domains", late).status, 201);
  Reply ready = root.Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.raw;
}

TEST_F(ServeFaultsTest, DNSAPIServerErrorsFailTheIssueClearlyThenItRecovers) {
  auto serve = StartSeeded();
  Client root(serve->port());
  const std::string id = CreateDomain(root, "flaky.example.com");
  peers_->cloudflare->SetFault(dnsprovider::testing::Fault::kServerError);
  const Reply failed = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  peers_->cloudflare->SetFault(dnsprovider::testing::Fault::kNone);
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_EQ(failed.body["task_status"], "failed") << failed.raw;
  EXPECT_EQ(SavedChain(failed), "") << failed.raw;
  EXPECT_EQ(failed.raw.find("internal error"), std::string::npos) << failed.raw;  // the API's own text stays in the log
  EXPECT_NE(Log().find("500"), std::string::npos) << Log();
  EXPECT_NE(root.Do("GET", "/api/v1/domains").body["items"][0]["status"], "issuing");

  // The API answers again: the next issue goes through without a restart.
  const Reply issued = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  EXPECT_NE(SavedChain(issued).find("BEGIN CERTIFICATE"), std::string::npos) << issued.raw << Log();
}

TEST_F(ServeFaultsTest, NonceRejectionsAndReusedAuthorisationsStillIssue) {
  // A CA of its own: half the nonces refused, every valid authorisation reused.
  Peers peers({"PEBBLE_WFE_NONCEREJECT=50", "PEBBLE_AUTHZREUSE=100"});
  ASSERT_TRUE(peers.pebble.ok()) << peers.pebble.failure();
  SeedBase(base_.path(), "");
  Serve serve(base_.path(), peers, log_.Join("serve.log"));
  ASSERT_TRUE(serve.ready()) << Log();
  Client root(serve.port());
  const std::string id = CreateDomain(root, "reuse.example.com");
  const Reply first = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string first_chain = SavedChain(first);
  ASSERT_NE(first_chain.find("BEGIN CERTIFICATE"), std::string::npos) << first.raw << Log();
  const size_t writes = RecordWrites(*peers.cloudflare);
  EXPECT_GE(writes, 1u);

  // The second order finds its authorisation valid: no challenge, no DNS record.
  const Reply second = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string second_chain = SavedChain(second);
  EXPECT_NE(second_chain.find("BEGIN CERTIFICATE"), std::string::npos) << second.raw << Log();
  EXPECT_NE(second_chain, first_chain);
  EXPECT_EQ(RecordWrites(*peers.cloudflare), writes);
}

TEST_F(ServeFaultsTest, AFullDiskDuringASaveKeepsThePreviousCertificate) {
  SmallDisk disk("24m");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs: " << disk.error();
  const std::string base = disk.path() + "/base";
  SeedBase(base, "");
  auto serve = StartOn(base);
  ASSERT_TRUE(serve->ready());
  Client root(serve->port());
  const std::string id = CreateDomain(root, "full.example.com");
  const Reply first = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string first_chain = SavedChain(first);
  ASSERT_NE(first_chain.find("BEGIN CERTIFICATE"), std::string::npos) << first.raw << Log();
  const std::string expires = root.Do("GET", "/api/v1/domains").body["items"][0].value("expires_at", "");
  auto cfg = config::LoadWithEnv(base + "/Kelpo/config/kelpo.json");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  const auto before = Snapshot(cfg->paths.certificate);

  disk.Fill();
  const Reply failed = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  EXPECT_GE(failed.status, 500) << failed.raw;
  EXPECT_FALSE(ErrorOf(failed).empty()) << failed.raw;  // a fixed Chinese message
  EXPECT_EQ(failed.raw.find("No space"), std::string::npos) << failed.raw;
  // Nothing half-written: the certificate files are the ones of the first issue.
  EXPECT_EQ(Snapshot(cfg->paths.certificate), before);
  disk.Free();
  const Json listed = root.Do("GET", "/api/v1/domains").body;
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0].value("expires_at", ""), expires);
  EXPECT_NE(listed["items"][0]["status"], "issuing");

  // With room again the next issue saves without a restart.
  const Reply again = root.Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string again_chain = SavedChain(again);
  EXPECT_NE(again_chain.find("BEGIN CERTIFICATE"), std::string::npos) << again.raw << Log();
  EXPECT_NE(again_chain, first_chain);
}

TEST_F(ServeFaultsTest, MailServersThatRefuseOrNeverAnswerOnlyCostALogLine) {
  notification::testing::SMTPServerOptions refusing;
  refusing.reject_prefix = "ops";  // every recipient below is refused with 550
  notification::testing::SMTPTestServer refuser(refusing);
  ASSERT_TRUE(refuser.ok());
  const testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const int closed = testsupport::FreePort();
  struct Case {
    const char* what;
    int port;
    bool slow;  // gives up only after two timeouts and a retry interval: 11 s
  };
  for (const Case& c : {Case{"recipients refused", refuser.port(), false}, Case{"no answer", silent.port(), true},
                        Case{"connection refused", closed, false}}) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir base;
    SeedBase(base.path(), "");
    const std::string config_path = base.Join("Kelpo/config/kelpo.json");
    auto cfg = config::LoadWithEnv(config_path);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    auto& n = cfg->notification;
    n.smtp_enabled = true;
    n.smtp_host = "127.0.0.1";
    n.smtp_port = c.port;
    n.smtp_mode = "plain";
    n.sender_email = "kelpo@example.com";
    n.recipients = std::vector<std::string>{"ops@example.com"};
    n.timeout_secs = 5;
    n.retry_count = 1;
    n.retry_intervals_secs = {1};
    ASSERT_TRUE(cfg->Save(config_path).ok());
    auto serve = StartOn(base.path());
    ASSERT_TRUE(serve->ready());
    Client root(serve->port());
    const std::string id = CreateDomain(root, "mail.example.com");
    const Reply issued = root.Do("POST", "/api/v1/domains/" + id + "/issue");
    // The same answer as without mail: saved, then the public check fails.
    EXPECT_EQ(issued.status, 502) << issued.raw;
    EXPECT_EQ(ErrorOf(issued), "证书申请或部署失败") << issued.raw;
    EXPECT_NE(SavedChain(issued).find("BEGIN CERTIFICATE"), std::string::npos) << issued.raw << Log();
    EXPECT_EQ(issued.raw.find("SMTP"), std::string::npos) << issued.raw;
    // The answer does not wait for the mail server's timeouts and retries.
    if (c.slow) {
      EXPECT_EQ(Log().find("发送邮件通知失败"), std::string::npos) << Log();
    }
    bool logged = false;
    for (int i = 0; i < 300 && !logged; ++i) {
      logged = Log().find("发送 SMTP 通知失败，已重试 1 次") != std::string::npos;
      if (!logged) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(logged) << Log();
    EXPECT_TRUE(refuser.Messages().empty());
    serve.reset();
    std::filesystem::remove(log_.Join("serve.log"));
  }
}

}  // namespace
}  // namespace kelpo::desktop::testing
