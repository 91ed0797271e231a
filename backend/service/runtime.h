// The core service runtime the desktop entry drives: loads the configuration
// (or defaults), composes the application and hands out its HTTP handler.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/internal/app/app.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/instance_lock.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::service {

class Runtime {
 public:
  // Trims both arguments; an empty configuration path defaults below the base
  // directory, an empty base directory becomes the configuration's grandparent.
  // A missing configuration file means defaults plus environment overrides;
  // nothing is written. Only one process at a time may run on one
  // installation: a second one fails here, naming the base directory.
  static core::Result<std::unique_ptr<Runtime>> Open(const std::string& config_path, const std::string& base_dir);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The API server's handler, or one answering 503 "Kelpo 核心服务未初始化".
  httpapi::Handler Handler();
  // Cancels background work and closes the application. Safe to call twice.
  core::Status Close();

  app::App* App() { return core_.get(); }
  const std::string& ConfigPath() const { return config_path_; }

 private:
  Runtime() = default;
  std::optional<core::InstanceLock> lock_;  // released last
  std::unique_ptr<app::App> core_;
  core::Context::CancelFn cancel_;
  std::string config_path_;
  std::mutex close_mu_;
};

// The handler of a runtime without an API server.
httpapi::Handler UnavailableHandler();

}  // namespace kelpo::service
