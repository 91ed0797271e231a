// The rules a configuration record must satisfy before it is used or stored.
#include <initializer_list>
#include <string_view>

#include "backend/internal/config/config.h"
#include "backend/internal/config/email.h"
#include "backend/internal/config/net_text.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

using core::IsBlank;
using core::Status;

// Carries the message with no wrapped cause, so callers see the rule's own text and can tell bad
// input by its kind.
Status Invalid(std::string message) { return Status::Error(std::move(message), core::ErrorKind::kInvalidArgument); }

// Exact, case-sensitive match: "Direct" is refused where "direct" is allowed, and nothing is
// trimmed first.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Both ends are inclusive, so ports 1 and 65535 pass while 0 and 65536 fail.
bool Between(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Headers the notifier sets itself; a custom header must not replace them.
constexpr std::string_view kProtectedHeaders[] = {
    "accept",        "cookie",           "origin",           "referer",           "content-type",
    "x-csrf-token",  "authorization",    "x-kelpo-signature", "x-kelpo-timestamp", "x-kelpo-request-id",
};

bool IsHTTPURLWithHost(std::string_view endpoint) {
  auto url = ParseURL(core::TrimSpace(endpoint));
  return url.ok() && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// Returns at the first broken rule, so the order of checks decides which message a record with
// several faults yields.
Status ValidateServerAndStorage(const Config& c) {
  if (c.version != 1) return Invalid("配置版本不兼容：" + std::to_string(c.version));
  if (IsBlank(c.server.host)) return Invalid("服务监听地址不能为空");
  if (!Between(c.server.port, 1, 65535)) return Invalid("服务监听端口无效：" + std::to_string(c.server.port));
  if (!OneOf(c.server.https_mode, {"direct", "proxy"})) return Invalid("HTTPS 模式无效：" + c.server.https_mode);

  const DatabaseConfig& db = c.database;
  if (!OneOf(db.driver, {"sqlite", "mysql"})) return Invalid("数据库驱动无效：" + db.driver);
  if (IsBlank(db.dsn)) return Invalid("数据库连接信息不能为空");
  // At least one open connection is required, while zero idle ones are fine. Idle may equal open:
  // 4 and 4 pass, 5 idle with 4 open fails.
  if (db.max_open_conns < 1 || db.max_idle_conns < 0 || db.max_idle_conns > db.max_open_conns) {
    return Invalid("数据库连接池配置无效");
  }
  if (db.conn_max_lifetime_mins < 0) return Invalid("数据库连接生命周期不能为负数");

  // Holds pointers into the record, which outlives the table, so no path is copied. Table order is
  // reporting order when several directories are blank.
  const std::pair<const std::string*, const char*> paths[] = {
      {&c.paths.install, "安装目录"}, {&c.paths.certificate, "证书目录"}, {&c.paths.config, "配置目录"},
      {&c.paths.data, "数据目录"},    {&c.paths.log, "日志目录"},         {&c.paths.backup, "备份目录"},
  };
  for (const auto& [value, name] : paths) {
    if (IsBlank(*value)) return Invalid(std::string(name) + "不能为空");
  }
  return Status();
}

// Besides the single ranges, this keeps urgent <= renewal threshold <= near expiry. Each value is
// checked to be at least 1 before it is compared with another.
Status ValidateACME(const ACMEConfig& a) {
  if (a.ca != "letsencrypt") return Invalid("当前仅支持 Let's Encrypt");
  if (!OneOf(a.environment, {"staging", "production"})) return Invalid("ACME 环境无效：" + a.environment);
  if (a.renewal_threshold_days < 1) return Invalid("续期阈值必须大于 0");
  if (a.renewal_check_interval_days < 1 || a.renewal_near_expiry_days < 1 || a.renewal_urgent_threshold_days < 1) {
    return Invalid("续期检查阈值必须大于 0");
  }
  // Equality is allowed in both comparisons: 6, 6, 6 passes, but urgent 7 with threshold 6 stops
  // here.
  if (a.renewal_urgent_threshold_days > a.renewal_threshold_days) return Invalid("紧急续期阈值不能大于自动续期阈值");
  if (a.renewal_threshold_days > a.renewal_near_expiry_days) return Invalid("自动续期阈值不能大于临近到期检查阈值");
  if (!Between(a.renewal_max_retries, 1, 10)) return Invalid("续期最大重试次数必须在 1 到 10 次之间");
  if (!Between(a.renewal_retry_interval_mins, 1, 1440)) return Invalid("续期重试间隔必须在 1 到 1440 分钟之间");
  if (!Between(a.propagation_timeout_secs, 1, 86400)) return Invalid("DNS 传播等待时间必须在 1 到 86400 秒之间");
  if (a.propagation_polling_interval_secs < 1) return Invalid("DNS 传播检测间隔必须大于 0");
  // 0: the default of 4.
  if (!Between(a.renewal_parallelism, 0, 32)) return Invalid("并行续期数必须在 1 到 32 之间");
  // Polling may equal the timeout, as in 60 and 60; 61 against 60 is refused.
  if (a.propagation_polling_interval_secs > a.propagation_timeout_secs) {
    return Invalid("DNS 传播检测间隔不能大于传播等待时间");
  }
  return Status();
}

// The DNS state must be a known word even before setup is complete. Testing that first also means
// an unknown word is reported by name, not as merely unverified.
Status ValidateSetup(const Config& c) {
  if (!OneOf(c.dns.verification_state, {"not_configured", "pending", "verified", "failed"})) {
    return Invalid("DNS 验证状态无效：" + c.dns.verification_state);
  }
  // An unfinished setup may lack the administrator, the verified DNS state and the web address;
  // the rules below bind only once setup_ready is set.
  if (!c.setup_ready) return Status();
  if (IsBlank(c.admin.username) || IsBlank(c.admin.password_hash)) {
    return Invalid("初始化完成时必须配置超级管理员账号");
  }
  if (!IsPlainEmailAddress(c.admin.email)) return Invalid("初始化完成时必须配置合法的超级管理员绑定邮箱");
  if (c.dns.verification_state != "verified") return Invalid("初始化完成时必须先通过 DNS API 验证");
  // Either one is enough, so the error needs both to be blank.
  if (IsBlank(c.web.hostname) && IsBlank(c.web.public_ip)) {
    return Invalid("初始化完成时必须配置管理页面域名或公网 IP");
  }
  return Status();
}

// Only the SMTP host, port and credential rules depend on a switch, smtp_enabled. The others apply
// to every record, so modes, paths and retry settings must be valid even when unused.
Status ValidateNotification(const NotificationConfig& n) {
  if (!OneOf(n.http_auth_mode, {"none", "bearer", "hmac_sha256", "session"})) {
    return Invalid("HTTP 通知认证方式无效：" + n.http_auth_mode);
  }
  if (n.http_auth_mode != "none" && IsBlank(n.http_credential_ref)) {
    return Invalid("HTTP 通知启用认证时必须配置凭据引用");
  }
  if (!OneOf(n.event_mode, {"detailed", "unified"})) return Invalid("通知事件模式无效：" + n.event_mode);
  if (!OneOf(n.smtp_mode, {"plain", "starttls", "implicit_tls"})) return Invalid("SMTP 连接模式无效：" + n.smtp_mode);
  if (n.smtp_enabled) {
    if (IsBlank(n.smtp_host)) return Invalid("启用 SMTP 通知时必须配置 SMTP 主机");
    if (!Between(n.smtp_port, 1, 65535)) return Invalid("SMTP 端口无效：" + std::to_string(n.smtp_port));
    // A blank username needs no credential reference; a username without one is refused.
    if (!IsBlank(n.smtp_username) && IsBlank(n.smtp_credential_ref)) {
      return Invalid("SMTP 配置用户名后必须配置加密凭据引用");
    }
  }
  // Tested after trimming, so "  /send " passes, while an empty or blank path fails because no
  // slash is left.
  if (!core::StartsWith(core::TrimSpace(n.http_path), "/")) return Invalid("HTTP 通知请求路径必须以 / 开头");
  if (!core::StartsWith(core::TrimSpace(n.http_login_path), "/")) {
    return Invalid("HTTP 通知登录请求路径必须以 / 开头");
  }
  if (!IsBlank(n.endpoint) && !IsHTTPURLWithHost(n.endpoint)) return Invalid("第三方邮箱 API 地址格式无效");
  // Uses empty() where the endpoint uses IsBlank: a sender of one space still goes to the address
  // check and is refused, whereas a blank endpoint counts as unset.
  if (!n.sender_email.empty() && !IsPlainEmailAddress(n.sender_email)) return Invalid("通知发件人地址格式无效");
  // Each retry needs its own interval, so a count of 3 with the list {30, 120} fails. The size is
  // cast so that both sides of the comparison are signed.
  if (n.timeout_secs <= 0 || n.retry_count < 0 ||
      n.retry_count != static_cast<int64_t>(n.retry_intervals_secs.size())) {
    return Invalid("通知配置无效");
  }
  for (int64_t interval : n.retry_intervals_secs) {
    if (interval < 1) return Invalid("通知重试间隔必须大于 0");
  }
  if (n.http_headers.has_value()) {
    for (const auto& [key, value] : *n.http_headers) {
      // Trimming and lowering make " Authorization " match its entry, so the entries of
      // kProtectedHeaders must stay lower case. The message quotes the key as written.
      const std::string name = core::ToLower(core::TrimSpace(key));
      for (std::string_view p : kProtectedHeaders) {
        if (name == p) return Invalid("HTTP 自定义请求头不允许覆盖安全头：" + key);
      }
    }
  }
  return Status();
}

}  // namespace

// Runs the groups in a fixed order and returns the first failure. It is const and reports problems
// without normalizing values, so padded or mixed-case text that passes stays in the record as it
// was.
core::Status Config::Validate() const {
  KELPO_RETURN_IF_ERROR(ValidateServerAndStorage(*this));
  KELPO_RETURN_IF_ERROR(ValidateACME(acme));
  KELPO_RETURN_IF_ERROR(ValidateSetup(*this));
  return ValidateNotification(notification);
}

}  // namespace kelpo::config
