// The JSON API through the real program: `kelpo serve` on loopback with a
// seeded base directory, real HTTP and cookies, a real database (an SQLite
// file, or MariaDB for the domain and task cases), issuance against Pebble
// with dns-01 answered by the Cloudflare-wire test API mirrored into
// challtestsrv.
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/database/testing/mariadb_server.h"
#include "backend/internal/deployment/testing/nginx_server.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

// Runs on an empty directory of its own instead of the seeded one. Status stays readable, while
// both sign-in and a protected route answer 409, not 401, so a client can tell "not set up" from
// "not signed in".
TEST_F(ServeAPITest, FreshInstallationRefusesSignInUntilSetup) {
  testsupport::TempDir fresh;
  auto serve = StartOn(fresh.path());
  Client client(serve->port());
  Reply status = client.Do("GET", "/api/v1/status");
  EXPECT_EQ(status.status, 200);
  Reply login = client.Login("keeper", kAdminPassword);
  EXPECT_EQ(login.status, 409);
  EXPECT_EQ(ErrorOf(login), "请先完成初始化配置");
  Reply domains = client.Do("GET", "/api/v1/domains");
  EXPECT_EQ(domains.status, 409);
  // The default turns an absent request_id into a failed expectation.
  EXPECT_FALSE(domains.body.value("request_id", "").empty());
}

// The order matters: the throttling part makes even the right password of this account fail, so it
// comes after every sign-in the test needs.
TEST_F(ServeAPITest, GuardsRolesOriginAndThrottling) {
  auto serve = StartSeeded();
  Client root(serve->port());
  Client anonymous(serve->port());
  EXPECT_EQ(anonymous.Do("GET", "/api/v1/domains").status, 401);

  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  // The log check at the end cuts the token out after this '='. Were it missing, npos + 1 would
  // wrap to 0 and the whole cookie would be searched for instead.
  EXPECT_NE(root.cookie().find('='), std::string::npos);
  EXPECT_EQ(root.Do("GET", "/api/v1/domains").status, 200);
  // A valid session is not enough: the same GET passes without an Origin and with the program's
  // own, and is refused only with a foreign one.
  Reply cross = root.Do("GET", "/api/v1/domains", nullptr, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(ErrorOf(cross), "请求来源校验失败");
  EXPECT_EQ(root.Do("GET", "/api/v1/domains", nullptr, {{"Origin", serve->origin()}}).status, 200);

  // One account for each lower role. Creation is asserted, not just expected, because the sign-ins
  // below depend on both accounts.
  for (const char* role : {"user", "admin"}) {
    Reply created = root.Do("POST", "/api/v1/users",
                            {{"username", std::string("u-") + role}, {"password", "Role-pass1"}, {"role", role}});
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.raw.find("$2"), std::string::npos);  // no password hash in the answer
  }
  Client user(serve->port()), admin(serve->port());
  ASSERT_EQ(user.Login("u-user", "Role-pass1").status, 200);
  ASSERT_EQ(admin.Login("u-admin", "Role-pass1").status, 200);
  // Three levels are told apart: a user is refused the domains, an admin may read domains and
  // audit logs but not users, and the first account may do all of it.
  EXPECT_EQ(ErrorOf(user.Do("GET", "/api/v1/domains")), "当前账号没有管理权限");
  EXPECT_EQ(admin.Do("GET", "/api/v1/domains").status, 200);
  Reply users = admin.Do("GET", "/api/v1/users");
  EXPECT_EQ(users.status, 403);
  EXPECT_EQ(ErrorOf(users), "只有超级管理员可以管理用户");
  EXPECT_EQ(admin.Do("GET", "/api/v1/audit-logs").status, 200);

  // Changing the account ends its sessions at once.
  const Json list = root.Do("GET", "/api/v1/users").body;
  // Found by name, so the order of the listing does not matter. If the account were not listed,
  // the id would stay empty and the asserted PUT below would fail.
  std::string admin_id;
  for (const Json& u : list["items"]) {
    if (u["username"] == "u-admin") admin_id = u["id"];
  }
  ASSERT_EQ(root.Do("PUT", "/api/v1/users/" + admin_id, {{"username", "u-admin"}, {"status", "disabled"}}).status,
            200);
  // This is the session that read the domains with 200 above. 401 rather than 403 shows that the
  // session itself is gone, not that its role was refused.
  EXPECT_EQ(admin.Do("GET", "/api/v1/domains").status, 401);

  Client guesser(serve->port());
  // Five wrong passwords are each answered 401. The sixth attempt carries the right one and still
  // gets 429, so the block does not depend on the password being wrong.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guesser.Login("keeper", "Wrong-pass1").status, 401);
  Reply blocked = guesser.Login("keeper", kAdminPassword);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(ErrorOf(blocked), "登录失败次数过多，请稍后再试");

  // No log line carries a password or a session token.
  const std::string log = Log();
  EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
  // Only the value after the '=' is searched for, so the cookie's name may appear in the log.
  EXPECT_EQ(log.find(root.cookie().substr(root.cookie().find('=') + 1)), std::string::npos);
}

