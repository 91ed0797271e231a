/*
 * Sends an event through the enabled channels and merges their results into one status. The
 * constructor fills unset collaborators once, and Send then reads them without changing them.
 * Settings can be replaced at run time, so Send takes one snapshot and uses it for both channels.
 */
#include "backend/internal/notification/service.h"

#include <array>

#include "backend/internal/core/text.h"
#include "backend/internal/notification/http_mail.h"
#include "backend/internal/notification/smtp_mail.h"

namespace kelpo::notification {
namespace {

Collaborators WithDefaults(Collaborators deps) {
  if (!deps.request_id) {
    // The pointer is copied out first, so the function does not refer to the local deps.
    core::Env* env = deps.env;
    deps.request_id = [env] { return env == nullptr ? std::string() : NewRequestID(env); };
  }
  if (!deps.smtp_tls) deps.smtp_tls = DefaultTLSSettings;
  if (!deps.zone) deps.zone = SystemUTCOffset;
  return deps;
}

}  // namespace

std::string NewRequestID(core::Env* env) {
  std::array<uint8_t, 16> bytes{};
  // A failing random source gives an empty identifier, not an error.
  if (!env->RandomBytes(bytes).ok()) return "";
  return core::HexLower(bytes);
}

TLSSettings DefaultTLSSettings(const std::string& host) {
  TLSSettings s;
  s.server_name = host;
  return s;
}

Service::Service(config::NotificationConfig settings, Collaborators deps)
    : settings_(std::move(settings)), deps_(WithDefaults(std::move(deps))) {}

core::Status Service::Send(const core::Context& ctx, const Event& event) {
  // The shared pointer keeps this snapshot alive for the whole send, even if UpdateSettings
  // installs another.
  const std::shared_ptr<const config::NotificationConfig> held = settings_.Get();
  const config::NotificationConfig& settings = *held;
  if (!settings.http_enabled && !settings.smtp_enabled) return core::Status::OK();
  KELPO_RETURN_IF_ERROR(ctx.Err());
  core::Status http_err, smtp_err;
  if (settings.http_enabled) {
    auto mail = BuildMailContent(settings, event, deps_.zone);
    http_err = mail.ok() ? DeliverHTTP(ctx, settings, deps_, *mail) : mail.status();
  }
  if (settings.smtp_enabled) {
    auto mail = BuildMailContent(settings, event, deps_.zone);
    smtp_err = mail.ok() ? DeliverSMTP(ctx, settings, deps_, *mail) : mail.status();
  }
  // With HTTP fine, the SMTP status is the result, whether success or error.
  if (http_err.ok()) return smtp_err;
  if (smtp_err.ok()) return http_err;
  // Both failed: one line each; the SMTP error stays inspectable as the cause.
  return core::Status::Wrap(http_err.message() + "\n", smtp_err);
}

}  // namespace kelpo::notification
