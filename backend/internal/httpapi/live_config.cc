#include "backend/internal/httpapi/live_config.h"

namespace kelpo::httpapi {

config::Config LiveConfig::Current() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return config_;
}

void LiveConfig::Replace(config::Config cfg) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  config_ = std::move(cfg);
}

bool LiveConfig::WebEnabled() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return config_.web.enabled;
}

config::ACMEConfig LiveConfig::ACME() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return config_.acme;
}

ClientView LiveConfig::Client(const Request& req) const {
  // The mode matters only for a loopback peer that forwards something; other
  // requests (a health check during a long setup apply) need not wait for
  // the configuration lock.
  const bool may_forward = IsLoopbackRequest(req) && (req.headers.contains("X-Forwarded-For") ||
                                                      req.headers.contains("X-Forwarded-Proto"));
  if (!may_forward) return ViewClient(req, "");
  std::string mode;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    mode = config_.server.https_mode;
  }
  return ViewClient(req, mode);
}

}  // namespace kelpo::httpapi
