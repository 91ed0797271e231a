/*
 * Exercises the environment overrides mostly through an in-memory map, so that most tests stay
 * independent of the real process environment; one test sets and removes a real variable. Apart
 * from the null-pointer check, the tests start from Default("/srv"), apply some variables and look
 * at the fields or the error message. Together they pin the field mapping, the trimming, the order
 * of the passes and what stays behind after a failure.
 */
#include <map>

#include <gtest/gtest.h>

#include "backend/internal/config/config.h"

namespace kelpo::config {
namespace {

using core::MapEnv;

TEST(ConfigEnvironmentTest, EveryVariableReachesItsField) {
  Config c = Default("/srv");
  // The text values differ from each other, and so do the integers, so two swapped pointers in the
  // override tables would be noticed. Some values carry blanks, a plus sign or upper case to
  // exercise the normalizing as well.
  const std::map<std::string, std::string> vars{
      {"KELPO_SERVER_HOST", " 127.0.0.1 "},
      {"KELPO_SERVER_HTTPS_MODE", "proxy"},
      {"KELPO_WEB_HOSTNAME", "ssl.example.com"},
      {"KELPO_WEB_PUBLIC_IP", "203.0.113.9"},
      {"KELPO_DATABASE_DRIVER", "mysql"},
      {"KELPO_DATABASE_DSN", "u:p@tcp(db:3306)/kelpo"},
      {"KELPO_ACME_ENVIRONMENT", "production"},
      {"KELPO_ACME_ACCOUNT_EMAIL", "acme@example.com"},
      {"KELPO_DNS_PROVIDER", "cloudflare"},
      {"KELPO_DNS_CREDENTIAL_REF", "secret://dns/cf"},
      {"KELPO_NOTIFICATION_HTTP_CREDENTIAL_REF", "secret://n/http"},
      {"KELPO_NOTIFICATION_SMTP_CREDENTIAL_REF", "secret://n/smtp"},
      {"KELPO_METRICS_TOKEN_REF", "secret://metrics/scrape"},
      {"KELPO_WEB_ENABLED", " FALSE "},
      {"KELPO_SERVER_PORT", "+9443"},
      {"KELPO_ACME_RENEWAL_CHECK_INTERVAL_DAYS", "1"},
      {"KELPO_ACME_RENEWAL_NEAR_EXPIRY_DAYS", "20"},
      {"KELPO_ACME_RENEWAL_THRESHOLD_DAYS", "12"},
      {"KELPO_ACME_RENEWAL_URGENT_THRESHOLD_DAYS", "4"},
      {"KELPO_ACME_RENEWAL_MAX_RETRIES", "5"},
      {"KELPO_ACME_RENEWAL_RETRY_INTERVAL_MINS", "15"},
      {"KELPO_ACME_PROPAGATION_TIMEOUT_SECS", "600"},
      {"KELPO_ACME_PROPAGATION_POLLING_INTERVAL_SECS", "-5"},
      // Not overridable.
      {"KELPO_SETUP_READY", "true"},
      {"KELPO_PATHS_INSTALL", "/elsewhere"},
  };
  ASSERT_TRUE(c.ApplyEnvironment(MapEnv(vars)).ok());
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.https_mode, "proxy");
  EXPECT_EQ(c.web.hostname, "ssl.example.com");
  EXPECT_EQ(c.web.public_ip, "203.0.113.9");
  EXPECT_EQ(c.database.driver, "mysql");
  EXPECT_EQ(c.database.dsn, "u:p@tcp(db:3306)/kelpo");
  EXPECT_EQ(c.acme.environment, "production");
  EXPECT_EQ(c.acme.account_email, "acme@example.com");
  EXPECT_EQ(c.dns.provider, "cloudflare");
  EXPECT_EQ(c.dns.credential_ref, "secret://dns/cf");
  EXPECT_EQ(c.notification.http_credential_ref, "secret://n/http");
  EXPECT_EQ(c.notification.smtp_credential_ref, "secret://n/smtp");
  EXPECT_EQ(c.metrics.token_ref, "secret://metrics/scrape");
  EXPECT_FALSE(c.web.enabled);
  // The leading plus sign is accepted and has no effect on the value.
  EXPECT_EQ(c.server.port, 9443);
  EXPECT_EQ(c.acme.renewal_check_interval_days, 1);
  EXPECT_EQ(c.acme.renewal_near_expiry_days, 20);
  EXPECT_EQ(c.acme.renewal_threshold_days, 12);
  EXPECT_EQ(c.acme.renewal_urgent_threshold_days, 4);
  EXPECT_EQ(c.acme.renewal_max_retries, 5);
  EXPECT_EQ(c.acme.renewal_retry_interval_mins, 15);
  EXPECT_EQ(c.acme.propagation_timeout_secs, 600);
  // A negative interval passes because this step checks the 64-bit range and not whether the
  // number makes sense for the field.
  EXPECT_EQ(c.acme.propagation_polling_interval_secs, -5);
  // The map holds names for this field and the next, but no table row asks for them, so the
  // defaults survive.
  EXPECT_FALSE(c.setup_ready);
  EXPECT_EQ(c.paths.install, "/srv/Kelpo");
}

TEST(ConfigEnvironmentTest, PresentButEmptyTextClearsTheField) {
  Config c = Default("/srv");
  // Needs a non-empty start value, or a field that was never touched would pass too.
  c.dns.provider = "cloudflare";
  ASSERT_TRUE(c.ApplyEnvironment(MapEnv({{"KELPO_DNS_PROVIDER", ""}})).ok());
  EXPECT_EQ(c.dns.provider, "");
}

TEST(ConfigEnvironmentTest, BooleanAcceptsPaddedAnyCase) {
  Config c = Default("/srv");
  // Starts at false so that only the override can make the expectation hold.
  c.web.enabled = false;
  ASSERT_TRUE(c.ApplyEnvironment(MapEnv({{"KELPO_WEB_ENABLED", "  TRUE "}})).ok());
  EXPECT_TRUE(c.web.enabled);
}

TEST(ConfigEnvironmentTest, MalformedValues) {
  struct Case {
    std::map<std::string, std::string> vars;
    // The full message, which for integers includes the parser's own text after the variable name.
    const char* want;
  };
  const Case cases[] = {
      {{{"KELPO_WEB_ENABLED", "1"}}, "环境变量 KELPO_WEB_ENABLED 必须是 true 或 false"},
      {{{"KELPO_WEB_ENABLED", ""}}, "环境变量 KELPO_WEB_ENABLED 必须是 true 或 false"},
      {{{"KELPO_SERVER_PORT", "80a"}},
       "环境变量 KELPO_SERVER_PORT 必须是整数：“80a” 不是十进制整数"},
      {{{"KELPO_SERVER_PORT", "  "}}, "环境变量 KELPO_SERVER_PORT 必须是整数：“” 不是十进制整数"},
      {{{"KELPO_SERVER_PORT", "-"}}, "环境变量 KELPO_SERVER_PORT 必须是整数：“-” 不是十进制整数"},
      {{{"KELPO_SERVER_PORT", "0x10"}},
       "环境变量 KELPO_SERVER_PORT 必须是整数：“0x10” 不是十进制整数"},
      {{{"KELPO_SERVER_PORT", "1_000"}},
       "环境变量 KELPO_SERVER_PORT 必须是整数：“1_000” 不是十进制整数"},
      {{{"KELPO_ACME_RENEWAL_MAX_RETRIES", "9223372036854775808"}},
       "环境变量 KELPO_ACME_RENEWAL_MAX_RETRIES 必须是整数：“9223372036854775808” 超出 64 位整数范围"},
      // The boolean pass runs before the integer pass.
      {{{"KELPO_SERVER_PORT", "x"}, {"KELPO_WEB_ENABLED", "yes"}}, "环境变量 KELPO_WEB_ENABLED 必须是 true 或 false"},
      // Integers fail in table order.
      {{{"KELPO_ACME_PROPAGATION_TIMEOUT_SECS", "a"}, {"KELPO_SERVER_PORT", "b"}},
       "环境变量 KELPO_SERVER_PORT 必须是整数：“b” 不是十进制整数"},
  };
  for (const Case& c : cases) {
    // A fresh Config per case keeps the changes of one case out of the next.
    Config cfg = Default("/srv");
    const core::Status s = cfg.ApplyEnvironment(MapEnv(c.vars));
    EXPECT_EQ(s.message(), c.want);
  }
}

TEST(ConfigEnvironmentTest, IntegerLimitsAndWrappedCause) {
  Config c = Default("/srv");
  // A magnitude of 2^63 is allowed only with the minus sign; the malformed-value table has the
  // same digits without it, and there they are refused.
  ASSERT_TRUE(c.ApplyEnvironment(MapEnv({{"KELPO_SERVER_PORT", "-9223372036854775808"}})).ok());
  EXPECT_EQ(c.server.port, INT64_MIN);
  ASSERT_TRUE(c.ApplyEnvironment(MapEnv({{"KELPO_SERVER_PORT", "9223372036854775807"}})).ok());
  EXPECT_EQ(c.server.port, INT64_MAX);

  // cause() yields the parser's own status, without the variable name that the wrapping message
  // puts in front.
  const core::Status s = c.ApplyEnvironment(MapEnv({{"KELPO_SERVER_PORT", "x"}}));
  EXPECT_EQ(s.cause().message(), "“x” 不是十进制整数");
}

TEST(ConfigEnvironmentTest, TextPassAppliesBeforeAFailingLaterPass) {
  Config c = Default("/srv");
  // The provider is written in the text pass, before "bad" stops the integer pass, and nothing
  // undoes it.
  const core::Status s =
      c.ApplyEnvironment(MapEnv({{"KELPO_DNS_PROVIDER", "aliyun"}, {"KELPO_SERVER_PORT", "bad"}}));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(c.dns.provider, "aliyun");
}

// Goes through the free function, since a member function cannot be called on a null Config.
TEST(ConfigEnvironmentTest, AbsentRecord) {
  EXPECT_EQ(ApplyEnvironment(nullptr, MapEnv({})).message(), "配置不能为空");
}

// Covers the overload without arguments, which supplies the process environment as the lookup.
TEST(ConfigEnvironmentTest, ReadsTheProcessEnvironment) {
  ::setenv("KELPO_ACME_ACCOUNT_EMAIL", " env@example.com ", 1);
  Config c = Default("/srv");
  const core::Status s = c.ApplyEnvironment();
  ::unsetenv("KELPO_ACME_ACCOUNT_EMAIL");
  // Checked only after unsetenv: a failing ASSERT leaves the test at once and would otherwise
  // leave the variable set for later tests.
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(c.acme.account_email, "env@example.com");
}

}  // namespace
}  // namespace kelpo::config
