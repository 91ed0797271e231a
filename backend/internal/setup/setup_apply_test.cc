/*
 * Covers first-run setup from the JSON body to the finished configuration. The binding tests send
 * text through BindRequestBody and look at how absent, null and empty members differ. The Apply
 * tests skip JSON: they start from ValidRequest, change some fields and let Apply write into the
 * fixture's Config. Between them sit the tests for normalising notification credentials and for
 * making new credential references. Error texts are mostly compared in full, so a new wording or a
 * changed order of rules shows up here.
 */
#include <gtest/gtest.h>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/setup/apply.h"
#include "backend/internal/setup/notification_credentials.h"
#include "backend/internal/setup/request.h"

namespace kelpo::setup {
namespace {

using Map = std::map<std::string, std::string>;

Request ValidRequest() {
  Request r;
  r.admin_username = " opsadmin ";
  r.admin_email = " Admin@Example.COM ";
  r.admin_password = "Passw0rd12";
  r.server_port = 8443;
  r.dns_provider = " cloudflare ";
  r.dns_credential_ref = " secret://dns/setup-1 ";
  r.dns_verification_token = "token";
  r.web_hostname = " panel.example.com ";
  return r;
}

TEST(SetupRequestTest, BindsEveryKindOfMember) {
  core::Result<Request> r = BindRequestBody(R"({
    "admin_username": "ops", "server_port": 8443, "email_smtp_enabled": true,
    "email_http_credentials": {"token": "t"}, "email_http_headers": {},
    "recipients": ["a@x.com, b@x.com"], "email_retry_intervals_secs": [],
    "web_enabled": false, "https_mode": "proxy", "email_include_management_url": true})");
  // The result can only be dereferenced when it holds a request, so a failure has to end the test
  // here.
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->admin_username, "ops");
  EXPECT_EQ(r->server_port, 8443);
  EXPECT_EQ(r->email_smtp_enabled, std::optional<bool>(true));
  EXPECT_FALSE(r->email_http_enabled.has_value());
  EXPECT_EQ(r->email_http_credentials, (Map{{"token", "t"}}));
  // Given as {}, the headers must arrive as a present but empty map. If binding turned this into
  // absent, a client could no longer clear the configured headers.
  ASSERT_TRUE(r->email_http_headers.has_value());
  EXPECT_TRUE(r->email_http_headers->empty());
  ASSERT_TRUE(r->email_retry_intervals_secs.has_value());
  EXPECT_TRUE(r->email_retry_intervals_secs->empty());
  EXPECT_EQ(r->web_enabled, std::optional<bool>(false));
  EXPECT_TRUE(r->email_include_management_url);

  // Absent and null keep "not given" apart from "given empty".
  core::Result<Request> absent = BindRequestBody(R"({"email_http_headers": null, "web_enabled": null})");
  ASSERT_TRUE(absent.ok()) << absent.status().message();
  EXPECT_FALSE(absent->email_http_headers.has_value());
  // This key is missing from the body altogether, while the other two are null; both forms must
  // end as an empty optional.
  EXPECT_FALSE(absent->email_retry_intervals_secs.has_value());
  EXPECT_FALSE(absent->web_enabled.has_value());
}

TEST(SetupRequestTest, RefusesUnknownKeysWrongTypesAndOversizedBodies) {
  // Each body breaks a single rule: an unknown key, a wrong type at the top level of a member or
  // inside a map or list, a body that is no object, two values in a row, or no value at all.
  // Numbers in quotes are not converted.
  for (const char* body : {R"({"admin_user": "x"})", R"({"server_port": "8443"})", R"({"web_enabled": "yes"})",
                           R"({"recipients": "a@x.com"})", R"({"email_http_credentials": {"token": 1}})",
                           R"({"email_retry_intervals_secs": [1, "2"]})", R"([])", R"({} {})", ""}) {
    EXPECT_FALSE(BindRequestBody(body).ok()) << body;
  }
  // Well formed and with a known key, so only its size can get it refused: 65536 letters plus 22
  // bytes of JSON around them make 65558 bytes.
  const std::string big = R"({"admin_username": ")" + std::string(kRequestBodyLimit, 'a') + "\"}";
  EXPECT_FALSE(BindRequestBody(big).ok());
}

