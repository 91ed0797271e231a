// The setup wizard's status and apply endpoints over a real verification
// manager, with a scripted certificate issuer and host firewall.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/setup/testing_fakes.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::MemorySecrets;

// A host firewall that opens nothing: it records each request and fails when open_error is set.
class ScriptedFirewall : public firewall::Manager {
 public:
  core::Result<firewall::Result> OpenTCP(const core::Context&, int port) override {
    // Recorded before the error is looked at, so a failed attempt shows up in the list too.
    opened.push_back(port);
    if (!open_error.ok()) return open_error;
    return firewall::Result{"ufw", "Kelpo Web TCP " + std::to_string(port), port, true, "已创建本机防火墙规则"};
  }
  core::Status Rollback(const core::Context&, const firewall::Result& r) override {
    rolled_back.push_back(r.rule_name);
    return core::Status();
  }
  core::Status open_error;
  std::vector<int> opened;
  std::vector<std::string> rolled_back;
};

class SetupEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    StartUnconfigured();
    // Writes the configuration out before setup, so that a failed apply has a file to leave
    // unchanged.
    ASSERT_TRUE(server_->CurrentConfig().Save(config_path_).ok());
  }

  void StartUnconfigured() {
    Start(
        [this](Dependencies& d) {
          d.env = &env_;
          d.config_path = config_path_;
          d.secrets = secretstore::Views::Of(&secrets_);
          d.setup_dns = &manager_;
          d.firewall = &firewall_;
          // Records the request, runs the hook, then fails or delivers. A test can thus act in the
          // middle of an apply, or make the issuer fail after it was asked.
          d.issue_setup_certificate = [this](const core::Context&, const certservice::SetupCertificateRequest& r)
              -> core::Result<certificate::SavedResource> {
            issued.push_back(r);
            if (during_issue) during_issue();
            if (!issue_error.ok()) return issue_error;
            const std::string dir = tmp_.Join("ssl/" + r.domains.at(0));
            // Both files are really created, and the saved configuration later names the chain by
            // this path.
            std::filesystem::create_directories(dir);
            certificate::SavedResource saved;
            saved.domain = r.domains.at(0);
            saved.directory = dir;
            saved.fullchain_path = dir + "/fullchain.pem";
            saved.private_key_path = dir + "/key.pem";
            testsupport::WriteAll(saved.fullchain_path, "chain");
            testsupport::WriteAll(saved.private_key_path, "key");
            return saved;
          };
          // Only the domain is recorded; the files stay, so tests count rollbacks and do not look
          // at the directory.
          d.rollback_setup_certificate = [this](const core::Context&, const certificate::SavedResource& s) {
            certificate_rollbacks.push_back(s.domain);
            return core::Status();
          };
        },
        [](config::Config& c) { c.setup_ready = false; });
  }

  static Response CallFrom(const Handler& h, const std::string& remote, const std::string& method,
                           const std::string& target, const std::string& body = "") {
    return testing::CallFrom(h, remote, method, target, {}, body);
  }

  // A passed online DNS test through the wizard's route; the apply body
  // that goes with it.
  Json ApplyBody() {
    // Goes through the wizard's own route and not straight to the manager, so the reference and
    // token are those a browser would receive. Each call opens a new session and stores a new
    // credential.
    Response tested = Do("POST", "/api/v1/setup/dns/test",
                         Json{{"provider", "cloudflare"},
                              {"test_domain", "kelpo.example.com"},
                              {"credentials", {{"api_token", "dns-secret-1"}}}}
                             .dump());
    EXPECT_EQ(tested.status, 200) << tested.body;
    const Json t = Body(tested);
    // The address has capitals on purpose, to show that it is saved in lower case. The three
    // secrets used here are distinct texts, which lets a test search the saved file for each.
    return {{"admin_username", "owner"},
            {"admin_email", "Owner@Example.com"},
            {"admin_password", "Owner-pass1"},
            {"server_port", 8443},
            {"dns_provider", "cloudflare"},
            {"dns_credential_ref", t.value("credential_ref", "")},
            {"dns_verification_token", t.value("verification_token", "")},
            {"web_hostname", "kelpo.example.com"},
            {"https_mode", "direct"},
            {"email_smtp_enabled", true},
            {"email_smtp_host", "smtp.example.com"},
            {"email_smtp_port", 465},
            {"email_smtp_username", "mailer"},
            {"email_smtp_password", "smtp-secret-1"}};
  }

  // The members below take addresses of earlier ones, so the declaration order has to stay: the
  // tester needs the factory, and the manager needs the tester and the store.
  core::FakeEnv env_;
  setup::testing::Script script_;
  setup::testing::FakePublicDNS dns_;
  setup::testing::ScriptedFactory factory_{&script_, &dns_};
  setup::Tester tester_{&factory_, &dns_, 10s, 2s, &env_};
  MemorySecrets secrets_;
  setup::DNSVerificationManager manager_{&tester_, &secrets_, &env_};
  ScriptedFirewall firewall_;
  std::vector<certservice::SetupCertificateRequest> issued;
  std::vector<std::string> certificate_rollbacks;
  // A default status is ok, so issuing succeeds until a test sets an error.
  core::Status issue_error;
  std::function<void()> during_issue;
  const std::string config_path_ = tmp_.Join("kelpo.json");
};

