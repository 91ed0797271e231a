/*
 * Checks a setup request and copies it into a configuration in two phases. All checks on the
 * request itself, and the password hashing, come before the first write, so those refusals leave
 * the configuration untouched. The fields are then copied, with the notification part in a helper,
 * and the finished configuration is validated as a whole. Optional request fields follow different
 * rules: some keep the old value when blank or zero, others overwrite it.
 */
#include "backend/internal/setup/apply.h"

#include <algorithm>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/config/email.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "backend/internal/passwordpolicy/policy.h"

namespace kelpo::setup {
namespace {

using core::IsBlank;
using core::Status;
using core::TrimSpace;

Status Invalid(std::string message) { return Status::Error(std::move(message), core::ErrorKind::kInvalidArgument); }

// Fields guarded by a blank or zero test keep their old value when the request leaves them out;
// the others are overwritten, so a blank clears them. The SMTP credential reference is not touched
// here and stays as the caller set it.
void WriteNotification(const Request& req, const std::string& admin_email, config::NotificationConfig* n) {
  // A switch missing from the request means off, even if the running configuration had it on.
  n->http_enabled = req.email_http_enabled.value_or(false);
  n->smtp_enabled = req.email_smtp_enabled.value_or(false);
  n->smtp_host = TrimSpace(req.email_smtp_host);
  // Only zero keeps the old port. Other values are written as they are and left to the final
  // validation.
  if (req.email_smtp_port != 0) n->smtp_port = req.email_smtp_port;
  n->smtp_username = TrimSpace(req.email_smtp_username);
  if (!IsBlank(req.email_smtp_mode)) n->smtp_mode = req.email_smtp_mode;
  n->smtp_allow_plaintext_auth = req.email_smtp_allow_plaintext_auth;
  n->provider = TrimSpace(req.email_provider);
  n->endpoint = TrimSpace(req.email_endpoint);
  if (!IsBlank(req.email_http_path)) n->http_path = req.email_http_path;
  if (!IsBlank(req.email_http_login_path)) n->http_login_path = req.email_http_login_path;
  if (!IsBlank(req.email_http_auth_mode)) n->http_auth_mode = req.email_http_auth_mode;
  n->http_credential_ref = TrimSpace(req.email_http_credential_ref);
  // Missing headers keep the old ones, while an empty map removes them all. Names are trimmed and
  // blank ones dropped; if two names become equal, the one visited later wins.
  if (req.email_http_headers) {
    std::map<std::string, std::string> headers;
    for (const auto& [key, value] : *req.email_http_headers) {
      std::string k = TrimSpace(key);
      if (!k.empty()) headers[std::move(k)] = TrimSpace(value);
    }
    n->http_headers = std::move(headers);
  }
  if (!IsBlank(req.email_event_mode)) n->event_mode = req.email_event_mode;
  n->include_deployment_details = req.email_include_deployment_details;
  n->include_certificate_serial = req.email_include_certificate_serial;
  n->include_management_url = req.email_include_management_url;
  if (!IsBlank(req.email_sender_name)) n->sender_name = req.email_sender_name;
  n->sender_email = core::ToLower(TrimSpace(req.email_sender_email));
  // The fallback address was already trimmed and put in lower case by Apply.
  if (n->sender_email.empty()) n->sender_email = admin_email;
  std::vector<std::string> recipients = SplitRecipients(req.recipients);
  if (recipients.empty()) recipients.push_back(admin_email);
  n->recipients = std::move(recipients);
  // Zero and negative values both keep the old setting, here and for the retry count. The list of
  // intervals is replaced whenever it is present, even by an empty one.
  if (req.email_timeout_secs > 0) n->timeout_secs = req.email_timeout_secs;
  if (req.email_retry_count > 0) n->retry_count = req.email_retry_count;
  if (req.email_retry_intervals_secs) n->retry_intervals_secs = *req.email_retry_intervals_secs;
}

}  // namespace

// The entries "a, b" and "b,,c" give a, b, c. Parts are compared after trimming and with case, so
// "A" and "a" both stay.
std::vector<std::string> SplitRecipients(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    for (const std::string& part : core::Split(entry, ',')) {
      std::string r = TrimSpace(part);
      if (r.empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Status Apply(config::Config* copy, const Request& req, bool dns_test_passed, core::Env* env) {
  const std::string username = TrimSpace(req.admin_username);
  if (username.empty()) return Invalid("超级管理员用户名不能为空");
  const std::string email = core::ToLower(TrimSpace(req.admin_email));
  if (email.empty()) return Invalid("超级管理员绑定邮箱不能为空");
  if (!config::IsPlainEmailAddress(email)) return Invalid("超级管理员绑定邮箱格式无效");
  KELPO_RETURN_IF_ERROR(passwordpolicy::Validate(req.admin_password, req.admin_username));
  if (req.server_port < 1 || req.server_port > 65535) {
    return Invalid("主服务端口无效：" + std::to_string(req.server_port));
  }
  if (IsBlank(req.dns_provider)) return Invalid("DNS 服务商不能为空");
  if (IsBlank(req.dns_credential_ref)) return Invalid("DNS 凭据引用不能为空；明文密钥不会直接写入配置文件");
  if (!dns_test_passed) return Invalid("DNS API 尚未通过验证测试");
  const std::string hostname = TrimSpace(req.web_hostname);
  const std::string public_ip = TrimSpace(req.web_public_ip);
  // Exactly one of host name and public IP must be given; this line refuses neither and the next
  // refuses both.
  if (hostname.empty() && public_ip.empty()) return Invalid("管理页面必须配置域名或公网 IP");
  if (!hostname.empty() && !public_ip.empty()) return Invalid("管理页面不能同时配置域名和公网 IP");
  if (!public_ip.empty() && !core::IsIPLiteral(public_ip)) return Invalid("管理页面公网 IP 格式无效");
  // Only an empty mode becomes "direct". The value is not trimmed, so " direct" is refused.
  const std::string https_mode = req.https_mode.empty() ? "direct" : req.https_mode;
  if (https_mode != "direct" && https_mode != "proxy") return Invalid("HTTPS 模式无效：" + req.https_mode);
  // Bcrypt is slow by design, so hashing waits until the cheaper checks have passed. It still
  // comes before the first write, so a hashing error leaves the configuration unchanged.
  core::Result<std::string> hash = auth::HashPassword(req.admin_password, env);
  if (!hash.ok()) return Status::Wrap("生成管理员密码摘要失败：", hash.status());

  copy->admin.username = username;
  copy->admin.email = email;
  copy->admin.password_hash = *hash;
  copy->acme.account_email = email;
  copy->server.port = req.server_port;
  copy->server.https_mode = https_mode;
  WriteNotification(req, email, &copy->notification);
  copy->dns.provider = TrimSpace(req.dns_provider);
  copy->dns.credential_ref = TrimSpace(req.dns_credential_ref);
  copy->dns.verification_state = "verified";
  // Zero keeps the configured timeout, and the polling interval below follows the same rule.
  if (req.propagation_timeout_secs != 0) copy->acme.propagation_timeout_secs = req.propagation_timeout_secs;
  if (req.propagation_polling_interval_secs != 0) {
    copy->acme.propagation_polling_interval_secs = req.propagation_polling_interval_secs;
  }
  if (!IsBlank(req.certificate_root)) copy->paths.certificate = TrimSpace(req.certificate_root);
  // Both fields are written although one is empty, which clears an address of the other kind left
  // over from the running configuration.
  copy->web.hostname = hostname;
  copy->web.public_ip = public_ip;
  // Unlike the notification switches, a missing value here means on.
  copy->web.enabled = req.web_enabled.value_or(true);
  copy->web.init_ready = true;
  copy->setup_ready = true;

  // Tested on the copy rather than the request, because the copy is where the caller puts the SMTP
  // reference.
  if (copy->notification.smtp_enabled && IsBlank(copy->notification.smtp_credential_ref)) {
    return Invalid("启用 SMTP 通知后必须配置加密凭据引用");
  }
  // Also covers values kept from the running configuration, which the checks above never looked
  // at.
  return copy->Validate();
}

}  // namespace kelpo::setup
