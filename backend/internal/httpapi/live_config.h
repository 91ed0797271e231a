// The running configuration the endpoints share: read as a whole copy under
// the read lock; settings, setup, the password change and the reset replace
// it under the write lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "backend/internal/config/config.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/request_source.h"

namespace kelpo::httpapi {

class LiveConfig {
 public:
  explicit LiveConfig(config::Config cfg) : config_(std::move(cfg)) {}
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  // A copy taken under the read lock.
  config::Config Current() const;
  void Replace(config::Config cfg);
  bool WebEnabled() const;
  // The "acme" section alone, for readers on every list page.
  config::ACMEConfig ACME() const;

  // Exclusive access from a read to the replacement, so that no other save
  // lands in between; nothing may call Current or Client while it is held.
  class Writer {
   public:
    config::Config& operator*() { return owner_->config_; }
    config::Config* operator->() { return &owner_->config_; }
    void Unlock() { lock_.unlock(); }

   private:
    friend class LiveConfig;
    explicit Writer(LiveConfig* owner) : owner_(owner), lock_(owner->mu_) {}
    LiveConfig* owner_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  Writer Write() { return Writer(this); }

  // The request's client as the configured HTTPS mode lets us believe it
  // (ViewClient).
  ClientView Client(const Request& req) const;
  // Over TLS, or behind the configured proxy that says it received HTTPS.
  bool RequestIsHTTPS(const Request& req) const { return Client(req).https; }

 private:
  mutable std::shared_mutex mu_;
  config::Config config_;
};

}  // namespace kelpo::httpapi