TEST_F(SetupEndpointsTest, StatusBeforeSetupOnlyForThisMachine) {
  Response res = Do("GET", "/api/v1/setup/status");
  ASSERT_EQ(res.status, 200) << res.body;
  const config::Config cfg = server_->CurrentConfig();
  // Expected values come from the running configuration and not from fixed defaults, and the
  // comparison covers the whole object, so any extra field fails it. Two blockers are listed
  // because the DNS state is not verified yet either.
  EXPECT_EQ(Body(res), (Json{{"initialized", false},
                             {"phase", "configuration_required"},
                             {"blockers", {"需要完成首次初始化", "DNS API 尚未验证"}},
                             {"server_port", cfg.server.port},
                             {"reset_url", cfg.ResetURL()},
                             {"https_mode", cfg.server.https_mode},
                             {"web_enabled", cfg.web.enabled},
                             {"web_hostname", cfg.web.hostname},
                             {"web_public_ip", cfg.web.public_ip},
                             {"certificate_root", cfg.paths.certificate},
                             {"dns_provider", cfg.dns.provider},
                             {"dns_verification_state", cfg.dns.verification_state},
                             {"dns_test_available", true},
                             {"propagation_timeout_secs", cfg.acme.propagation_timeout_secs},
                             {"propagation_polling_interval_secs", cfg.acme.propagation_polling_interval_secs}}));
  // The same question from another address gets nothing but the error, as the full answer names
  // ports, paths and the reset address.
  Response remote = CallFrom(handler_, "10.0.0.7:4000", "GET", "/api/v1/setup/status");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(Body(remote), (Json{{"error", "首次初始化接口仅允许从本机访问"}}));
}