TEST(NotificationCredentialsTest, NormalizeByAuthMode) {
  // One credential map with its auth mode, both as a client might send them, before any trimming.
  struct Case {
    Map in;
    std::string mode;
    std::string error;  // empty: accepted
  };
  // The first two rows share an error because blank keys are dropped before the check for an empty
  // map. The mode is matched without regard to case or outer spaces, as " Bearer " and
  // "HMAC_SHA256" show. A blank value counts as missing: a blank account falls through to
  // identifier, while a blank token is refused. Credentials given with the mode none or with no
  // mode are refused too.
  const Case cases[] = {
      {{}, "bearer", "HTTP 通知凭据不能为空"},
      {{{"  ", "x"}}, "bearer", "HTTP 通知凭据不能为空"},
      {{{" token ", "t"}}, " Bearer ", ""},
      {{{"access_token", "t"}}, "bearer", ""},
      {{{"token", "  "}}, "bearer", "Bearer Token 凭据必须包含 token 或 access_token"},
      {{{"account", "u"}, {"password", "p"}}, "session", ""},
      {{{"account", " "}, {"identifier", "u"}, {"password", "p"}}, "session", ""},
      {{{"username", "u"}, {"password", ""}}, "session", "会话认证凭据必须包含账号和密码"},
      {{{"password", "p"}}, "session", "会话认证凭据必须包含账号和密码"},
      {{{"hmac_secret", "s"}}, "HMAC_SHA256", ""},
      {{{"key", " "}}, "hmac_sha256", "HMAC-SHA256 凭据必须包含签名密钥"},
      {{{"token", "t"}}, "none", "HTTP 通知认证方式无效"},
      {{{"token", "t"}}, "", "HTTP 通知认证方式无效"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeHTTPCredentials(c.in, c.mode);
    // Several rows share a mode, so the first key is added to tell them apart. An empty map has no
    // first entry to read, hence the check.
    SCOPED_TRACE(c.mode + " " + (c.in.empty() ? "" : c.in.begin()->first));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      // The kind is part of the contract as well as the text, since callers can tell bad input
      // from other failures by it.
      EXPECT_TRUE(got.status().Has(core::ErrorKind::kInvalidArgument));
    }
  }
  // Keys are trimmed, values kept exactly.
  auto kept = NormalizeHTTPCredentials({{" token ", " t "}, {"", "x"}}, "bearer");
  ASSERT_TRUE(kept.ok());
  // The entry with the blank key is gone, and the spaces around t survive because they may belong
  // to the secret.
  EXPECT_EQ(*kept, (Map{{"token", " t "}}));
}

TEST(NotificationCredentialsTest, NewReference) {
  core::FakeEnv env;  // random bytes count up from 0
  core::Result<std::string> ref = NewNotificationCredentialRef(&env);
  ASSERT_TRUE(ref.ok());
  // The 24 characters after the prefix carry 18 random bytes at six bits each. The fake's bytes
  // are predictable, so the whole reference can be compared.
  EXPECT_EQ(*ref, "secret://notification/AAECAwQFBgcICQoLDA0ODxAR");
  core::Result<std::string> next = NewNotificationCredentialRef(&env);
  ASSERT_TRUE(next.ok());
  // The fake goes on counting, so a second reference must differ; an equal one would mean that no
  // new random bytes were drawn.
  EXPECT_NE(*next, *ref);
  env.FailRandom(true);
  // Without random bytes there must be an error, not a reference that could be guessed or
  // repeated.
  EXPECT_FALSE(NewNotificationCredentialRef(&env).ok());
}

// Holds the configuration that Apply edits through a pointer. GoogleTest builds a new fixture for
// each test, but within one test cfg_ keeps what earlier runs wrote, so a test that calls Run
// repeatedly has to reset it.
class ApplyTest : public ::testing::Test {
 protected:
  // The outcome of the online DNS test is handed to Apply as a flag, so no DNS is needed here; by
  // default it counts as passed.
  core::Status Run(const Request& r, bool dns_passed = true) { return Apply(&cfg_, r, dns_passed, &env_); }
  core::FakeEnv env_;
  config::Config cfg_ = config::Default("/srv/kelpo");
};

