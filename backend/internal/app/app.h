// Composition: builds the backend from one validated configuration and owns
// every long-lived service until Close.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/logging/daily_logger.h"

namespace kelpo::app {

class App {
 public:
  // Validates the configuration, creates the run directories, opens the log
  // and builds the API server.
  static core::Result<std::unique_ptr<App>> NewWithConfigPath(const core::Context& ctx,
                                                              const std::string& config_path,
                                                              const config::Config& cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const config::Config& Config() const { return config_; }
  httpapi::Server* HTTP() { return http_.get(); }
  logging::Logger* Logger() { return logger_.get(); }

  // Shuts the API server down (5 s at most) and closes the log. Idempotent.
  core::Status Close();

 private:
  App() = default;

  config::Config config_;
  std::unique_ptr<logging::DailyLogger> logger_;
  std::unique_ptr<httpapi::Server> http_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace kelpo::app
