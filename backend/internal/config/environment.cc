// KELPO_* overrides of single values, read once at start.
#include <cstdlib>
#include <string_view>

#include "backend/internal/config/config.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

using core::Status;

// Base-10 signed 64-bit parsing (optional sign, digits only).
Status ParseInt64(std::string_view s, int64_t* out) {
  // Both messages quote the text as passed in, sign included, because s itself is never shortened;
  // the sign is cut from a separate view.
  const std::string quoted = "“" + std::string(s) + "”";
  const Status not_decimal = Status::Error(quoted + " 不是十进制整数", core::ErrorKind::kInvalidArgument);
  const Status out_of_range = Status::Error(quoted + " 超出 64 位整数范围", core::ErrorKind::kInvalidArgument);
  std::string_view digits = s;
  bool negative = false;
  // Takes at most one sign. In "+-5" the second sign reaches the digit loop and is refused as not
  // decimal.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches both empty text and a lone sign, which would otherwise pass the loop and read as 0.
  if (digits.empty()) return not_decimal;
  // A stray character is reported unless the digits before it already
  // overflowed 64 unsigned bits.
  uint64_t magnitude = 0;
  constexpr uint64_t kMaxUint = ~uint64_t{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return not_decimal;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
    // 1844674407370955161, a next digit of 5 just fits 18446744073709551615, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (magnitude > (kMaxUint - d) / 10) return out_of_range;
    magnitude = magnitude * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not. The negation below is done in unsigned arithmetic, because negating that lowest value
  // as a signed number would overflow.
  if ((!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) return out_of_range;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Status();
}

}  // namespace

core::Status Config::ApplyEnvironment() { return ApplyEnvironment(ProcessEnv()); }

// Pairs variable names with pointers into this object, then applies text, boolean and integer
// variables in that order. The first bad value ends the run, and fields written before it keep
// their new values, so a caller should not go on using the object after an error. Nothing is
// normalized here.
core::Status Config::ApplyEnvironment(const EnvLookup& lookup) {
  const std::pair<const char*, std::string*> text_vars[] = {
      {"KELPO_SERVER_HOST", &server.host},
      {"KELPO_SERVER_HTTPS_MODE", &server.https_mode},
      {"KELPO_WEB_HOSTNAME", &web.hostname},
      {"KELPO_WEB_PUBLIC_IP", &web.public_ip},
      {"KELPO_DATABASE_DRIVER", &database.driver},
      {"KELPO_DATABASE_DSN", &database.dsn},
      {"KELPO_ACME_ENVIRONMENT", &acme.environment},
      {"KELPO_ACME_ACCOUNT_EMAIL", &acme.account_email},
      {"KELPO_DNS_PROVIDER", &dns.provider},
      {"KELPO_DNS_CREDENTIAL_REF", &dns.credential_ref},
      {"KELPO_NOTIFICATION_HTTP_CREDENTIAL_REF", &notification.http_credential_ref},
      {"KELPO_NOTIFICATION_SMTP_CREDENTIAL_REF", &notification.smtp_credential_ref},
      {"KELPO_METRICS_TOKEN_REF", &metrics.token_ref},
  };
  const std::pair<const char*, bool*> bool_vars[] = {{"KELPO_WEB_ENABLED", &web.enabled},
                                                         {"KELPO_ACME_ARI_ENABLED", &acme.ari_enabled}};
  const std::pair<const char*, int64_t*> int_vars[] = {
      {"KELPO_SERVER_PORT", &server.port},
      {"KELPO_ACME_RENEWAL_CHECK_INTERVAL_DAYS", &acme.renewal_check_interval_days},
      {"KELPO_ACME_RENEWAL_NEAR_EXPIRY_DAYS", &acme.renewal_near_expiry_days},
      {"KELPO_ACME_RENEWAL_THRESHOLD_DAYS", &acme.renewal_threshold_days},
      {"KELPO_ACME_RENEWAL_URGENT_THRESHOLD_DAYS", &acme.renewal_urgent_threshold_days},
      {"KELPO_ACME_RENEWAL_MAX_RETRIES", &acme.renewal_max_retries},
      {"KELPO_ACME_RENEWAL_RETRY_INTERVAL_MINS", &acme.renewal_retry_interval_mins},
      {"KELPO_ACME_PROPAGATION_TIMEOUT_SECS", &acme.propagation_timeout_secs},
      {"KELPO_ACME_PROPAGATION_POLLING_INTERVAL_SECS", &acme.propagation_polling_interval_secs},
      {"KELPO_ACME_RENEWAL_PARALLELISM", &acme.renewal_parallelism},
  };

  for (const auto& [name, field] : text_vars) {
    // A name the lookup does not find leaves the field alone, but one found with a blank value
    // sets the field to empty text.
    if (auto v = lookup(name)) *field = core::TrimSpace(*v);
  }
  for (const auto& [name, field] : bool_vars) {
    auto v = lookup(name);
    if (!v) continue;
    // Spaces and case do not matter, so " TRUE " is accepted; "1", "yes" and blank text are
    // errors.
    const std::string value = core::ToLower(core::TrimSpace(*v));
    if (value != "true" && value != "false") {
      return Status::Error(std::string("环境变量 ") + name + " 必须是 true 或 false", core::ErrorKind::kInvalidArgument);
    }
    *field = value == "true";
  }
  for (const auto& [name, field] : int_vars) {
    auto v = lookup(name);
    if (!v) continue;
    // Parsing goes into a local, so a rejected number leaves the configured one in place. Blank
    // text is rejected too, as it has no digits.
    int64_t parsed = 0;
    if (Status s = ParseInt64(core::TrimSpace(*v), &parsed); !s.ok()) {
      return Status::Wrap(std::string("环境变量 ") + name + " 必须是整数：", s);
    }
    *field = parsed;
  }
  return Status();
}

core::Status ApplyEnvironment(Config* cfg, const EnvLookup& lookup) {
  // The member version has no null case to handle, so the pointer is checked here before it is
  // used.
  if (cfg == nullptr) return core::Status::Error("配置不能为空", core::ErrorKind::kInvalidArgument);
  return cfg->ApplyEnvironment(lookup);
}

}  // namespace kelpo::config