TEST_F(ApplyTest, RuleFailuresInOrder) {
  // The edit is a plain function pointer, which works because none of the lambdas captures
  // anything. An empty message means that only part of the text is checked.
  struct Case {
    const char* name;
    void (*edit)(Request&);
    bool dns_passed;
    std::string message;
  };
  // Some rows break two rules at once to pin which is reported first. "blank user" also clears the
  // email, "port 0" also clears the provider, and "dns not tested" also clears the host name, yet
  // the earlier rule must win each time. The HTTPS mode is matched exactly: "Proxy" and " direct"
  // are refused, and the message quotes them unchanged.
  const Case cases[] = {
      {"blank user", [](Request& r) { r.admin_username = " "; r.admin_email = ""; }, true, "超级管理员用户名不能为空"},
      {"blank email", [](Request& r) { r.admin_email = "  "; r.server_port = 0; }, true, "超级管理员绑定邮箱不能为空"},
      {"display name", [](Request& r) { r.admin_email = "Ops <ops@example.com>"; }, true, "超级管理员绑定邮箱格式无效"},
      {"two addresses", [](Request& r) { r.admin_email = "a@x.com, b@x.com"; }, true, "超级管理员绑定邮箱格式无效"},
      {"short password", [](Request& r) { r.admin_password = "a1"; r.server_port = 0; }, true, ""},
      {"port 0", [](Request& r) { r.server_port = 0; r.dns_provider = ""; }, true, "主服务端口无效：0"},
      {"port 65536", [](Request& r) { r.server_port = 65536; }, true, "主服务端口无效：65536"},
      {"no provider", [](Request& r) { r.dns_provider = " "; r.dns_credential_ref = ""; }, true, "DNS 服务商不能为空"},
      {"no credential", [](Request& r) { r.dns_credential_ref = " "; }, true,
       "DNS 凭据引用不能为空；明文密钥不会直接写入配置文件"},
      {"dns not tested", [](Request& r) { r.web_hostname = ""; }, false, "DNS API 尚未通过验证测试"},
      {"no address", [](Request& r) { r.web_hostname = " "; }, true, "管理页面必须配置域名或公网 IP"},
      {"both addresses", [](Request& r) { r.web_public_ip = "203.0.113.5"; }, true, "管理页面不能同时配置域名和公网 IP"},
      {"bad ip", [](Request& r) { r.web_hostname = ""; r.web_public_ip = "203.0.113"; }, true, "管理页面公网 IP 格式无效"},
      {"mode case", [](Request& r) { r.https_mode = "Proxy"; }, true, "HTTPS 模式无效：Proxy"},
      {"mode space", [](Request& r) { r.https_mode = " direct"; }, true, "HTTPS 模式无效： direct"},
      {"smtp without ref", [](Request& r) { r.email_smtp_enabled = true; }, true, "启用 SMTP 通知后必须配置加密凭据引用"},
      {"validation", [](Request& r) { r.email_event_mode = "loud"; }, true, "通知事件模式无效：loud"},
      {"header", [](Request& r) { r.email_http_headers = Map{{" Authorization ", "x"}}; }, true,
       "HTTP 自定义请求头不允许覆盖安全头：Authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = ValidRequest();
    c.edit(r);
    // Starting over from the defaults keeps one case from passing or failing because of values an
    // earlier case left behind.
    cfg_ = config::Default("/srv/kelpo");
    const core::Status s = Run(r, c.dns_passed);
    ASSERT_FALSE(s.ok());
    if (c.message.empty()) {
      // The password rule's full wording is not fixed here; the message only has to mention the
      // administrator password.
      EXPECT_NE(s.message().find("管理员密码"), std::string::npos) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.message);
    }
  }
}

