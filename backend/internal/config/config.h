// The configuration record kept in kelpo.json: eight sections, defaults,
// loading with normalisation, environment overrides, validation and saving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/status.h"

namespace kelpo::config {

inline constexpr char kFileName[] = "kelpo.json";

using core::EnvLookup;
using core::ProcessEnv;

struct AdminConfig {
  std::string username;
  std::string email;
  std::string password_hash;
  bool operator==(const AdminConfig&) const = default;
};

struct ServerConfig {
  std::string host;
  int64_t port = 0;
  std::string https_mode;
  std::string tls_cert;
  std::string tls_key;
  bool operator==(const ServerConfig&) const = default;
};

struct WebConfig {
  bool enabled = false;
  std::string hostname;
  std::string public_ip;
  bool init_ready = false;
  bool operator==(const WebConfig&) const = default;
};

struct DatabaseConfig {
  std::string driver;
  std::string dsn;
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
  int64_t conn_max_lifetime_mins = 0;
  bool operator==(const DatabaseConfig&) const = default;
};

struct PathsConfig {
  std::string install;
  std::string certificate;
  std::string config;
  std::string data;
  std::string log;
  std::string backup;
  bool operator==(const PathsConfig&) const = default;
};

struct ACMEConfig {
  std::string ca;
  std::string environment;
  std::string account_email;
  int64_t renewal_check_interval_days = 0;
  int64_t renewal_near_expiry_days = 0;
  int64_t renewal_threshold_days = 0;
  int64_t renewal_urgent_threshold_days = 0;
  int64_t renewal_max_retries = 0;
  int64_t renewal_retry_interval_mins = 0;
  int64_t propagation_timeout_secs = 0;
  int64_t propagation_polling_interval_secs = 0;
  // Follow the CA's renewal windows (RFC 9773); a file without the key predates it: on.
  bool ari_enabled = true;
  // Renewals worked on at once in one run; below 1: 4.
  int64_t renewal_parallelism = 0;
  bool operator==(const ACMEConfig&) const = default;
};

struct DNSConfig {
  std::string provider;
  std::string credential_ref;
  std::string verification_state;
  bool operator==(const DNSConfig&) const = default;
};

struct NotificationConfig {
  bool http_enabled = false;
  bool smtp_enabled = false;
  std::string provider;
  std::string endpoint;
  std::string http_path;
  std::string http_login_path;
  std::string http_auth_mode;
  std::string http_credential_ref;
  // Absent (JSON null) differs from an empty map only for Normalize.
  std::optional<std::map<std::string, std::string>> http_headers;
  std::string event_mode;
  bool include_deployment_details = false;
  bool include_certificate_serial = false;
  bool include_management_url = false;
  std::string sender_name;
  std::string sender_email;
  // Absent is written as JSON null.
  std::optional<std::vector<std::string>> recipients;
  int64_t timeout_secs = 0;
  int64_t retry_count = 0;
  std::vector<int64_t> retry_intervals_secs;
  std::string smtp_host;
  int64_t smtp_port = 0;
  std::string smtp_username;
  std::string smtp_credential_ref;
  std::string smtp_mode;
  bool smtp_allow_plaintext_auth = false;
  bool operator==(const NotificationConfig&) const = default;
};

// Scrapes of /metrics from beyond loopback present this token as a bearer.
struct MetricsConfig {
  std::string token_ref;  // secret reference; empty: loopback only
  bool operator==(const MetricsConfig&) const = default;
};

struct Config {
  int64_t version = 0;
  bool setup_ready = false;
  AdminConfig admin;
  ServerConfig server;
  WebConfig web;
  DatabaseConfig database;
  PathsConfig paths;
  ACMEConfig acme;
  DNSConfig dns;
  NotificationConfig notification;
  MetricsConfig metrics;
  bool operator==(const Config&) const = default;

  // Fills empty, zero or absent values with their defaults; never version,
  // port, database, paths, ca or environment (a file must carry those).
  void Normalize();
  // Applies the KELPO_* overrides read through `getenv`.
  core::Status ApplyEnvironment();
  // Same, reading the variables through `lookup` (tests pass a map).
  core::Status ApplyEnvironment(const EnvLookup& lookup);
  // The first broken rule as one Chinese sentence, or OK.
  core::Status Validate() const;
  // Validates, then writes the file atomically with owner-only permissions.
  core::Status Save(const std::string& path) const;
  // https://<management host>/reset, or "" when no host is configured.
  std::string ResetURL() const;
};

// Directory layout below <base>/Kelpo.
PathsConfig DefaultPaths(const std::string& base_dir);
// Every default value, with paths for `base_dir`.
Config Default(const std::string& base_dir);
// Reads, decodes, normalises and validates one file.
core::Result<Config> Load(const std::string& path);
// Load, then ApplyEnvironment, then Validate again.
core::Result<Config> LoadWithEnv(const std::string& path);
core::Result<Config> LoadWithEnv(const std::string& path, const EnvLookup& lookup);
// ApplyEnvironment for a record that may be absent ("配置不能为空").
core::Status ApplyEnvironment(Config* cfg, const EnvLookup& lookup);

// Host and port of a management address given as a host, host:port, IP
// literal or URL; the port is "" when none was given.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitResetHost(std::string_view raw);

}  // namespace kelpo::config