TEST_F(SetupEndpointsTest, RefusalOrderBeforeAndAfterSetup) {
  // Made once and used at the end. The refusals in between must not use up its session, or the
  // final apply would not answer 200.
  const std::string body = ApplyBody().dump();
  // Before setup a foreign client is refused before the body is looked at.
  for (const std::string& b : {body, std::string("{")}) {
    // The broken body "{" would give 400 if it were parsed, so 403 shows that the client is
    // checked first.
    Response res = CallFrom(handler_, "10.0.0.7:4000", "POST", "/api/v1/setup", b);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(Body(res), (Json{{"error", "首次初始化接口仅允许从本机访问"}}));
  }
  // Broken JSON, an unknown key and a number sent as text: all three fail while the body is bound,
  // with one message that does not tell them apart.
  const struct {
    std::string body;
    Json want;
  } bad[] = {{"{", {{"error", "初始化请求参数无效"}}},
             {R"({"admin_username":"owner","surprise":1})", {{"error", "初始化请求参数无效"}}},
             {R"({"server_port":"8443"})", {{"error", "初始化请求参数无效"}}}};
  for (const auto& c : bad) {
    Response res = Do("POST", "/api/v1/setup", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(Body(res), c.want) << c.body;
  }
  ASSERT_EQ(Do("POST", "/api/v1/setup", body).status, 200);

  // After setup: apply checks the client first, the DNS routes check setup first.
  const struct {
    std::string remote, method, target;
    int status;
    std::string error;
  } cases[] = {
      {"127.0.0.1:1", "POST", "/api/v1/setup", 409, "初始化已经完成，不能重复提交"},
      {"10.0.0.7:1", "POST", "/api/v1/setup", 403, "首次初始化接口仅允许从本机访问"},
      {"10.0.0.7:1", "GET", "/api/v1/setup/dns/providers", 409, "初始化已经完成，不能重复执行初始化 DNS 测试"},
      {"10.0.0.7:1", "POST", "/api/v1/setup/dns/test", 409, "初始化已经完成，不能重复执行初始化 DNS 测试"},
  };
  for (const auto& c : cases) {
    // The body is valid in form but its session is spent; the answers show that the state or the
    // client decides before the body does.
    Response res = CallFrom(handler_, c.remote, c.method, c.target, body);
    EXPECT_EQ(res.status, c.status) << c.remote << " " << c.target;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.remote << " " << c.target;
  }
  // After setup the same remote address that was refused before is answered, without ports, paths
  // or DNS details.
  Response status = CallFrom(handler_, "10.0.0.7:1", "GET", "/api/v1/setup/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Body(status), (Json{{"initialized", true}, {"phase", "ready"}, {"blockers", Json::array()},
                                {"web_enabled", true}}));
}

