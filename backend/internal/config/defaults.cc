// Built-in values: the default record, the directory layout and the filling
// of values a file left out.
#include "backend/internal/config/config.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

// Default and Normalize both copy this one list, so new and loaded configurations get the same
// intervals. The function-local static is built on first use and lives until exit, which keeps the
// returned reference valid.
const std::vector<int64_t>& DefaultRetryIntervals() {
  static const std::vector<int64_t> kIntervals{30, 120, 600};
  return kIntervals;
}

// Treats a value equal to T{} (0 or the empty string) as left out, so an explicit 0 cannot be told
// from an absent key: a retry count of 0 becomes 3. Negative numbers and blank but non-empty text
// are kept.
template <typename T>
void FillIfZero(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

// The other directories are joined onto the same root, so changing base_dir moves the whole
// layout. A blank base_dir is replaced by ".", which makes the layout relative to the working
// directory.
PathsConfig DefaultPaths(const std::string& base_dir) {
  const std::string root = core::JoinPath({core::IsBlank(base_dir) ? "." : base_dir, "Kelpo"});
  return PathsConfig{
      .install = root,
      .certificate = core::JoinPath({root, "ssl"}),
      .config = core::JoinPath({root, "config"}),
      .data = core::JoinPath({root, "data"}),
      .log = core::JoinPath({root, "logs"}),
      .backup = core::JoinPath({root, "backups"}),
  };
}

Config Default(const std::string& base_dir) {
  Config cfg;
  cfg.version = 1;
  cfg.setup_ready = false;
  cfg.server = {.host = "0.0.0.0", .port = 8080, .https_mode = "direct", .tls_cert = "", .tls_key = ""};
  cfg.web = {.enabled = true, .hostname = "", .public_ip = "", .init_ready = false};
  // Must come before the database block, whose dsn is built from cfg.paths.data.
  cfg.paths = DefaultPaths(base_dir);
  cfg.database = {.driver = "sqlite",
                  .dsn = core::JoinPath({cfg.paths.data, "kelpo.db"}),
                  .max_open_conns = 4,
                  .max_idle_conns = 2,
                  .conn_max_lifetime_mins = 30};
  cfg.acme = {.ca = "letsencrypt",
              .environment = "staging",
              .account_email = "",
              .renewal_check_interval_days = 3,
              .renewal_near_expiry_days = 10,
              .renewal_threshold_days = 6,
              .renewal_urgent_threshold_days = 3,
              .renewal_max_retries = 3,
              .renewal_retry_interval_mins = 30,
              .propagation_timeout_secs = 900,
              .propagation_polling_interval_secs = 10,
              .ari_enabled = true,
              .renewal_parallelism = 4};
  cfg.dns = {.provider = "", .credential_ref = "", .verification_state = "not_configured"};
  NotificationConfig& n = cfg.notification;
  n.http_path = "/api/email/send";
  n.http_login_path = "/api/login";
  n.http_auth_mode = "none";
  // Engages the optional with an empty map, which the JSON encoder writes as {} instead of null.
  n.http_headers.emplace();
  n.event_mode = "detailed";
  n.sender_name = "Kelpo";
  n.timeout_secs = 10;
  n.retry_count = 3;
  n.retry_intervals_secs = DefaultRetryIntervals();
  n.smtp_port = 587;
  n.smtp_mode = "starttls";
  return cfg;
}

// Running this twice changes nothing more. The port, the database and paths sections, and the ACME
// ca, environment and ari_enabled are left as they are, so a 0 or empty text there survives. Keep
// the numbers in step with Default.
void Config::Normalize() {
  FillIfZero(server.host, std::string("0.0.0.0"));
  FillIfZero(server.https_mode, std::string("direct"));
  // A file without any management address predates the web switch: keep the page on.
  if (web.hostname.empty() && web.public_ip.empty() && !setup_ready) web.enabled = true;
  FillIfZero(dns.verification_state, std::string("not_configured"));

  // The explicit int64_t is needed because the literal is an int, and T would otherwise be deduced
  // as two different types.
  FillIfZero<int64_t>(acme.propagation_timeout_secs, 900);
  FillIfZero<int64_t>(acme.renewal_check_interval_days, 3);
  FillIfZero<int64_t>(acme.renewal_near_expiry_days, 10);
  FillIfZero<int64_t>(acme.renewal_threshold_days, 6);
  FillIfZero<int64_t>(acme.renewal_urgent_threshold_days, 3);
  FillIfZero<int64_t>(acme.renewal_max_retries, 3);
  FillIfZero<int64_t>(acme.renewal_retry_interval_mins, 30);
  FillIfZero<int64_t>(acme.propagation_polling_interval_secs, 10);
  FillIfZero<int64_t>(acme.renewal_parallelism, 4);

  NotificationConfig& n = notification;
  FillIfZero(n.http_path, std::string("/api/email/send"));
  FillIfZero(n.http_login_path, std::string("/api/login"));
  FillIfZero(n.http_auth_mode, std::string("none"));
  FillIfZero(n.event_mode, std::string("detailed"));
  FillIfZero(n.sender_name, std::string("Kelpo"));
  FillIfZero<int64_t>(n.timeout_secs, 10);
  FillIfZero<int64_t>(n.retry_count, 3);
  // A list read as null or [] arrives here empty, and both end up as 30, 120, 600.
  if (n.retry_intervals_secs.empty()) n.retry_intervals_secs = DefaultRetryIntervals();
  // Tests for presence, not emptiness, so a map that is set but has no entries is left alone.
  if (!n.http_headers.has_value()) n.http_headers.emplace();
  FillIfZero<int64_t>(n.smtp_port, 587);
  FillIfZero(n.smtp_mode, std::string("starttls"));
}

}  // namespace kelpo::config