// The domain and task cases, once on an SQLite file and once on MariaDB.
class ServeDomainTaskTest : public ServeAPITest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Starts the program on the database named by the test parameter. The fatal ASSERT macros need a
  // void function, so a failure is recorded with EXPECT and reported as nullptr, which the caller
  // must check before using the result.
  std::unique_ptr<Serve> StartForDialect() {
    std::string dsn;
    if (GetParam() == "mysql") {
      mariadb_ = database::testing::MariaDBServer::Start();
      EXPECT_TRUE(mariadb_.ok()) << mariadb_.status().message();
      if (!mariadb_.ok()) return nullptr;
      auto created = (*mariadb_)->CreateDatabase("serve_api");
      EXPECT_TRUE(created.ok()) << created.status().message();
      if (!created.ok()) return nullptr;
      dsn = *created;
    }
    return StartSeeded(dsn);
  }
  // Declared before the process so the program stops before its database.
  core::Result<std::unique_ptr<database::testing::MariaDBServer>> mariadb_ = core::Status::Error("未启动");
};

// Follows one domain from creation through a failed issue, its replay and its records to deletion.
// Later steps count rows, so an extra request that creates a domain or a task would break the
// counts below.
TEST_P(ServeDomainTaskTest, DomainsIssueReplayTasksAndAudit) {
  auto serve = StartForDialect();
  ASSERT_NE(serve, nullptr);
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);

  const Json domain{{"name", "shop.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}};
  Reply created = root.Do("POST", "/api/v1/domains", domain);
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["id"];
  // The request names no environment, so this value was filled in by the program.
  EXPECT_EQ(created.body["acme_environment"], "staging");
  // A duplicate name, an unknown field and an unknown id are each refused with a status of their
  // own. The listing below must still hold exactly one domain, which shows that none of them
  // stored anything.
  EXPECT_EQ(root.Do("POST", "/api/v1/domains", domain).status, 409);
  EXPECT_EQ(root.Do("POST", "/api/v1/domains", {{"name", "x.example.com"}, {"bogus", 1}}).status, 400);
  EXPECT_EQ(root.Do("PUT", "/api/v1/domains/missing", domain).status, 404);

  // The certificate is issued and saved; the HTTPS check of the public name
  // then fails (nothing serves it), which the task and the domain record.
  Reply issued = root.Do("POST", "/api/v1/domains/" + id + "/issue", nullptr, {{"Idempotency-Key", "issue-key-0001"}});
  ASSERT_EQ(issued.status, 502) << issued.raw << Log();
  EXPECT_EQ(issued.body["task_status"], "failed");
  EXPECT_EQ(issued.body["error"], "证书申请或部署失败");  // the cause stays in the log
  // Part of the C library's message for a name that does not resolve. The raw body is searched, so
  // the text may not appear in any field.
  EXPECT_EQ(issued.raw.find("Name or service"), std::string::npos);
  const std::string task_id = issued.body["task"]["id"];
  const std::string fullchain = issued.body["certificate"]["saved"].value("fullchain_path", "");
  // The program runs on the same machine, so the path it answers can be opened here directly. This
  // proves that the file was written although the request as a whole failed.
  EXPECT_NE(testsupport::ReadAll(fullchain).find("BEGIN CERTIFICATE"), std::string::npos) << issued.raw;

  // The same Idempotency-Key returns the recorded task instead of issuing again: 200 where the
  // first answer was 502, with the same task id. The single attempt and single task counted below
  // confirm that no second run took place.
  Reply replay = root.Do("POST", "/api/v1/domains/" + id + "/issue", nullptr, {{"Idempotency-Key", "issue-key-0001"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body["replayed"], true);
  EXPECT_EQ(replay.body["task"]["id"], task_id);

  const Json listed = root.Do("GET", "/api/v1/domains").body;
  ASSERT_EQ(listed["items"].size(), 1u);
  // The failed check marks the domain as an error, yet its expiry is filled in, because the
  // certificate had been saved before the check ran.
  EXPECT_EQ(listed["items"][0]["status"], "error");
  EXPECT_FALSE(listed["items"][0].value("expires_at", "").empty());

  Reply task = root.Do("GET", "/api/v1/tasks/" + task_id);
  EXPECT_EQ(task.body["status"], "failed") << task.raw;
  Reply attempts = root.Do("GET", "/api/v1/tasks/" + task_id + "/attempts");
  EXPECT_EQ(attempts.body["items"].size(), 1u) << attempts.raw;
  EXPECT_EQ(root.Do("GET", "/api/v1/tasks/nope").status, 404);
  Reply tasks = root.Do("GET", "/api/v1/tasks?domain_id=" + id);
  EXPECT_EQ(tasks.body["items"].size(), 1u);

  bool audited = false;
  const Json audit = root.Do("GET", "/api/v1/audit-logs?limit=200").body;
  for (const Json& e : audit["items"]) {
    // The |= keeps an earlier match, so the entry may stand anywhere in the page. It must be
    // recorded under the domain's id, not the task's.
    audited |= e["resource_id"] == id && e["action"] == "certificate_issue";
  }
  EXPECT_TRUE(audited) << audit.dump();

  EXPECT_EQ(root.Do("DELETE", "/api/v1/domains/" + id).status, 204);
  // The second deletion answers 404, so the first really removed the domain and deleting is not
  // silently repeatable.
  EXPECT_EQ(root.Do("DELETE", "/api/v1/domains/" + id).status, 404);
}

// The strings reach StartForDialect through GetParam, which compares with "mysql"; a renamed value
// would quietly run on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, ServeDomainTaskTest, ::testing::Values("sqlite", "mysql"));

TEST_F(ServeAPITest, ADomainsChosenKeyTypeIsTheKeyOfItsCertificate) {
  auto serve = StartSeeded();
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  Reply created = root.Do("POST", "/api/v1/domains", {{"name", "p384.example.com"},
                                                      {"certificate_type", "single"},
                                                      {"dns_provider", "cloudflare"},
                                                      {"key_type", "ec384"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body["key_type"], "ec384");
  // The status is not asserted: an issue whose HTTPS check fails still names its saved
  // certificate, and only that file matters here. An empty path stops the test before openssl
  // runs.
  Reply issued = root.Do("POST", "/api/v1/domains/" + created.body["id"].get<std::string>() + "/issue");
  const std::string fullchain = issued.body["certificate"]["saved"].value("fullchain_path", "");
  ASSERT_FALSE(fullchain.empty()) << issued.raw << Log();
  // Reads the key type from the certificate itself, not from the program's answer. OpenSSL prints
  // the curve requested as "ec384" under the name secp384r1.
  const testsupport::CommandResult text =
      testsupport::RunShell("openssl x509 -noout -text -in " + testsupport::Quote(fullchain), "");
  EXPECT_NE(text.output.find("secp384r1"), std::string::npos) << text.output;
}

// The issue request waits on its own thread while this client lists and cancels its task. The DNS
// hold must last until the cancellation has been answered; released earlier, the issue could
// finish by itself first.
TEST_F(ServeAPITest, SecondRequestCancelsARunningIssue) {
  auto serve = StartSeeded();
  Client root(serve->port());
  const std::string id = CreateDomain(root, "slow.example.com");
  ASSERT_FALSE(id.empty());

  // The DNS API holds its first call, so the issue stays running.
  auto issue = StartHeldIssue(serve->port(), id);

  // The issue has not answered yet, so its task id can only be learned from the domain's task
  // list.
  Reply running = root.Do("GET", "/api/v1/tasks?domain_id=" + id);
  ASSERT_EQ(running.body["items"].size(), 1u) << running.raw;
  const std::string task_id = running.body["items"][0]["id"];
  EXPECT_EQ(running.body["items"][0]["status"], "running");
  // DELETE cancels the task but does not remove it: it is read again below with the status
  // "cancelled".
  Reply cancelled = root.Do("DELETE", "/api/v1/tasks/" + task_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.raw;

  // The held call itself was aborted by the cancellation; letting the fake
  // go only frees its thread for the clean-up calls.
  ReleaseHeldDNS();
  // get() alone would wait without limit; the bounded wait turns a cancellation that never takes
  // effect into a failure with a message.
  ASSERT_EQ(issue.wait_for(60s), std::future_status::ready) << "the cancelled issue did not answer";
  const Reply answer = issue.get();
  // The waiting client is told 409 with a cancelled task, distinct from the 502 of an issue that
  // failed.
  EXPECT_EQ(answer.status, 409) << answer.raw;
  EXPECT_EQ(answer.body["task_status"], "cancelled");
  EXPECT_EQ(root.Do("GET", "/api/v1/tasks/" + task_id).body["status"], "cancelled");
  const Json listed = root.Do("GET", "/api/v1/domains").body;
  // Only being stuck in "issuing" is ruled out; which status the domain returns to is left open.
  EXPECT_NE(listed["items"][0]["status"], "issuing");
  // The log has to show that the zones call was aborted, so the cancellation reached the request
  // in flight and did not merely wait for it to return.
  EXPECT_NE(Log().find("/zones 已中止"), std::string::npos) << Log();
}

// A killed process cannot record how its issue ended, so the next start has to. The first issue
// gives the domain a certificate and an expiry, which lets the test check that settling the second
// one leaves both alone.
TEST_F(ServeAPITest, RestartAfterSIGKILLSettlesTheRunningIssue) {
  auto serve = StartSeeded();
  // Held by pointer because a client is tied to one port and is replaced after the restart.
  auto root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  Reply created = root->Do("POST", "/api/v1/domains",
                           {{"name", "kept.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["id"];
  // A first issue saves a certificate (its HTTPS check fails: nothing serves the name).
  Reply first = root->Do("POST", "/api/v1/domains/" + id + "/issue");
  const std::string fullchain = first.body["certificate"]["saved"].value("fullchain_path", "");
  ASSERT_FALSE(fullchain.empty()) << first.raw;
  ASSERT_FALSE(root->Do("GET", "/api/v1/domains").body["items"][0].value("expires_at", "").empty());

  // The second one is held at the DNS API when the process is killed.
  auto issue = StartHeldIssue(serve->port(), id);
  // Read while the second issue is running, to be compared after the restart.
  const std::string expires = root->Do("GET", "/api/v1/domains").body["items"][0].value("expires_at", "");
  // The domain has two tasks by now. Taking the first item relies on the newest being listed
  // first, which the assertion on "running" checks.
  const Json running = root->Do("GET", "/api/v1/tasks?domain_id=" + id).body;
  ASSERT_EQ(running["items"][0]["status"], "running") << running.dump();
  const std::string task_id = running["items"][0]["id"];
  EXPECT_EQ(root->Do("GET", "/api/v1/domains").body["items"][0]["status"], "issuing");
  // Kill before release: with the DNS call let go first, the issue could reach an end of its own
  // and leave nothing to settle.
  serve->Kill();
  ReleaseHeldDNS();
  EXPECT_EQ(issue.get().status, 0);  // the connection died with the process

  // The same base directory again, so the new process finds the task and the domain as the killed
  // one left them.
  serve = StartOn(base_.path());
  root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  const Json task = root->Do("GET", "/api/v1/tasks/" + task_id).body;
  EXPECT_EQ(task["status"], "failed") << task.dump();
  // The stage sets this task apart from one that failed during its own work.
  EXPECT_EQ(task["stage"], "service_restart");
  const Json domain = root->Do("GET", "/api/v1/domains").body["items"][0];
  // An interrupted issue leaves "failed", where a failed HTTPS check leaves "error". The expiry
  // and the saved file still describe the first certificate.
  EXPECT_EQ(domain["status"], "failed");
  EXPECT_EQ(domain["expires_at"], expires);
  EXPECT_NE(testsupport::ReadAll(fullchain).find("BEGIN CERTIFICATE"), std::string::npos);
}

// Certificates imported from files and installed on a server reached over
// SSH (the loopback sshd) that nginx serves them from; the post-deployment
// HTTPS check is pointed at that nginx.
TEST_F(ServeAPITest, ImportDeployValidateAndCertificateViews) {
  auto sshd = deployment::testing::SSHDServer::Start();
  ASSERT_TRUE(sshd.ok()) << sshd.status().message();
  // Stands for the remote server's disk. The sshd is on this machine, so the test can prepare and
  // read the deployed files without SSH.
  testsupport::TempDir remote;
  // The empty passphrase lets the key be used unattended. Its public half is authorized on the
  // sshd and its private half is uploaded to the program below.
  auto key = deployment::testing::GenerateKey(remote.path(), "deploy", "-t ed25519 -N ''");
  ASSERT_TRUE(key.ok()) << key.status().message();
  (*sshd)->Authorize(key->public_key);

  const std::string installed = remote.Join("certs/www.example.com/single");
  ASSERT_EQ(testsupport::RunShell("mkdir -p " + testsupport::Quote(installed)).exit_code, 0);
  // nginx does not start without a certificate and key, so it gets a chain for the same name that
  // the deployment later overwrites.
  const auto placeholder = certificate::testcerts::MakeChain({"www.example.com"});
  // The leaf comes first, then its issuer: the order nginx needs to match the key and send the
  // chain.
  testsupport::WriteAll(installed + "/fullchain.pem", placeholder.leaf.cert_pem + placeholder.intermediate.cert_pem);
  testsupport::WriteAll(installed + "/key.pem", placeholder.leaf.key_pem);
  deployment::testing::NginxServer nginx(remote.Join("nginx"), installed);
  nginx.Start();
  ASSERT_TRUE(nginx.ready()) << nginx.Log();

  // The imported chain's root is trusted the way an operator's system store would.
  const auto imported = certificate::testcerts::MakeChain({"www.example.com"});
  const std::string roots = remote.Join("roots.pem");
  // SSL_CERT_FILE takes the place of OpenSSL's default bundle, so Pebble's certificate has to be
  // in this file too. The placeholder's root is not added.
  testsupport::WriteAll(roots, testsupport::ReadAll(peers_->pebble.TLSCertFile()) + imported.root.cert_pem);
  auto serve = StartSeeded("", {{"KELPO_HTTPS_CHECK_ADDRESS", "127.0.0.1:" + std::to_string(nginx.port())},
                                {"SSL_CERT_FILE", roots}});
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);

  Reply ssh_key = root.Do("POST", "/api/v1/ssh-keys", {{"name", "deploy"}, {"private_key", key->private_key}});
  ASSERT_EQ(ssh_key.status, 201) << ssh_key.raw;
  // The answer gives a reference to the stored key, used as private_key_ref below, and never the
  // key itself.
  EXPECT_EQ(ssh_key.raw.find("PRIVATE KEY"), std::string::npos);
  const std::string root_dir = remote.Join("certs");
  // The validation and reload commands address the test's own nginx instance, so a deployment over
  // SSH tests and reloads exactly the server that the HTTPS check then connects to.
  Reply server = root.Do("POST", "/api/v1/servers",
                         {{"name", "web-1"},
                          {"address", "127.0.0.1"},
                          {"port", (*sshd)->port()},
                          {"username", (*sshd)->user()},
                          {"private_key_ref", ssh_key.body["reference"]},
                          {"host_key_fingerprint", (*sshd)->host_key_fingerprint()},
                          {"certificate_path", root_dir + "/{域名}/{证书类型}/cert.pem"},
                          {"certificate_chain_path", root_dir + "/{域名}/{证书类型}/fullchain.pem"},
                          {"private_key_path", root_dir + "/{域名}/{证书类型}/key.pem"},
                          {"web_server", "custom"},
                          {"validation_command", nginx.Command({"-t"})},
                          {"reload_command", nginx.Command({"-s", "reload"})}});
  ASSERT_EQ(server.status, 201) << server.raw;
  Reply domain = root.Do("POST", "/api/v1/domains", {{"name", "www.example.com"}, {"certificate_type", "single"}});
  ASSERT_EQ(domain.status, 201) << domain.raw;
  const std::string id = domain.body["id"];
  // The servers are attached before the import, because the import deploys to them at once; the
  // one success counted below is this server.
  ASSERT_EQ(root.Do("PUT", "/api/v1/domains/" + id + "/servers", {{"server_ids", {server.body["id"]}}}).status, 200);

  // Nothing issued yet: listed without a certificate, read as missing.
  const Json before = root.Do("GET", "/api/v1/certificates").body;
  ASSERT_EQ(before["items"].size(), 1u) << before.dump();
  EXPECT_TRUE(before["items"][0]["certificate"].is_null());
  EXPECT_EQ(before["items"][0]["certificate_error"], "当前证书不可用");
  // Certificates are addressed by their domain's id, so an existing domain without one is a 404
  // here.
  EXPECT_EQ(root.Do("GET", "/api/v1/certificates/" + id).status, 404);

  Reply import = root.Upload("/api/v1/domains/" + id + "/certificate/import",
                             {{"certificate", imported.leaf.cert_pem},
                              {"private_key", imported.leaf.key_pem},
                              {"issuer_bundle", imported.intermediate.cert_pem}});
  ASSERT_EQ(import.status, 200) << import.raw << "\n" << Log() << nginx.Log();
  EXPECT_EQ(import.body["deployment"]["success"], 1) << import.raw;
  // Kept to show after the refused uploads that the current certificate is still this one.
  const std::string fingerprint = import.body["certificate"]["saved"]["fingerprint_sha256"];
  EXPECT_EQ(import.raw.find("PRIVATE KEY"), std::string::npos);

  // A key that does not belong to the certificate changes nothing.
  const auto other = certificate::testcerts::MakeChain({"www.example.com"});
  Reply mismatched = root.Upload("/api/v1/domains/" + id + "/certificate/import",
                                 {{"certificate", imported.leaf.cert_pem}, {"private_key", other.leaf.key_pem}});
  EXPECT_EQ(mismatched.status, 502) << mismatched.raw;
  EXPECT_EQ(ErrorOf(mismatched), "证书导入失败");
  // A missing part makes the request itself invalid, hence 400, while the complete but mismatched
  // pair above fails in the import with 502.
  Reply missing_part = root.Upload("/api/v1/domains/" + id + "/certificate/import",
                                   {{"certificate", imported.leaf.cert_pem}});
  EXPECT_EQ(missing_part.status, 400);
  EXPECT_EQ(ErrorOf(missing_part), "证书上传参数无效");

  Reply current = root.Do("GET", "/api/v1/certificates/" + id);
  ASSERT_EQ(current.status, 200) << current.raw;
  EXPECT_EQ(current.body["saved"]["fingerprint_sha256"], fingerprint);
  Reply versions = root.Do("GET", "/api/v1/domains/" + id + "/certificate/versions");
  // Still one version: neither refused upload left a trace in the history.
  EXPECT_EQ(versions.body["items"].size(), 1u) << versions.raw;
  Reply validated = root.Do("POST", "/api/v1/domains/" + id + "/certificate/validate");
  EXPECT_EQ(validated.status, 200) << validated.raw;
  // Deploys the stored certificate again without a new upload, so it must be complete on the
  // program's side, private key included.
  Reply deployed = root.Do("POST", "/api/v1/domains/" + id + "/deploy");
  EXPECT_EQ(deployed.status, 200) << deployed.raw << Log();
  EXPECT_EQ(deployed.body["deployment"]["success"], 1);
  EXPECT_EQ(root.Do("GET", "/api/v1/domains").body["items"][0]["status"], "valid");
  // nginx now serves the imported certificate.
  EXPECT_NE(testsupport::ReadAll(installed + "/fullchain.pem").find(imported.leaf.cert_pem), std::string::npos);
}

// A new DNS credential, tested online through the Cloudflare-wire API and
// public DNS (challtestsrv), replaces the old one; the old secret is gone
// from the store's file.
TEST_F(ServeAPITest, SettingsReplaceTheDNSCredential) {
  // The flow has two steps: the test request takes the token in clear and answers with a reference
  // and a verification token, and the settings request sends only those two. The API token is
  // never sent twice.
  auto serve = StartSeeded();
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  const std::string before = testsupport::ReadAll(config::Default(base_.path()).paths.config + "/secrets.json");
  // Shows that the old reference is in the file to begin with; otherwise its absence after the
  // change would prove nothing.
  ASSERT_NE(before.find(kDNSCredentialRef), std::string::npos);

  Reply tested = root.Do("POST", "/api/v1/dns/test",
                         {{"provider", "cloudflare"}, {"test_domain", "www.example.com"},
                          {"credentials", {{"api_token", kDNSToken}}}});
  ASSERT_EQ(tested.status, 200) << tested.raw << Log();
  EXPECT_EQ(tested.raw.find(kDNSToken), std::string::npos);
  const std::string new_ref = tested.body["credential_ref"];
  Reply saved = root.Do("PUT", "/api/v1/settings",
                        {{"dns",
                          {{"provider", "cloudflare"},
                           {"credential_ref", new_ref},
                           {"verification_token", tested.body["verification_token"]},
                           {"test_domain", "www.example.com"}}}});
  ASSERT_EQ(saved.status, 200) << saved.raw << Log();
  // The settings answer must not expose references to stored secrets either, not only the secrets
  // themselves.
  EXPECT_EQ(saved.raw.find("secret://"), std::string::npos);
  const std::string after = testsupport::ReadAll(config::Default(base_.path()).paths.config + "/secrets.json");
  EXPECT_EQ(after.find(kDNSCredentialRef), std::string::npos);
  EXPECT_NE(after.find(new_ref), std::string::npos);
  // The new entry is found by its reference, but the token is not readable in the store's file.
  EXPECT_EQ(after.find(kDNSToken), std::string::npos);
  const std::string cfg = testsupport::ReadAll(config::Default(base_.path()).paths.config + "/kelpo.json");
  // The configuration file points to the credential by reference only, so it has to name the new
  // one and must not contain the token.
  EXPECT_NE(cfg.find(new_ref), std::string::npos);
  EXPECT_EQ(cfg.find(kDNSToken), std::string::npos);
}

}  // namespace
}  // namespace kelpo::desktop::testing