TEST_F(ApplyTest, WritesTheRequestIntoTheCopy) {
  Request r = ValidRequest();
  r.email_smtp_enabled = true;
  r.email_smtp_host = " smtp.example.com ";
  r.email_smtp_port = 465;
  r.email_smtp_username = " mailer ";
  r.email_smtp_mode = "implicit_tls";
  r.email_smtp_allow_plaintext_auth = true;
  r.email_http_enabled = true;
  r.email_provider = " custom ";
  r.email_endpoint = " https://mail.example.com ";
  r.email_http_path = "/send";
  r.email_http_auth_mode = "bearer";
  r.email_http_credential_ref = " secret://notification/old ";
  // Names and values are both trimmed, and the entry whose name is blank must vanish instead of
  // becoming a nameless header.
  r.email_http_headers = Map{{" X-Team ", " ops "}, {" ", "dropped"}};
  r.email_event_mode = "unified";
  r.email_include_certificate_serial = true;
  r.email_sender_email = " Sender@Example.com ";
  // An entry may hold several addresses separated by commas. After splitting, trimming and
  // dropping blanks and repeats, these four entries leave two addresses in order of first
  // appearance.
  r.recipients = {"a@x.com, b@x.com", " a@x.com ", "", " , "};
  r.email_timeout_secs = 30;
  r.email_retry_count = 1;
  r.email_retry_intervals_secs = std::vector<int64_t>{60};
  r.propagation_timeout_secs = 600;
  r.propagation_polling_interval_secs = 5;
  r.certificate_root = " /data/ssl ";
  r.https_mode = "proxy";
  // The request has no member for this reference, so it must already be in the configuration;
  // enabling SMTP without it is refused, as the failure table shows.
  cfg_.notification.smtp_credential_ref = "secret://notification/smtp";

  const core::Status s = Run(r);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(cfg_.setup_ready);
  EXPECT_EQ(cfg_.admin.username, "opsadmin");
  EXPECT_EQ(cfg_.admin.email, "admin@example.com");
  // The request has no separate ACME address; the administrator's normalised email serves for
  // both.
  EXPECT_EQ(cfg_.acme.account_email, "admin@example.com");
  // Bcrypt salts each hash, so the stored text differs from run to run and can only be checked
  // against the password.
  EXPECT_TRUE(auth::CheckPassword(cfg_.admin.password_hash, "Passw0rd12"));
  EXPECT_EQ(cfg_.server.port, 8443);
  EXPECT_EQ(cfg_.server.https_mode, "proxy");
  const config::NotificationConfig& n = cfg_.notification;
  EXPECT_TRUE(n.smtp_enabled);
  EXPECT_TRUE(n.http_enabled);
  EXPECT_EQ(n.smtp_host, "smtp.example.com");
  EXPECT_EQ(n.smtp_port, 465);
  EXPECT_EQ(n.smtp_username, "mailer");
  EXPECT_EQ(n.smtp_mode, "implicit_tls");
  EXPECT_TRUE(n.smtp_allow_plaintext_auth);
  EXPECT_EQ(n.smtp_credential_ref, "secret://notification/smtp");
  EXPECT_EQ(n.provider, "custom");
  EXPECT_EQ(n.endpoint, "https://mail.example.com");
  EXPECT_EQ(n.http_path, "/send");
  EXPECT_EQ(n.http_login_path, "/api/login");  // blank keeps the configured one
  EXPECT_EQ(n.http_auth_mode, "bearer");
  EXPECT_EQ(n.http_credential_ref, "secret://notification/old");
  EXPECT_EQ(n.http_headers, (Map{{"X-Team", "ops"}}));
  EXPECT_EQ(n.event_mode, "unified");
  EXPECT_TRUE(n.include_certificate_serial);
  EXPECT_FALSE(n.include_deployment_details);
  EXPECT_EQ(n.sender_name, "Kelpo");
  EXPECT_EQ(n.sender_email, "sender@example.com");
  EXPECT_EQ(n.recipients, (std::vector<std::string>{"a@x.com", "b@x.com"}));
  EXPECT_EQ(n.timeout_secs, 30);
  EXPECT_EQ(n.retry_count, 1);
  EXPECT_EQ(n.retry_intervals_secs, (std::vector<int64_t>{60}));
  EXPECT_EQ(cfg_.dns.provider, "cloudflare");
  EXPECT_EQ(cfg_.dns.credential_ref, "secret://dns/setup-1");
  // Follows from the dns_passed flag, which Run sets to true unless told otherwise.
  EXPECT_EQ(cfg_.dns.verification_state, "verified");
  EXPECT_EQ(cfg_.acme.propagation_timeout_secs, 600);
  EXPECT_EQ(cfg_.acme.propagation_polling_interval_secs, 5);
  EXPECT_EQ(cfg_.paths.certificate, "/data/ssl");
  EXPECT_EQ(cfg_.web.hostname, "panel.example.com");
  // The request leaves web_enabled absent, and absent reads as true.
  EXPECT_TRUE(cfg_.web.enabled);
  EXPECT_TRUE(cfg_.web.init_ready);
}

TEST_F(ApplyTest, DefaultsForAbsentValues) {
  Request r = ValidRequest();
  // An explicit false has to win over the default of true; a plain bool in the request could not
  // keep the two apart.
  r.web_enabled = false;
  cfg_.notification.smtp_credential_ref = "";
  ASSERT_TRUE(Run(r).ok());
  EXPECT_FALSE(cfg_.web.enabled);
  EXPECT_FALSE(cfg_.notification.http_enabled);
  EXPECT_FALSE(cfg_.notification.smtp_enabled);
  EXPECT_EQ(cfg_.server.https_mode, "direct");
  // With no sender or recipients given, both fall back to the administrator's address, in its
  // trimmed and lower-cased form.
  EXPECT_EQ(cfg_.notification.sender_email, "admin@example.com");
  EXPECT_EQ(cfg_.notification.recipients, (std::vector<std::string>{"admin@example.com"}));
  // Absent intervals keep the configured list, unlike the single 60 in the test above, which
  // replaced it.
  EXPECT_EQ(cfg_.notification.retry_intervals_secs, (std::vector<int64_t>{30, 120, 600}));
  EXPECT_EQ(cfg_.paths.certificate, "/srv/kelpo/Kelpo/ssl");
  // Zero in the request means not given, so the configured 900 stays.
  EXPECT_EQ(cfg_.acme.propagation_timeout_secs, 900);

  // A public IP alone passes the configuration rules.
  Request ip = ValidRequest();
  // The baseline sets a host name, and having both kinds of address is refused, so it has to be
  // cleared first.
  ip.web_hostname = "";
  ip.web_public_ip = " 2001:db8::1 ";
  // The first half of the test has already changed cfg_, so the second run needs the defaults
  // back.
  cfg_ = config::Default("/srv/kelpo");
  ASSERT_TRUE(Run(ip).ok());
  EXPECT_EQ(cfg_.web.public_ip, "2001:db8::1");
}

}  // namespace
}  // namespace kelpo::setup
