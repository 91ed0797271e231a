/*
 * Sends one mail over SMTP. DeliverSMTP builds a short-lived SMTPDelivery whose Run checks the
 * host, loads the credential once and hands Attempt to the retry loop. Each attempt opens a new
 * connection and goes through TLS, login, envelope and body in that order, so no state of a failed
 * session is reused. A failed goodbye after acceptance travels outside the loop, in quit_error_.
 */
#include "backend/internal/notification/smtp_mail.h"

#include <algorithm>
#include <chrono>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "backend/internal/notification/credentials.h"
#include "backend/internal/notification/message.h"
#include "backend/internal/notification/retry.h"
#include "backend/internal/notification/smtp_client.h"

namespace kelpo::notification {
namespace {

using core::Status;

// Loopback names on which PLAIN may run without TLS (the credentials never
// leave the machine).
bool IsLocalServerName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Holds references to the caller's settings, collaborators and mail, so it must not outlive them;
// DeliverSMTP keeps it on its own stack.
class SMTPDelivery {
 public:
  SMTPDelivery(const config::NotificationConfig& settings, const Collaborators& deps, const MailContent& mail)
      : settings_(settings),
        deps_(deps),
        mail_(mail),
        host_(core::TrimSpace(settings.smtp_host)),
        timeout_(std::chrono::seconds(std::max<int64_t>(settings.timeout_secs, 1))) {}

  // Faults in the host or credential return before the retry loop starts, so they cost no attempt
  // and carry no retry prefix.
  Status Run(const core::Context& ctx) {
    if (host_.empty()) return Status::Error("SMTP 主机不能为空", core::ErrorKind::kInvalidArgument);
    const std::string ref = core::TrimSpace(settings_.smtp_credential_ref);
    if (!ref.empty()) {
      if (deps_.credentials == nullptr) return Status::Error("SMTP 通知凭据存储未配置", core::ErrorKind::kUnavailable);
      auto values = deps_.credentials->Get(ctx, ref);
      if (!values.ok()) return Status::Wrap("读取 SMTP 通知凭据失败：", values.status());
      credential_ = std::move(*values);
    }
    const RetryPolicy policy{settings_.retry_count, settings_.retry_intervals_secs};
    KELPO_RETURN_IF_ERROR(
        RunWithRetries(ctx, deps_.env, policy, "发送 SMTP 通知失败", [&](int64_t) { return Attempt(ctx); }));
    // Reached only once an attempt has succeeded, so an error here means the mail was accepted but
    // the session did not close properly.
    return quit_error_;
  }

 private:
  TLSSettings TLSFor() const { return deps_.smtp_tls ? deps_.smtp_tls(host_) : DefaultTLSSettings(host_); }

  Status Attempt(const core::Context& ctx) {
    const std::string dial_host = SMTPDialHost(host_);
    const std::string& mode = settings_.smtp_mode;
    // The timeout covers one phase, not the whole attempt: with 10 seconds, dialling gets 10, an
    // implicit TLS handshake a fresh 10, and the dialogue starts with another 10.
    auto conn = SMTPConn::Dial(ctx, dial_host, static_cast<int>(settings_.smtp_port), SMTPConn::Clock::now() + timeout_);
    if (!conn.ok()) return Status::Wrap("连接 SMTP 服务器失败：", conn.status());
    if (mode == "implicit_tls") {
      (*conn)->SetDeadline(SMTPConn::Clock::now() + timeout_);
      if (Status s = (*conn)->StartTLS(TLSFor()); !s.ok()) return Status::Wrap("连接 SMTP 服务器失败：", s);
    }
    (*conn)->SetDeadline(SMTPConn::Clock::now() + timeout_);
    SMTPClient client(std::move(*conn));
    if (Status s = client.Hello(); !s.ok()) return Status::Wrap("初始化 SMTP 客户端失败：", s);

    // The upgrade has to come before the login below, which refuses to send a password to a remote
    // host while client.tls() is false.
    if (mode == "starttls") {
      if (!client.Extension("STARTTLS")) return Status::Error("SMTP 服务器不支持 STARTTLS");
      if (Status s = client.StartTLS(TLSFor()); !s.ok()) return Status::Wrap("建立 SMTP STARTTLS 连接失败：", s);
    }

    std::string username = core::TrimSpace(settings_.smtp_username);
    // The setting wins over the credential, and blank values are skipped: {"account": "mailer",
    // "password": " ", "pass": "x"} logs in as mailer with x. Without a username, login is skipped
    // altogether.
    if (username.empty()) username = FirstNonBlank(credential_, {"username", "account", "email"});
    if (!username.empty()) {
      const std::string password = FirstNonBlank(credential_, {"password", "pass"});
      if (password.empty()) return Status::Error("SMTP 凭据中缺少密码", core::ErrorKind::kInvalidArgument);
      if (mode == "plain" && !settings_.smtp_allow_plaintext_auth) {
        return Status::Error("SMTP 明文连接禁止认证，请启用 TLS 或明确允许明文认证",
                             core::ErrorKind::kInvalidArgument);
      }
      // Second gate, independent of the mode: it looks at the connection itself. dial_host has
      // lost its brackets, so "[::1]" matches the local name "::1".
      if (!client.tls() && !IsLocalServerName(dial_host)) {
        return Status::Wrap("SMTP 认证失败：", Status::Error("连接未加密，拒绝向非本机服务器发送密码"));
      }
      if (Status s = client.AuthPlain(username, password); !s.ok()) return Status::Wrap("SMTP 认证失败：", s);
    }

    if (Status s = client.Mail(mail_.sender); !s.ok()) return Status::Wrap("设置 SMTP 发件人失败：", s);
    // One refused recipient ends the attempt before DATA, so the accepted ones get nothing either.
    for (const auto& r : mail_.recipients) {
      if (Status s = client.Rcpt(r); !s.ok()) return Status::Wrap("设置 SMTP 收件人失败：", s);
    }
    if (Status s = client.Data(); !s.ok()) return Status::Wrap("打开 SMTP 邮件数据通道失败：", s);
    // Built anew in each attempt, with the clock reading of that attempt.
    const std::string message = BuildMessage(mail_, deps_.env->Now(), deps_.zone ? deps_.zone : SystemUTCOffset);
    if (Status s = client.WriteData(message); !s.ok()) return Status::Wrap("写入 SMTP 邮件内容失败：", s);
    if (Status s = client.EndData(); !s.ok()) return Status::Wrap("提交 SMTP 邮件失败：", s);
    // The server has taken the mail: a failed QUIT is reported, but sending
    // again would deliver the mail twice.
    quit_error_ = Status::Wrap("关闭 SMTP 会话失败：", client.Quit());
    return Status::OK();
  }

  const config::NotificationConfig& settings_;
  const Collaborators& deps_;
  const MailContent& mail_;
  const std::string host_;
  const std::chrono::seconds timeout_;
  secretstore::Values credential_;
  Status quit_error_;
};

}  // namespace

std::string SMTPDialHost(const std::string& host) {
  std::string h = core::TrimSpace(host);
  // The size test keeps front() and back() off an empty string. "[::1]" has 5 characters, so
  // substr(1, 3) gives "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

core::Status DeliverSMTP(const core::Context& ctx, const config::NotificationConfig& settings,
                         const Collaborators& deps, const MailContent& mail) {
  // Checked first because the retry loop and Attempt both use env.
  if (deps.env == nullptr) return Status::Error("通知服务未初始化");
  SMTPDelivery delivery(settings, deps, mail);
  return delivery.Run(ctx);
}

}  // namespace kelpo::notification
