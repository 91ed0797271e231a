/*
 * Sends one fixed mail through DeliverSMTP to a server process and checks both ends: the returned
 * status, and the messages and AUTH attempts that the server recorded. The SMTPTest fixture keeps
 * certificates for the whole suite, while credentials, environment and mail are new for each test.
 * A typical case starts a Server, takes Settings for its port, changes the fields under test and
 * calls Deliver, which wires the fixture's fakes into the collaborators. env_ records the retry
 * waits, so the schedule can be checked from its list. The last test drives SMTPConn directly, for
 * the deadline and for cancellation.
 */
#include "backend/internal/notification/smtp_mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/notification/message.h"
#include "backend/internal/notification/smtp_conn.h"
#include "backend/internal/notification/smtp_server.h"
#include "backend/internal/notification/test_fakes.h"
#include "backend/internal/testsupport/silent_listener.h"

namespace kelpo::notification {
namespace {

using namespace std::chrono_literals;
using testing::SMTPServerOptions;
using testing::SMTPTestServer;

constexpr char kUser[] = "mailer";
constexpr char kPassword[] = "s3cret-pw";
constexpr char kRef[] = "secret://notification/smtp";

// Server certificates for localhost / 127.0.0.1, a root that trusts them and
// an unrelated root.
struct Certs {
  testsupport::TempDir dir;
  std::string chain, key, ca, other_ca;
  Certs() {
    certificate::testcerts::Spec leaf;
    leaf.dns = {"localhost"};
    leaf.ips = {"127.0.0.1"};
    const auto issued = certificate::testcerts::MakeChain({"localhost"}, leaf);
    const auto other = certificate::testcerts::MakeChain({"localhost"});
    chain = dir.Join("chain.pem");
    key = dir.Join("key.pem");
    ca = dir.Join("ca.pem");
    other_ca = dir.Join("other-ca.pem");
    testsupport::WriteAll(chain, issued.FullChain());
    testsupport::WriteAll(key, issued.leaf.key_pem);
    testsupport::WriteAll(ca, issued.root.cert_pem);
    testsupport::WriteAll(other_ca, other.root.cert_pem);
  }
};

class SMTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // gtest builds a new fixture for each test, so a test that puts other values under kRef leaves
  // the next one unaffected.
  SMTPTest() { creds_.Put(kRef, {{"username", kUser}, {"password", kPassword}}); }

  static std::unique_ptr<SMTPTestServer> Server(SMTPServerOptions o) {
    if (o.mode != "plain") {
      o.cert_file = certs_->chain;
      o.key_file = certs_->key;
    }
    auto server = std::make_unique<SMTPTestServer>(std::move(o));
    EXPECT_TRUE(server->ok()) << "aiosmtpd did not start (python3-aiosmtpd installed?)";
    return server;
  }

  // The client's mode for a server in "implicit" mode is "implicit_tls". retry_count keeps its
  // default, and the expected texts with 已重试 0 次 depend on that being 0.
  static config::NotificationConfig Settings(int port, const std::string& mode) {
    config::NotificationConfig s;
    s.smtp_enabled = true;
    s.smtp_host = "127.0.0.1";
    s.smtp_port = port;
    s.smtp_mode = mode;
    s.timeout_secs = 10;
    return s;
  }

  // An empty ca_file selects the root that issued the server's certificate, and an empty
  // server_name keeps the host handed to smtp_tls, so a test passes an argument just for the check
  // it wants to fail.
  core::Status Deliver(const config::NotificationConfig& s, const std::string& ca_file = "",
                       const std::string& server_name = "") {
    const std::string ca = ca_file.empty() ? certs_->ca : ca_file;
    Collaborators deps{.credentials = &creds_, .env = &env_};
    deps.smtp_tls = [ca, server_name](const std::string& host) {
      return TLSSettings{.server_name = server_name.empty() ? host : server_name, .ca_file = ca};
    };
    deps.zone = FixedUTCOffset(8h);
    return DeliverSMTP(core::Context::Background(), s, deps, mail_);
  }

  // Matches the delivered bytes only while env_.Now() returns the time used for the delivery and
  // the zone is the one set in Deliver.
  std::string ExpectedMessage() { return BuildMessage(mail_, env_.Now(), FixedUTCOffset(8h)); }

