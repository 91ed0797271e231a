/*
 * Checks the validation rules of a Config through tables of small edits, each paired with the
 * exact message expected. RunCases builds a fresh valid record for each entry, applies the edit,
 * validates, and compares both the message and the record afterwards. Most tables start from
 * Default("/srv"); the setup table starts from ReadyConfig, because its rules apply only to a
 * finished setup. Because validation stops at the first broken rule, an edit must leave all
 * earlier rules satisfied for its own message to appear. The last test pins that order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "backend/internal/config/config.h"

namespace kelpo::config {
namespace {

// A record that passes with setup complete, so the setup rules can be broken one at a time.
Config ReadyConfig() {
  // Starting from Default keeps the server, ACME and notification rules satisfied, so only the
  // fields the setup rules read are filled in below.
  Config c = Default("/srv");
  c.setup_ready = true;
  c.admin = {.username = "admin", .email = "admin@example.com", .password_hash = "$2a$10$hash"};
  // Must be "verified" exactly; any other known state would make the base record itself fail once
  // setup_ready is true.
  c.dns.verification_state = "verified";
  // Only the public IP is set here. The case that blanks it therefore expects the error for having
  // neither address, and the host name case has to fill in the other field.
  c.web.public_ip = "203.0.113.7";
  return c;
}

// One table row. The edit changes a fresh copy of the base record, so rows cannot affect each
// other and their order does not matter.
struct Case {
  const char* name;
  std::function<void(Config&)> edit;
  // Compared with the whole message, including any value the rule appends, such as the port number
  // in "65536".
  const char* want;  // "" means valid
};

// Takes the base as a function, not a record, so that every case gets a newly built one.
void RunCases(const std::vector<Case>& cases, const std::function<Config()>& base) {
  // If the base were invalid, its own error could hide the rule under test, so nothing else runs.
  // ASSERT_TRUE returns from this helper only, not from the calling test.
  ASSERT_TRUE(base().Validate().ok()) << base().Validate().message();
  for (const Case& c : cases) {
    Config cfg = base();
    c.edit(cfg);
    // Taken after the edit and before validation, so a difference below can come only from
    // Validate.
    const Config before = cfg;
    const core::Status s = cfg.Validate();
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    // For a valid record the message has to be empty, which is what "" in the table stands for.
    EXPECT_EQ(s.message(), c.want) << c.name;
    EXPECT_EQ(cfg, before) << c.name << ": Validate must not modify the record";
    // The cause is looked at only for failures. It must be an OK status, meaning the rule produced
    // its message directly without wrapping a lower-level error.
    if (!s.ok()) {
      EXPECT_TRUE(s.cause().ok()) << c.name << ": plain message, no wrapped cause";
    }
  }
}

// Ports are tried on both sides of each limit: 0 and 65536 fail, 1 and 65535 pass. "Direct" shows
// that modes are case-sensitive, and blank text counts as missing for the host, the DSN and the
// paths.
TEST(ConfigValidateTest, ServerDatabaseAndPaths) {
  RunCases(
      {
          {"version 2", [](Config& c) { c.version = 2; }, "配置版本不兼容：2"},
          {"version 0", [](Config& c) { c.version = 0; }, "配置版本不兼容：0"},
          {"blank host", [](Config& c) { c.server.host = " \t"; }, "服务监听地址不能为空"},
          {"port 0", [](Config& c) { c.server.port = 0; }, "服务监听端口无效：0"},
          {"port 65536", [](Config& c) { c.server.port = 65536; }, "服务监听端口无效：65536"},
          {"port 1", [](Config& c) { c.server.port = 1; }, ""},
          {"port 65535", [](Config& c) { c.server.port = 65535; }, ""},
          {"https mode", [](Config& c) { c.server.https_mode = "Direct"; }, "HTTPS 模式无效：Direct"},
          {"proxy mode", [](Config& c) { c.server.https_mode = "proxy"; }, ""},
          {"driver", [](Config& c) { c.database.driver = "postgres"; }, "数据库驱动无效：postgres"},
          {"mysql", [](Config& c) { c.database.driver = "mysql"; }, ""},
          {"blank dsn", [](Config& c) { c.database.dsn = "  "; }, "数据库连接信息不能为空"},
          {"idle above open",
           [](Config& c) {
             // Both pool sizes are set so that the outcome does not depend on the defaults: 5 idle
             // connections exceed 4 open ones.
             c.database.max_open_conns = 4;
             c.database.max_idle_conns = 5;
           },
           "数据库连接池配置无效"},
          {"idle equals open",
           [](Config& c) {
             // The limit itself is valid, since only idle strictly above open is refused.
             c.database.max_open_conns = 4;
             c.database.max_idle_conns = 4;
           },
           ""},
          {"idle zero", [](Config& c) { c.database.max_idle_conns = 0; }, ""},
          {"idle negative", [](Config& c) { c.database.max_idle_conns = -1; }, "数据库连接池配置无效"},
          {"open zero",
           [](Config& c) {
             // Idle is lowered to 0 as well, so 0 > 0 is false and only the rule of at least one
             // open connection can cause the error.
             c.database.max_open_conns = 0;
             c.database.max_idle_conns = 0;
           },
           "数据库连接池配置无效"},
          {"lifetime negative", [](Config& c) { c.database.conn_max_lifetime_mins = -1; }, "数据库连接生命周期不能为负数"},
          {"lifetime zero", [](Config& c) { c.database.conn_max_lifetime_mins = 0; }, ""},
          {"install", [](Config& c) { c.paths.install = ""; }, "安装目录不能为空"},
          {"certificate", [](Config& c) { c.paths.certificate = " "; }, "证书目录不能为空"},
          {"config", [](Config& c) { c.paths.config = ""; }, "配置目录不能为空"},
          {"data", [](Config& c) { c.paths.data = ""; }, "数据目录不能为空"},
          {"log", [](Config& c) { c.paths.log = ""; }, "日志目录不能为空"},
          {"backup", [](Config& c) { c.paths.backup = ""; }, "备份目录不能为空"},
      },
      [] { return Default("/srv"); });
}

// Covers the range limits and the relations between fields. A zero threshold has its own message,
// while the check interval, near expiry and urgent values share one. Parallelism is tried at 32,
// 33 and -1.
TEST(ConfigValidateTest, ACMERenewalAndPropagation) {
  RunCases(
      {
          {"ca letter case", [](Config& c) { c.acme.ca = "LetsEncrypt"; }, "当前仅支持 Let's Encrypt"},
          {"ca other", [](Config& c) { c.acme.ca = "zerossl"; }, "当前仅支持 Let's Encrypt"},
          {"environment", [](Config& c) { c.acme.environment = "prod"; }, "ACME 环境无效：prod"},
          {"production", [](Config& c) { c.acme.environment = "production"; }, ""},
          {"threshold 0", [](Config& c) { c.acme.renewal_threshold_days = 0; }, "续期阈值必须大于 0"},
          {"check interval 0", [](Config& c) { c.acme.renewal_check_interval_days = 0; }, "续期检查阈值必须大于 0"},
          {"near expiry 0", [](Config& c) { c.acme.renewal_near_expiry_days = 0; }, "续期检查阈值必须大于 0"},
          {"urgent 0", [](Config& c) { c.acme.renewal_urgent_threshold_days = 0; }, "续期检查阈值必须大于 0"},
          {"all six",
           [](Config& c) {
             // Three equal values pass, because both ordering rules refuse only a strictly greater
             // value.
             c.acme.renewal_threshold_days = 6;
             c.acme.renewal_urgent_threshold_days = 6;
             c.acme.renewal_near_expiry_days = 6;
           },
           ""},
          {"urgent above threshold",
           [](Config& c) {
             // Near expiry equals the threshold, so the second ordering rule holds and 7 > 6 is
             // the only violation.
             c.acme.renewal_threshold_days = 6;
             c.acme.renewal_urgent_threshold_days = 7;
             c.acme.renewal_near_expiry_days = 6;
           },
           "紧急续期阈值不能大于自动续期阈值"},
          {"threshold above near expiry",
           [](Config& c) {
             // Urgent equals the threshold, which gets the record past the first ordering rule;
             // then 6 > 5 breaks the second.
             c.acme.renewal_threshold_days = 6;
             c.acme.renewal_urgent_threshold_days = 6;
             c.acme.renewal_near_expiry_days = 5;
           },
           "自动续期阈值不能大于临近到期检查阈值"},
          {"retries 10", [](Config& c) { c.acme.renewal_max_retries = 10; }, ""},
          {"retries 11", [](Config& c) { c.acme.renewal_max_retries = 11; }, "续期最大重试次数必须在 1 到 10 次之间"},
          {"retries 0", [](Config& c) { c.acme.renewal_max_retries = 0; }, "续期最大重试次数必须在 1 到 10 次之间"},
          {"retry interval 1440", [](Config& c) { c.acme.renewal_retry_interval_mins = 1440; }, ""},
          {"retry interval 1441", [](Config& c) { c.acme.renewal_retry_interval_mins = 1441; },
           "续期重试间隔必须在 1 到 1440 分钟之间"},
          {"retry interval 0", [](Config& c) { c.acme.renewal_retry_interval_mins = 0; },
           "续期重试间隔必须在 1 到 1440 分钟之间"},
          {"parallelism 32", [](Config& c) { c.acme.renewal_parallelism = 32; }, ""},
          {"parallelism 33", [](Config& c) { c.acme.renewal_parallelism = 33; }, "并行续期数必须在 1 到 32 之间"},
          {"parallelism -1", [](Config& c) { c.acme.renewal_parallelism = -1; }, "并行续期数必须在 1 到 32 之间"},
          {"timeout 86400", [](Config& c) { c.acme.propagation_timeout_secs = 86400; }, ""},
          {"timeout 86401", [](Config& c) { c.acme.propagation_timeout_secs = 86401; },
           "DNS 传播等待时间必须在 1 到 86400 秒之间"},
          {"timeout 0", [](Config& c) { c.acme.propagation_timeout_secs = 0; }, "DNS 传播等待时间必须在 1 到 86400 秒之间"},
          {"polling 0", [](Config& c) { c.acme.propagation_polling_interval_secs = 0; }, "DNS 传播检测间隔必须大于 0"},
          {"polling equals timeout",
           [](Config& c) {
             // Polling once per whole timeout is the largest interval accepted.
             c.acme.propagation_timeout_secs = 60;
             c.acme.propagation_polling_interval_secs = 60;
           },
           ""},
          {"polling above timeout",
           [](Config& c) {
             // One second more than the timeout. Both values are within their own ranges, so the
             // comparison between them is what fails.
             c.acme.propagation_timeout_secs = 60;
             c.acme.propagation_polling_interval_secs = 61;
           },
           "DNS 传播检测间隔不能大于传播等待时间"},
          {"verification state", [](Config& c) { c.dns.verification_state = "Verified"; }, "DNS 验证状态无效：Verified"},
      },
      [] { return Default("/srv"); });
}

// Looks at the setup rules from both sides: first a default record that passes in all four DNS
// states, then a finished one broken in one place per case. The unknown state "done" must give the
// message naming the state, because that check precedes the one for "verified". The mail cases
// allow upper case and a trailing space but no display name, angle brackets or comment.
TEST(ConfigValidateTest, SetupRulesOnlyWhenSetupReady) {
  Config not_ready = Default("/srv");
  for (const char* state : {"not_configured", "pending", "verified", "failed"}) {
    // The same record is reused, as each pass overwrites the only field that changes.
    not_ready.dns.verification_state = state;
    EXPECT_TRUE(not_ready.Validate().ok()) << state;
  }
  RunCases(
      {
          {"no username", [](Config& c) { c.admin.username = " "; }, "初始化完成时必须配置超级管理员账号"},
          {"no hash", [](Config& c) { c.admin.password_hash = ""; }, "初始化完成时必须配置超级管理员账号"},
          {"no email", [](Config& c) { c.admin.email = ""; }, "初始化完成时必须配置合法的超级管理员绑定邮箱"},
          {"upper case and trailing space", [](Config& c) { c.admin.email = "Admin@Example.COM "; }, ""},
          {"display name and angle brackets", [](Config& c) { c.admin.email = "Admin <admin@example.com>"; },
           "初始化完成时必须配置合法的超级管理员绑定邮箱"},
          {"angle brackets only", [](Config& c) { c.admin.email = "<admin@example.com>"; },
           "初始化完成时必须配置合法的超级管理员绑定邮箱"},
          {"comment", [](Config& c) { c.admin.email = "admin@example.com (ops)"; },
           "初始化完成时必须配置合法的超级管理员绑定邮箱"},
          {"not verified", [](Config& c) { c.dns.verification_state = "pending"; }, "初始化完成时必须先通过 DNS API 验证"},
          {"invalid state names the state", [](Config& c) { c.dns.verification_state = "done"; }, "DNS 验证状态无效：done"},
          {"no host or ip", [](Config& c) { c.web.public_ip = " "; }, "初始化完成时必须配置管理页面域名或公网 IP"},
          {"host name only",
           [](Config& c) {
             // Swaps one address for the other, proving that a host name alone satisfies the rule.
             c.web.public_ip = "";
             c.web.hostname = "ssl.example.com";
           },
           ""},
      },
      ReadyConfig);
}

// Starts from the default record and turns on nothing but SMTP where a case needs it. Port 0
// passes while SMTP is off, yet bad modes, paths, endpoints, senders and retry settings fail
// regardless. The blank endpoint passes but the blank sender does not, which pins the different
// tests used for the two. Header cases check that names match despite padding and letter case, and
// that the message repeats the key as typed.
TEST(ConfigValidateTest, NotificationRulesApplyEvenWhenDisabled) {
  RunCases(
      {
          {"auth mode", [](Config& c) { c.notification.http_auth_mode = "basic"; }, "HTTP 通知认证方式无效：basic"},
          {"auth without credential", [](Config& c) { c.notification.http_auth_mode = "bearer"; },
           "HTTP 通知启用认证时必须配置凭据引用"},
          {"auth with credential",
           [](Config& c) {
             // Any mode other than "none" needs a reference, so the pair is set together.
             c.notification.http_auth_mode = "session";
             // Validation only asks that the reference is not blank; it does not look the secret
             // up or check its form.
             c.notification.http_credential_ref = "secret://notification/http";
           },
           ""},
          {"event mode", [](Config& c) { c.notification.event_mode = "brief"; }, "通知事件模式无效：brief"},
          {"unified", [](Config& c) { c.notification.event_mode = "unified"; }, ""},
          {"smtp mode", [](Config& c) { c.notification.smtp_mode = "tls"; }, "SMTP 连接模式无效：tls"},
          {"smtp host ignored while disabled", [](Config& c) { c.notification.smtp_port = 0; }, ""},
          {"smtp host",
           [](Config& c) { c.notification.smtp_enabled = true; },
           "启用 SMTP 通知时必须配置 SMTP 主机"},
          {"smtp port",
           [](Config& c) {
             // The host is filled in because it is checked before the port; without it the message
             // would be about the host and 70000 would never be reached.
             c.notification.smtp_enabled = true;
             c.notification.smtp_host = "smtp.example.com";
             c.notification.smtp_port = 70000;
           },
           "SMTP 端口无效：70000"},
          {"smtp user without credential",
           [](Config& c) {
             // The port keeps its default, so the record gets as far as the username rule, and the
             // missing credential reference is what fails.
             c.notification.smtp_enabled = true;
             c.notification.smtp_host = "smtp.example.com";
             c.notification.smtp_username = "mailer";
           },
           "SMTP 配置用户名后必须配置加密凭据引用"},
          {"smtp complete",
           [](Config& c) {
             // Same as the case before plus the reference, which shows that this was the only
             // thing lacking.
             c.notification.smtp_enabled = true;
             c.notification.smtp_host = "smtp.example.com";
             c.notification.smtp_username = "mailer";
             c.notification.smtp_credential_ref = "secret://notification/smtp";
           },
           ""},
          {"empty http path", [](Config& c) { c.notification.http_path = ""; }, "HTTP 通知请求路径必须以 / 开头"},
          {"relative http path", [](Config& c) { c.notification.http_path = "api/send"; }, "HTTP 通知请求路径必须以 / 开头"},
          {"padded http path", [](Config& c) { c.notification.http_path = "  /send "; }, ""},
          {"login path", [](Config& c) { c.notification.http_login_path = " "; }, "HTTP 通知登录请求路径必须以 / 开头"},
          {"endpoint https", [](Config& c) { c.notification.endpoint = " HTTPS://mail.example.com:8443/base "; }, ""},
          {"endpoint ftp", [](Config& c) { c.notification.endpoint = "ftp://mail.example.com"; }, "第三方邮箱 API 地址格式无效"},
          {"endpoint no host", [](Config& c) { c.notification.endpoint = "https:///path"; }, "第三方邮箱 API 地址格式无效"},
          {"endpoint no scheme", [](Config& c) { c.notification.endpoint = "mail.example.com"; }, "第三方邮箱 API 地址格式无效"},
          {"endpoint bad port", [](Config& c) { c.notification.endpoint = "https://mail.example.com:x"; },
           "第三方邮箱 API 地址格式无效"},
          {"endpoint space in host", [](Config& c) { c.notification.endpoint = "https://mail example.com"; },
           "第三方邮箱 API 地址格式无效"},
          {"endpoint blank", [](Config& c) { c.notification.endpoint = "  "; }, ""},
          {"sender plain", [](Config& c) { c.notification.sender_email = "Noreply@Example.com"; }, ""},
          {"sender white space only", [](Config& c) { c.notification.sender_email = " "; }, "通知发件人地址格式无效"},
          {"sender with name", [](Config& c) { c.notification.sender_email = "Kelpo <noreply@example.com>"; },
           "通知发件人地址格式无效"},
          {"timeout 0", [](Config& c) { c.notification.timeout_secs = 0; }, "通知配置无效"},
          {"retry count negative", [](Config& c) { c.notification.retry_count = -1; }, "通知配置无效"},
          {"two intervals for three retries", [](Config& c) { c.notification.retry_intervals_secs = {30, 120}; },
           "通知配置无效"},
          {"interval 0", [](Config& c) { c.notification.retry_intervals_secs = {30, 0, 600}; }, "通知重试间隔必须大于 0"},
          {"no retries",
           [](Config& c) {
             // Count and list must change together: 0 retries with an empty list match, whereas
             // changing only one would break the equality rule.
             c.notification.retry_count = 0;
             c.notification.retry_intervals_secs.clear();
           },
           ""},
          {"protected header as written",
           [](Config& c) { c.notification.http_headers = {{{" Authorization ", "x"}}}; },
           "HTTP 自定义请求头不允许覆盖安全头： Authorization "},
          {"kelpo header", [](Config& c) { c.notification.http_headers = {{{"X-Kelpo-Request-ID", "x"}}}; },
           "HTTP 自定义请求头不允许覆盖安全头：X-Kelpo-Request-ID"},
          {"free header", [](Config& c) { c.notification.http_headers = {{{"X-Tenant", "a"}}}; }, ""},
          {"absent headers", [](Config& c) { c.notification.http_headers.reset(); }, ""},
      },
      [] { return Default("/srv"); });
}

// Breaks three rules at once. Reordering the checks in Validate changes which message users see,
// and this test would catch it.
TEST(ConfigValidateTest, FirstBrokenRuleWins) {
  Config c = Default("/srv");
  // Version and port are judged by the same group, version first; the event mode belongs to the
  // last group. Only the version message may appear.
  c.version = 3;
  c.server.port = 0;
  c.notification.event_mode = "x";
  EXPECT_EQ(c.Validate().message(), "配置版本不兼容：3");
}

}  // namespace
}  // namespace kelpo::config
