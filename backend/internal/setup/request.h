// The body of the first-run apply request, bound strictly (unknown keys and
// wrong types are refused) so the HTTP handler only hands the body over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/status.h"

namespace kelpo::setup {

inline constexpr int64_t kRequestBodyLimit = 65536;

struct Request {
  std::string admin_username;
  std::string admin_email;
  std::string admin_password;
  int64_t server_port = 0;

  std::optional<bool> email_http_enabled;  // absent: false
  std::optional<bool> email_smtp_enabled;  // absent: false
  std::string email_smtp_host;
  int64_t email_smtp_port = 0;
  std::string email_smtp_username;
  std::string email_smtp_password;
  std::string email_smtp_mode;
  bool email_smtp_allow_plaintext_auth = false;
  std::string email_provider;
  std::string email_endpoint;
  std::string email_http_path;
  std::string email_http_login_path;
  std::string email_http_auth_mode;
  std::string email_http_credential_ref;
  std::map<std::string, std::string> email_http_credentials;
  std::optional<std::map<std::string, std::string>> email_http_headers;  // present (even empty) replaces
  std::string email_event_mode;
  bool email_include_deployment_details = false;
  bool email_include_certificate_serial = false;
  bool email_include_management_url = false;
  std::string email_sender_name;
  std::string email_sender_email;
  std::vector<std::string> recipients;
  int64_t email_timeout_secs = 0;
  int64_t email_retry_count = 0;
  std::optional<std::vector<int64_t>> email_retry_intervals_secs;  // present (even empty) replaces

  std::string dns_provider;
  std::string dns_credential_ref;
  std::string dns_verification_token;
  std::string dns_test_domain;
  int64_t propagation_timeout_secs = 0;
  int64_t propagation_polling_interval_secs = 0;

  std::string certificate_root;
  std::string web_hostname;
  std::string web_public_ip;
  std::optional<bool> web_enabled;  // absent: true
  std::string https_mode;
};

// Binds a decoded JSON body (null reads as an empty object).
core::Result<Request> BindRequest(const core::Json& body);
// Decodes exactly one JSON value of at most kRequestBodyLimit bytes, then binds it.
core::Result<Request> BindRequestBody(std::string_view body);

}  // namespace kelpo::setup