  static void ExpectNoSecret(const core::Status& s) {
    EXPECT_EQ(s.message().find(kPassword), std::string::npos) << s.message();
  }

  static Certs* certs_;
  core::FakeEnv env_;
  testing::FakeCredentials creds_;
  // The text ends with a line that starts with a dot and a line that is just a dot. SMTP takes a
  // lone dot as the end of the data, so a mail sent without stuffing or encoding could be cut
  // short there.
  MailContent mail_{.sender = "noreply@example.com",
                    .sender_name = "Kelpo 通知",
                    .recipients = {"ops@example.com", "dev@example.com"},
                    .subject = "[Kelpo] 证书续期：a.example.com（成功）",
                    .text = "Kelpo 证书管理服务通知\n任务状态：成功\n.leading dot\n."};
};

Certs* SMTPTest::certs_ = nullptr;

TEST_F(SMTPTest, PlainWithoutAuthenticationDeliversTheExactBytes) {
  auto server = Server({.mode = "plain"});
  const core::Status st = Deliver(Settings(server->port(), "plain"));
  ASSERT_TRUE(st.ok()) << st.message();
  const auto got = server->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, ExpectedMessage());
  EXPECT_EQ(got[0].envelope["mail_from"], "noreply@example.com");
  EXPECT_EQ(got[0].envelope["rcpt_tos"], nlohmann::json({"ops@example.com", "dev@example.com"}));
  EXPECT_EQ(got[0].envelope["tls"], false);
  EXPECT_TRUE(got[0].envelope["login"].is_null());
  EXPECT_TRUE(server->AuthAttempts().empty());
}

// The rows also vary where the login comes from. Row one takes the name from the settings and row
// two from the credential. In row three " " counts as no name, so "email" and "pass" are used; in
// row four the name is "account" and the blank "password" gives way to "pass".
TEST_F(SMTPTest, TLSModesWithPlainAuthentication) {
  struct Case {
    std::string server_mode, client_mode, username;
    secretstore::Values credential;
  } cases[] = {
      {"starttls", "starttls", kUser, {{"password", kPassword}}},
      {"starttls", "starttls", "", {{"username", kUser}, {"password", kPassword}}},
      {"implicit", "implicit_tls", " ", {{"email", kUser}, {"pass", kPassword}}},
      {"implicit", "implicit_tls", "", {{"account", kUser}, {"password", " "}, {"pass", kPassword}}},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps the counts of one message and one AUTH line free of
    // earlier rows.
    auto server = Server({.mode = c.server_mode, .user = kUser, .password = kPassword});
    creds_.Put(kRef, c.credential);
    auto s = Settings(server->port(), c.client_mode);
    s.smtp_username = c.username;
    s.smtp_credential_ref = kRef;
    const core::Status st = Deliver(s);
    ASSERT_TRUE(st.ok()) << c.client_mode << ": " << st.message();
    const auto got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, ExpectedMessage());
    EXPECT_EQ(got[0].envelope["tls"], true);
    EXPECT_EQ(got[0].envelope["login"], kUser);
    EXPECT_EQ(server->AuthAttempts(), std::vector<std::string>{"PLAIN ok"});
  }
}

