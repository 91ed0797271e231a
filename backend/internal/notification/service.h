// The notifier: turns one workflow event into one mail and delivers it
// through the HTTP mail API, SMTP, or both, as the settings say.
#pragma once

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/live_value.h"
#include "backend/internal/core/status.h"
#include "backend/internal/notification/collaborators.h"
#include "backend/internal/notification/event.h"

namespace kelpo::notification {

// The narrow view the workflow holds.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual core::Status Send(const core::Context& ctx, const Event& event) = 0;
};

// Send may run from several tasks at once; each send works with the
// settings in force when it started.
class Service : public Notifier {
 public:
  // Unset functions get the real ones: system time zone, request identifiers
  // from the environment's random source, TLS 1.2+ with the host as server name.
  Service(config::NotificationConfig settings, Collaborators deps);

  // Installs the settings later sends use.
  void UpdateSettings(config::NotificationConfig settings) { settings_.Replace(std::move(settings)); }

  // The HTTP channel first, then SMTP; both run even when the first fails,
  // and their errors come back joined, one per line.
  core::Status Send(const core::Context& ctx, const Event& event) override;

 private:
  core::LiveValue<config::NotificationConfig> settings_;
  const Collaborators deps_;
};

}  // namespace kelpo::notification
