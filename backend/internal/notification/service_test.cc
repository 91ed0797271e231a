/*
 * Exercises Service with a mail API client that fails on each call and, where needed, a local SMTP
 * test server. The fixture owns the fakes and lends them to the service by pointer, and call
 * counters show whether a channel was reached. Error texts are compared in full because joining
 * them is part of what Send does.
 */
#include "backend/internal/notification/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/notification/smtp_server.h"
#include "backend/internal/notification/test_fakes.h"

namespace kelpo::notification {
namespace {

using namespace std::chrono_literals;

// A mail API that cannot be reached.
class UnreachableHTTP : public httpclient::Client {
 public:
  core::Result<httpclient::Response> Do(const core::Context&, const httpclient::Request&) override {
    ++calls;
    return core::Status::Error("连接被拒绝", core::ErrorKind::kUnavailable);
  }
  std::atomic<int> calls{0};
};

// Both channels are left at their default, off. A test switches on what it needs.
config::NotificationConfig Settings() {
  config::NotificationConfig s;
  s.endpoint = "https://mail.example.com";
  s.http_path = "/api/email/send";
  s.http_auth_mode = "bearer";
  s.http_credential_ref = "secret://notification/http";
  s.event_mode = "detailed";
  s.sender_name = "Kelpo";
  s.sender_email = "noreply@example.com";
  s.recipients = std::vector<std::string>{"ops@example.com"};
  s.timeout_secs = 10;
  s.smtp_host = "127.0.0.1";
  s.smtp_mode = "plain";
  return s;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { creds_.Put("secret://notification/http", {{"token", "tok"}}); }
  // The service holds pointers into the fixture, so it must not outlive the test. The request
  // identifier and TLS functions are left unset and get the defaults.
  Service Make(const config::NotificationConfig& s) {
    return Service(s, Collaborators{.credentials = &creds_, .http = &http_, .env = &env_, .zone = FixedUTCOffset(8h)});
  }
  const Event event_{.type = "certificate_renewal", .status = "success", .domain = "a.example.com"};
  core::FakeEnv env_;
  testing::FakeCredentials creds_;
  UnreachableHTTP http_;
};

TEST_F(ServiceTest, NothingEnabledDoesNothing) {
  auto s = Settings();
  // The broken sender and the empty credential would fail if they were used, so success shows that
  // Send returned before touching either.
  s.sender_email = "Kelpo <broken";
  creds_.Put("secret://notification/http", {});
  EXPECT_TRUE(Make(s).Send(core::Context::Background(), event_).ok());
  EXPECT_EQ(creds_.reads(), 0);
  EXPECT_EQ(http_.calls, 0);
}

TEST_F(ServiceTest, AFailingMailAPIDoesNotStopSMTP) {
  testing::SMTPTestServer smtp({.mode = "plain"});
  ASSERT_TRUE(smtp.ok());
  auto s = Settings();
  s.http_enabled = true;
  s.smtp_enabled = true;
  s.smtp_port = smtp.port();
  const core::Status st = Make(s).Send(core::Context::Background(), event_);
  // SMTP succeeded, so the HTTP error stands alone. Zero retries still means one call.
  EXPECT_EQ(st.message(), "发送邮件通知失败，已重试 0 次：请求邮件服务失败：连接被拒绝");
  EXPECT_EQ(http_.calls, 1);
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_NE(smtp.Messages()[0].data.find("Subject: =?UTF-8?Q?"), std::string::npos);
}

TEST_F(ServiceTest, BothChannelsFailingAreReportedOnePerLine) {
  auto s = Settings();
  s.http_enabled = true;
  s.smtp_enabled = true;
  // An empty host makes SMTP fail without a server.
  s.smtp_host = "";
  const core::Status st = Make(s).Send(core::Context::Background(), event_);
  EXPECT_EQ(st.message(), "发送邮件通知失败，已重试 0 次：请求邮件服务失败：连接被拒绝\nSMTP 主机不能为空");

  // Content faults are reported by each enabled channel.
  s.sender_email = "Kelpo <noreply@example.com>";
  // Content is built once for each channel, so the same fault appears twice.
  EXPECT_EQ(Make(s).Send(core::Context::Background(), event_).message(), "通知发件人地址格式无效\n通知发件人地址格式无效");
}

TEST_F(ServiceTest, EndedContextSendsNothing) {
  auto s = Settings();
  s.http_enabled = true;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before Send starts, so the check ahead of the channels must stop it.
  cancel();
  EXPECT_TRUE(Make(s).Send(ctx, event_).Has(core::ErrorKind::kCanceled));
  EXPECT_EQ(http_.calls, 0);
}

TEST(RequestIDTest, SixteenRandomBytesInHex) {
  core::FakeEnv env;
  // The fake source counts upwards and goes on where it stopped, so the second identifier begins
  // at 10.
  EXPECT_EQ(NewRequestID(&env), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(NewRequestID(&env), "101112131415161718191a1b1c1d1e1f");
  env.FailRandom(true);
  EXPECT_EQ(NewRequestID(&env), "");
}

}  // namespace
}  // namespace kelpo::notification
