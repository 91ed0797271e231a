/*
 * Binds the JSON body of a setup request to a Request. The text is decoded under a size limit,
 * then each member is read by its name through one StrictObject, and Finish closes the reading.
 * The reads return no status of their own, so Finish has to come after the last of them and its
 * status decides whether the Request is handed out.
 */
#include "backend/internal/setup/request.h"

namespace kelpo::setup {
namespace {

// Presence matters for these two: a present value, even an empty one, replaces
// the configured one, while an absent or null member keeps it.
template <typename T, typename Read>
void ReadPresent(core::StrictObject& o, std::string_view key, std::optional<T>* out, Read read) {
  const core::Json* raw = nullptr;
  // An absent or null member leaves `raw` null, so `out` stays without a value. An empty list or
  // map is not null: it gets past the check and ends up as a present, empty value.
  o.Raw(key, &raw);
  if (raw == nullptr) return;
  // `read` is a pointer to a StrictObject method, which lets one template serve both maps and
  // lists. A read that goes wrong is not noticed here; BindRequest returns the Request only when
  // Finish is OK.
  T value{};
  (o.*read)(key, &value);
  *out = std::move(value);
}

}  // namespace

core::Result<Request> BindRequest(const core::Json& body) {
  core::Result<core::StrictObject> obj = core::StrictObject::From(body);
  if (!obj.ok()) return obj.status();
  Request r;
  // `o` refers into `obj`, which therefore has to live until Finish has run.
  core::StrictObject& o = *obj;
  // These strings are the JSON names clients send, so renaming one changes the request format even
  // when the C++ field keeps its name. A new field needs its own read here, before Finish.
  o.Text("admin_username", &r.admin_username)
      .Text("admin_email", &r.admin_email)
      .Text("admin_password", &r.admin_password)
      .Int("server_port", &r.server_port)
      .OptBool("email_http_enabled", &r.email_http_enabled)
      .OptBool("email_smtp_enabled", &r.email_smtp_enabled)
      .Text("email_smtp_host", &r.email_smtp_host)
      .Int("email_smtp_port", &r.email_smtp_port)
      .Text("email_smtp_username", &r.email_smtp_username)
      .Text("email_smtp_password", &r.email_smtp_password)
      .Text("email_smtp_mode", &r.email_smtp_mode)
      .Bool("email_smtp_allow_plaintext_auth", &r.email_smtp_allow_plaintext_auth)
      .Text("email_provider", &r.email_provider)
      .Text("email_endpoint", &r.email_endpoint)
      .Text("email_http_path", &r.email_http_path)
      .Text("email_http_login_path", &r.email_http_login_path)
      .Text("email_http_auth_mode", &r.email_http_auth_mode)
      .Text("email_http_credential_ref", &r.email_http_credential_ref)
      .TextMap("email_http_credentials", &r.email_http_credentials)
      .Text("email_event_mode", &r.email_event_mode)
      .Bool("email_include_deployment_details", &r.email_include_deployment_details)
      .Bool("email_include_certificate_serial", &r.email_include_certificate_serial)
      .Bool("email_include_management_url", &r.email_include_management_url)
      .Text("email_sender_name", &r.email_sender_name)
      .Text("email_sender_email", &r.email_sender_email)
      .TextList("recipients", &r.recipients)
      .Int("email_timeout_secs", &r.email_timeout_secs)
      .Int("email_retry_count", &r.email_retry_count)
      .Text("dns_provider", &r.dns_provider)
      .Text("dns_credential_ref", &r.dns_credential_ref)
      .Text("dns_verification_token", &r.dns_verification_token)
      .Text("dns_test_domain", &r.dns_test_domain)
      .Int("propagation_timeout_secs", &r.propagation_timeout_secs)
      .Int("propagation_polling_interval_secs", &r.propagation_polling_interval_secs)
      .Text("certificate_root", &r.certificate_root)
      .Text("web_hostname", &r.web_hostname)
      .Text("web_public_ip", &r.web_public_ip)
      .OptBool("web_enabled", &r.web_enabled)
      .Text("https_mode", &r.https_mode);
  ReadPresent(o, "email_http_headers", &r.email_http_headers, &core::StrictObject::TextMap);
  // "email_retry_intervals_secs": [] gives a present, empty list, while leaving the member out
  // gives no value at all.
  ReadPresent(o, "email_retry_intervals_secs", &r.email_retry_intervals_secs, &core::StrictObject::IntList);
  if (core::Status s = o.Finish(); !s.ok()) return s;
  return r;
}

core::Result<Request> BindRequestBody(std::string_view body) {
  // A decoding error goes back unchanged, and no member is read in that case.
  core::Result<core::Json> decoded = core::DecodeSingleJSON(body, kRequestBodyLimit);
  if (!decoded.ok()) return decoded.status();
  return BindRequest(*decoded);
}

}  // namespace kelpo::setup
