// One certificate operation per domain through the real program: an issue
// held at the DNS API while an import, a redeployment, a restore and a
// renewal run on the same domain are refused or skipped, on an SQLite file
// and with two `kelpo serve` processes sharing one MariaDB database; a
// process killed while holding a domain lets the next run proceed.
#include <filesystem>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/database/testing/mariadb_server.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

constexpr char kBusy[] = "域名正在执行其他证书操作，请稍后再试";

// Version directories of a domain's single-name certificates.
int VersionDirectories(const std::string& base, const std::string& name) {
  const std::string dir = config::Default(base).paths.certificate + "/" + name + "/single";
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    n += e.is_directory() && !e.path().filename().string().starts_with(".") ? 1 : 0;
  }
  return n;
}

class TwoProgramsTest : public ServeAPITest {
 protected:
  // The program on `base_`, and with `shared_mysql` a second one on `other_`
  // sharing its MariaDB database; on SQLite both are the same process.
  void StartBoth(bool shared_mysql) {
    std::string dsn;
    if (shared_mysql) {
      mariadb_ = database::testing::MariaDBServer::Start();
      ASSERT_TRUE(mariadb_.ok()) << mariadb_.status().message();
      auto created = (*mariadb_)->CreateDatabase("serve_concurrency");
      ASSERT_TRUE(created.ok()) << created.status().message();
      dsn = *created;
    }
    first_ = StartSeeded(dsn);
    if (!dsn.empty()) {
      SeedBase(other_.path(), dsn);
      second_ = std::make_unique<Serve>(other_.path(), *peers_, log_.Join("second.log"));
      ASSERT_TRUE(second_->ready()) << second_->failure();
    }
  }
  Serve* Second() { return second_ ? second_.get() : first_.get(); }

  core::Result<std::unique_ptr<database::testing::MariaDBServer>> mariadb_ = core::Status::Error("未启动");
  testsupport::TempDir other_;
  std::unique_ptr<Serve> first_, second_;
};

class ServeConcurrencyTest : public TwoProgramsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void StartBoth() { TwoProgramsTest::StartBoth(GetParam() == "mysql"); }
};