TEST_F(SMTPTest, EachRefusedStepHasItsOwnMessage) {
  // The server expects another password than the one stored under kRef, so AUTH is refused in each
  // attempt. With retry_count 1 there are two attempts, hence two refusals, and one wait of 5 s
  // between them, none after the last.
  auto auth_server = Server({.mode = "starttls", .user = kUser, .password = "another-password"});
  auto s = Settings(auth_server->port(), "starttls");
  s.smtp_credential_ref = kRef;
  s.retry_count = 1;
  s.retry_intervals_secs = {5};
  core::Status st = Deliver(s);
  EXPECT_TRUE(core::StartsWith(st.message(), "发送 SMTP 通知失败，已重试 1 次：SMTP 认证失败：SMTP 服务器返回 535"))
      << st.message();
  ExpectNoSecret(st);
  EXPECT_EQ(auth_server->AuthAttempts(), (std::vector<std::string>{"PLAIN refused", "PLAIN refused"}));
  EXPECT_EQ(env_.Sleeps(), std::vector<core::Duration>{5s});
  EXPECT_TRUE(auth_server->Messages().empty());

  // The second of the two recipients is refused; the mail must then not go to the first either.
  auto rcpt_server = Server({.mode = "plain", .reject_prefix = "dev@"});
  st = Deliver(Settings(rcpt_server->port(), "plain"));
  EXPECT_EQ(st.message(),
            "发送 SMTP 通知失败，已重试 0 次：设置 SMTP 收件人失败：SMTP 服务器返回 550 5.1.1 mailbox unavailable");
  EXPECT_TRUE(rcpt_server->Messages().empty());

  // The server offers no STARTTLS, and the client has to fail rather than carry on in the clear,
  // so no message may arrive.
  auto plain_server = Server({.mode = "plain"});
  s = Settings(plain_server->port(), "starttls");
  s.retry_count = 1;
  st = Deliver(s);
  EXPECT_EQ(st.message(), "发送 SMTP 通知失败，已重试 1 次：SMTP 服务器不支持 STARTTLS");
  EXPECT_TRUE(plain_server->Messages().empty());

  s = Settings(plain_server->port(), "plain");
  s.smtp_username = kUser;
  s.smtp_credential_ref = kRef;
  creds_.Put(kRef, {{"username", kUser}});
  EXPECT_EQ(Deliver(s).message(), "发送 SMTP 通知失败，已重试 0 次：SMTP 凭据中缺少密码");

  // Nothing listens on a port taken and released again; an IPv6 host is
  // dialled in brackets with or without them in the setting.
  const int port = testsupport::FreePort();
  for (const char* host : {"127.0.0.1", "[::1]", "::1"}) {
    s = Settings(port, "plain");
    s.smtp_host = host;
    st = Deliver(s);
    const std::string shown = std::string(host) == "127.0.0.1" ? host : "[::1]";
    EXPECT_TRUE(core::StartsWith(st.message(), "发送 SMTP 通知失败，已重试 0 次：连接 SMTP 服务器失败：dial tcp " +
                                                   shown + ":" + std::to_string(port)))
        << st.message();
  }
}

// Once the server has accepted the data, another attempt would deliver a second copy. So the QUIT
// error comes back without the retry prefix and the waits of 30 s and 120 s never start, though
// the result is still an error.
TEST_F(SMTPTest, AcceptedMailIsNotSentAgainWhenQuitFails) {
  auto server = Server({.mode = "plain", .quit_reply = "451 4.3.0 try later"});
  auto s = Settings(server->port(), "plain");
  s.retry_count = 2;
  s.retry_intervals_secs = {30, 120};
  EXPECT_EQ(Deliver(s).message(), "关闭 SMTP 会话失败：SMTP 服务器返回 451 4.3.0 try later");
  EXPECT_EQ(server->Messages().size(), 1u);
  EXPECT_TRUE(env_.Sleeps().empty());
}

TEST_F(SMTPTest, CredentialsOnAPlainConnection) {
  auto server = Server({.mode = "plain", .user = kUser, .password = kPassword});
  auto s = Settings(server->port(), "plain");
  s.smtp_credential_ref = kRef;

  // Not allowed: refused before any AUTH command reaches the server.
  core::Status st = Deliver(s);
  EXPECT_EQ(st.message(), "发送 SMTP 通知失败，已重试 0 次：SMTP 明文连接禁止认证，请启用 TLS 或明确允许明文认证");
  EXPECT_TRUE(server->AuthAttempts().empty());
  EXPECT_TRUE(server->Messages().empty());

  // Allowed, but the server is not named as this machine: PLAIN is not sent
  // over the unencrypted connection.
  auto other = Server({.mode = "plain", .host = "127.0.0.2", .user = kUser, .password = kPassword});
  auto remote = Settings(other->port(), "plain");
  remote.smtp_host = "127.0.0.2";
  remote.smtp_credential_ref = kRef;
  remote.smtp_allow_plaintext_auth = true;
  EXPECT_EQ(Deliver(remote).message(),
            "发送 SMTP 通知失败，已重试 0 次：SMTP 认证失败：连接未加密，拒绝向非本机服务器发送密码");
  EXPECT_TRUE(other->AuthAttempts().empty());

  // Allowed, and the server is this machine.
  s.smtp_allow_plaintext_auth = true;
  st = Deliver(s);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(server->Messages().size(), 1u);
  EXPECT_EQ(server->Messages()[0].envelope["login"], kUser);
  EXPECT_EQ(server->Messages()[0].envelope["tls"], false);
}