TEST_F(SetupEndpointsTest, ApplySavesTheConfigurationAndReplacesTheRunningOne) {
  const Json body = ApplyBody();
  const std::string dns_ref = body["dns_credential_ref"];
  Response res = Do("POST", "/api/v1/setup", body.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const Json answer = Body(res);
  EXPECT_EQ(answer["initialized"], true);
  // 8443 comes from the request, and the same port is then found in the firewall rule, the message
  // and the saved file's counterpart in memory.
  EXPECT_EQ(answer["status"]["server_port"], 8443);
  EXPECT_EQ(answer["status"]["firewall"],
            (Json{{"backend", "ufw"}, {"rule_name", "Kelpo Web TCP 8443"}, {"port", 8443}, {"created", true},
                  {"message", "已创建本机防火墙规则"}}));
  EXPECT_EQ(answer["message"],
            "初始化配置已保存，DNS API 已完成在线验证且凭据已加密保存。已创建本机防火墙规则。请确认云安全组已放行主服务端口 "
            "8443；Kelpo-admin 默认关闭，启动后通过 https://kelpo.example.com/reset 使用临时重置入口。管理后台证书申请成功。");
  // Exactly one certificate is requested, for the host name given as web_hostname.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].domains, std::vector<std::string>{"kelpo.example.com"});
  EXPECT_EQ(firewall_.opened, std::vector<int>{8443});

  // The file is set up and holds no secret.
  const std::string text = testsupport::ReadAll(config_path_);
  // The administrator's password, the mail password and the DNS token, all as sent; none may
  // appear as plain text in the file.
  for (const char* secret : {"Owner-pass1", "smtp-secret-1", "dns-secret-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto saved = config::Load(config_path_);
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_TRUE(saved->setup_ready);
  EXPECT_EQ(saved->admin.email, "owner@example.com");
  EXPECT_EQ(saved->dns.credential_ref, dns_ref);
  EXPECT_EQ(saved->server.tls_cert, tmp_.Join("ssl/kelpo.example.com/fullchain.pem"));
  // The file names only a reference; following it into the store leads to the password that was
  // sent.
  EXPECT_EQ(secrets_.stored.at(saved->notification.smtp_credential_ref).at("password"), "smtp-secret-1");
  EXPECT_TRUE(secrets_.stored.count(dns_ref));
  // The file and the running configuration must be the same, or a restart would change the
  // behaviour.
  EXPECT_EQ(server_->CurrentConfig(), *saved);

  // The new administrator signs in at once.
  Response login = testing::Call(handler_, "POST", "/api/v1/auth/login", {},
                                 R"({"identifier":"owner","password":"Owner-pass1"})");
  // The server was started before the account existed, so a successful login shows that it uses
  // the new configuration without a restart.
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_F(SetupEndpointsTest, FailedApplyKeepsTheFileAndDropsTheTestedCredential) {
  const std::string before = testsupport::ReadAll(config_path_);
  const struct {
    std::string name;
    // Alters the request body or sets one of the scripted errors, just before the apply is sent.
    std::function<void(Json&)> change;
    int status;
    std::string error;
    // The firewall is opened after the certificate is issued, so its failure has one certificate
    // to roll back; when the issuer itself fails, there is none.
    size_t certificate_rollbacks;
    bool dns_credential_kept = false;  // refused before the session check passed
  } cases[] = {
      {"firewall", [this](Json&) { firewall_.open_error = core::Status::Error("ufw: permission denied"); }, 500,
       "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序", 1},
      {"issuer", [this](Json&) { issue_error = core::Status::Error("acme: rate limited"); }, 502,
       "申请管理后台证书失败，初始化尚未完成", 0},
      {"bad e-mail", [](Json& b) { b["admin_email"] = "Owner <owner@example.com>"; }, 400,
       "超级管理员绑定邮箱格式无效", 0},
      {"stale token", [](Json& b) { b["dns_test_domain"] = "other.example.com"; }, 400,
       "DNS 验证状态无效，请重新完成在线测试", 0, true},
  };
  for (const auto& c : cases) {
    // The scripted errors are fixture members and would carry over: without this reset the issuer
    // row would still have the firewall error of the row before it.
    firewall_.open_error = core::Status();
    issue_error = core::Status();
    certificate_rollbacks.clear();
    // A new DNS test for each row, because a refused apply may have dropped the credential of the
    // previous one.
    Json body = ApplyBody();
    c.change(body);
    const std::string dns_ref = body["dns_credential_ref"];
    Response res = Do("POST", "/api/v1/setup", body.dump());
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
    EXPECT_EQ(testsupport::ReadAll(config_path_), before) << c.name;
    EXPECT_FALSE(server_->CurrentConfig().setup_ready) << c.name;
    // In the last row the domain does not match the tested one, so the session check fails and the
    // credential stays (count 1). The other rows get past that check, and their credential is
    // removed (count 0).
    EXPECT_EQ(secrets_.stored.count(dns_ref), c.dns_credential_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(certificate_rollbacks.size(), c.certificate_rollbacks) << c.name;
    // No SMTP secret outlives the failure either.
    for (const auto& [ref, values] : secrets_.stored) EXPECT_EQ(values.count("password"), 0u) << c.name << " " << ref;
  }
  // After four failures the wizard is still open, so the operator can try again.
  EXPECT_EQ(Body(Do("GET", "/api/v1/setup/status"))["phase"], "configuration_required");
}

}  // namespace
}  // namespace kelpo::httpapi

namespace kelpo::httpapi {
namespace {

TEST_F(SetupEndpointsTest, ReadersWaitForTheRunningApply) {
  // A status request made while the certificate is being issued answers
  // only after the apply, so it sees the finished setup.
  std::thread reader;
  Response seen;
  during_issue = [&] {
    // The apply is holding the write lock at this point. Waiting for the thread in here would
    // never end, since its request needs the read lock, so it is joined only after the apply has
    // answered.
    reader = std::thread([&] { seen = CallFrom(handler_, "10.0.0.7:1", "GET", "/api/v1/setup/status"); });
  };
  ASSERT_EQ(Do("POST", "/api/v1/setup", ApplyBody().dump()).status, 200);
  // The join also makes it safe to read the answer, which the other thread has written.
  reader.join();
  // Before setup this remote address would get 403, so a 200 proves that the request was judged by
  // the finished configuration. That holds even if the thread starts late.
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(Body(seen)["phase"], "ready");
}

}  // namespace
}  // namespace kelpo::httpapi