TEST_P(ServeConcurrencyTest, HeldIssueRefusesEveryOtherOperationOnTheDomain) {
  StartBoth();
  ASSERT_NE(first_, nullptr);
  Client a(first_->port()), b(Second()->port());
  ASSERT_EQ(a.Login("keeper", kAdminPassword).status, 200);
  ASSERT_EQ(b.Login("keeper", kAdminPassword).status, 200);
  // Created once both programs run, so neither's start-up renewal takes it.
  Reply created = a.Do("POST", "/api/v1/domains",
                       {{"name", "held.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["id"];
  // A first certificate; its HTTPS check fails (nothing serves the name).
  Reply first = a.Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string fingerprint = first.body["certificate"]["saved"].value("fingerprint_sha256", "");
  ASSERT_FALSE(fingerprint.empty()) << first.raw << Log();

  auto issue = StartHeldIssue(first_->port(), id);
  // What holds while the issue is held (an order that reused its
  // authorisation may have added a version before).
  const int versions = VersionDirectories(base_.path(), "held.example.com");
  const std::string held_over =
      a.Do("GET", "/api/v1/certificates/" + id).body["saved"].value("fingerprint_sha256", fingerprint);

  Reply second_issue = b.Do("POST", "/api/v1/domains/" + id + "/issue");
  EXPECT_EQ(second_issue.status, 409) << second_issue.raw;
  const auto chain = certificate::testcerts::MakeChain({"held.example.com"});
  Reply import = b.Upload("/api/v1/domains/" + id + "/certificate/import",
                          {{"certificate", chain.leaf.cert_pem}, {"private_key", chain.leaf.key_pem}});
  EXPECT_EQ(import.status, 409) << import.raw;
  EXPECT_EQ(ErrorOf(import), kBusy);
  Reply deploy = b.Do("POST", "/api/v1/domains/" + id + "/deploy");
  EXPECT_EQ(deploy.status, 409) << deploy.raw;
  EXPECT_EQ(ErrorOf(deploy), kBusy);
  Reply restore = b.Do("POST", "/api/v1/domains/" + id + "/certificate/versions/20260101-V1.0/restore");
  EXPECT_EQ(restore.status, 409) << restore.raw;
  EXPECT_EQ(ErrorOf(restore), kBusy);
  Reply renewal = b.Do("POST", "/api/v1/renewal/run");
  ASSERT_EQ(renewal.status, 200) << renewal.raw;
  EXPECT_EQ(renewal.body["report"].value("skipped", 0), 1) << renewal.raw;
  EXPECT_EQ(renewal.body["report"].value("failed", -1), 0) << renewal.raw;

  // The held DNS call answers 503 and that issue fails; the certificate of
  // the first one stays the only one, untouched by the refused import.
  ReleaseHeldDNS();
  ASSERT_EQ(issue.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(issue.get().status, 502);
  EXPECT_EQ(VersionDirectories(base_.path(), "held.example.com"), versions);
  Reply current = a.Do("GET", "/api/v1/certificates/" + id);
  ASSERT_EQ(current.status, 200) << current.raw;
  EXPECT_EQ(current.body["saved"]["fingerprint_sha256"], held_over);

  // Free again: the next operation proceeds.
  Reply again = b.Do("POST", "/api/v1/domains/" + id + "/deploy");
  EXPECT_NE(again.status, 409) << again.raw;
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServeConcurrencyTest, ::testing::Values("sqlite", "mysql"));

// A program that starts again on a shared database fails the tasks its own
// earlier run left behind, not the one the other program is running.
TEST_F(TwoProgramsTest, ARestartLeavesTheOtherProgramsRunningTaskAlone) {
  StartBoth(true);
  ASSERT_NE(second_, nullptr);
  Client a(first_->port());
  const std::string id = CreateDomain(a, "shared.example.com");
  auto issue = StartHeldIssue(first_->port(), id);
  const Json running = a.Do("GET", "/api/v1/tasks?domain_id=" + id).body;
  ASSERT_EQ(running["items"].size(), 1u) << running.dump();
  const std::string task_id = running["items"][0]["id"];
  ASSERT_EQ(running["items"][0]["status"], "running");

  second_.reset();  // killed, and started again on its own base directory
  second_ = std::make_unique<Serve>(other_.path(), *peers_, log_.Join("second.log"));
  ASSERT_TRUE(second_->ready()) << second_->failure();
  Client b(second_->port());
  ASSERT_EQ(b.Login("keeper", kAdminPassword).status, 200);
  EXPECT_EQ(b.Do("GET", "/api/v1/tasks/" + task_id).body["status"], "running");
  EXPECT_EQ(b.Do("GET", "/api/v1/domains").body["items"][0]["status"], "issuing");

  ReleaseHeldDNS();
  ASSERT_EQ(issue.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(issue.get().status, 502);  // the held DNS call answered 503: that issue failed on its own
  EXPECT_EQ(b.Do("GET", "/api/v1/tasks/" + task_id).body["status"], "failed");
}

TEST_F(ServeAPITest, KilledHolderDoesNotBlockTheDomainAfterRestart) {
  auto serve = StartSeeded();
  auto root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  Reply created = root->Do("POST", "/api/v1/domains",
                           {{"name", "killed.example.com"},
                            {"certificate_type", "single"},
                            {"dns_provider", "cloudflare"},
                            {"auto_renew", false}});  // the restart's renewal run leaves it alone
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["id"];

  auto issue = StartHeldIssue(serve->port(), id);
  serve->Kill();
  ReleaseHeldDNS();
  EXPECT_EQ(issue.get().status, 0);

  serve = StartOn(base_.path());
  root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  Reply next = root->Do("POST", "/api/v1/domains/" + id + "/issue");
  EXPECT_NE(next.status, 409) << next.raw;
  EXPECT_FALSE(next.body["certificate"]["saved"].value("fullchain_path", "").empty()) << next.raw << Log();
}

// A settings save refused after its DNS test was accepted takes the tested
// secret and its session along: the retry with the same token is refused and
// kelpo.json still names a secret the store holds.
TEST_F(ServeAPITest, RefusedSettingsSaveCannotBeRetriedWithTheSameToken) {
  auto serve = StartSeeded();
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  Reply tested = root.Do("POST", "/api/v1/dns/test",
                         {{"provider", "cloudflare"}, {"test_domain", "www.example.com"},
                          {"credentials", {{"api_token", kDNSToken}}}});
  ASSERT_EQ(tested.status, 200) << tested.raw << Log();
  const Json dns{{"provider", "cloudflare"},
                 {"credential_ref", tested.body["credential_ref"]},
                 {"verification_token", tested.body["verification_token"]},
                 {"test_domain", "www.example.com"}};
  Reply refused = root.Do("PUT", "/api/v1/settings", {{"dns", dns}, {"server", {{"https_mode", "sometimes"}}}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(ErrorOf(refused), "设置内容校验失败");
  Reply retried = root.Do("PUT", "/api/v1/settings", {{"dns", dns}});
  EXPECT_EQ(retried.status, 400) << retried.raw;
  EXPECT_EQ(ErrorOf(retried), "保存 DNS 设置失败");
  EXPECT_NE(Log().find("DNS 验证令牌无效或已经过期，请重新测试"), std::string::npos);

  const config::Config paths = config::Default(base_.path());
  const Json saved = Json::parse(testsupport::ReadAll(paths.paths.config + "/kelpo.json"));
  EXPECT_EQ(saved["dns"]["credential_ref"], kDNSCredentialRef);
  auto store = secretstore::Store::Open(paths.paths.config);
  ASSERT_TRUE(store.ok()) << store.status().message();
  auto has = (*store)->Has(kCtx, kDNSCredentialRef);
  EXPECT_TRUE(has.ok() && *has) << "kelpo.json names a secret the store lacks";
}

}  // namespace
}  // namespace kelpo::desktop::testing