// Rows one and two use a root that did not issue the certificate; rows three and four use the
// right root but a name the certificate lacks. The prefix tells where the handshake ran: as part
// of connecting for implicit TLS, as a step of its own for STARTTLS.
TEST_F(SMTPTest, UntrustedServerCertificatesAreRefused) {
  struct Case {
    std::string server_mode, client_mode, ca_file, server_name, want_prefix;
  } cases[] = {
      {"implicit", "implicit_tls", "other", "", "连接 SMTP 服务器失败：服务器证书校验失败："},
      {"starttls", "starttls", "other", "", "建立 SMTP STARTTLS 连接失败：服务器证书校验失败："},
      {"implicit", "implicit_tls", "", "mail.example.com", "连接 SMTP 服务器失败：服务器证书校验失败："},
      {"starttls", "starttls", "", "mail.example.com", "建立 SMTP STARTTLS 连接失败：服务器证书校验失败："},
  };
  for (const auto& c : cases) {
    auto server = Server({.mode = c.server_mode, .user = kUser, .password = kPassword});
    auto s = Settings(server->port(), c.client_mode);
    s.smtp_credential_ref = kRef;
    const core::Status st = Deliver(s, c.ca_file == "other" ? certs_->other_ca : "", c.server_name);
    EXPECT_TRUE(core::StartsWith(st.message(), "发送 SMTP 通知失败，已重试 0 次：" + c.want_prefix)) << st.message();
    EXPECT_TRUE(server->AuthAttempts().empty());
    EXPECT_TRUE(server->Messages().empty());
  }
}

// These faults are found before the retry schedule starts, so the texts lack the 发送 SMTP 通知失败
// prefix and the count of retries.
TEST_F(SMTPTest, SettingsFaultsBeforeTheAttempts) {
  auto s = Settings(25, "starttls");
  s.smtp_host = "  ";
  EXPECT_EQ(Deliver(s).message(), "SMTP 主机不能为空");

  s = Settings(25, "starttls");
  s.smtp_credential_ref = "secret://notification/missing";
  EXPECT_EQ(Deliver(s).message(), "读取 SMTP 通知凭据失败：敏感凭据不存在");

  s.smtp_credential_ref = kRef;
  const Collaborators no_reader{.env = &env_};
  EXPECT_EQ(DeliverSMTP(core::Context::Background(), s, no_reader, mail_).message(), "SMTP 通知凭据存储未配置");
}

TEST(SMTPConnTest, ReadsStopAtTheDeadlineOrWhenCancelled) {
  const testsupport::SilentListener peer;
  ASSERT_TRUE(peer.ok());
  const auto later = SMTPConn::Clock::now() + 1h;

  auto conn = SMTPConn::Dial(core::Context::Background(), "127.0.0.1", peer.port(), later);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  (*conn)->SetDeadline(SMTPConn::Clock::now() - 1ms);
  // Live sees the deadline 1 ms in the past before the first recv, so the call returns without
  // waiting.
  auto line = (*conn)->ReadLine(512);
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.status().Has(core::ErrorKind::kDeadlineExceeded)) << line.status().message();

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  conn = SMTPConn::Dial(ctx, "127.0.0.1", peer.port(), later);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The connection keeps the context given to Dial and sees this cancellation; its deadline is
  // still an hour off, so kCanceled has to come from the context.
  cancel();
  line = (*conn)->ReadLine(512);
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.status().Has(core::ErrorKind::kCanceled)) << line.status().message();
  EXPECT_FALSE((*conn)->Write("QUIT\r\n").ok());
}

}  // namespace
}  // namespace kelpo::notification
