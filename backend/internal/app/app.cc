#include "backend/internal/app/app.h"

#include <cstdio>

#include "backend/internal/core/atomic_file.h"

namespace kelpo::app {

core::Result<std::unique_ptr<App>> App::NewWithConfigPath(const core::Context& ctx,
                                                          const std::string& config_path,
                                                          const config::Config& cfg) {
  KELPO_RETURN_IF_ERROR(cfg.Validate());
  for (const std::string* dir : {&cfg.paths.install, &cfg.paths.data, &cfg.paths.log, &cfg.paths.backup}) {
    if (auto s = core::MakeDirs(*dir, 0750); !s.ok()) return core::Status::Wrap("创建运行目录失败：", s);
  }
  // Keys and secrets live below these two: owner only, tightened if looser.
  for (const std::string* dir : {&cfg.paths.certificate, &cfg.paths.config}) {
    if (auto s = core::MakePrivateDirs(*dir); !s.ok()) return core::Status::Wrap("创建运行目录失败：", s);
  }
  auto logger = logging::New(cfg.paths.log, logging::Level::kInfo);
  if (!logger.ok()) return core::Status::Wrap("初始化日志失败：", logger.status());

  std::unique_ptr<App> app(new App());
  app->config_ = cfg;
  app->logger_ = std::move(logger).value();

  httpapi::Dependencies deps;
  deps.Config = cfg;
  deps.ConfigPath = config_path;
  deps.Logger = app->logger_.get();
  app->http_ = std::make_unique<httpapi::Server>(std::move(deps));
  (void)ctx;  // start-up database work joins here with the persistence layer
  return app;
}

App::~App() {
  // The logger is closed by now: stderr is the only place left to report to.
  if (const core::Status s = Close(); !s.ok()) std::fprintf(stderr, "关闭 Kelpo 核心服务失败：%s\n", s.message().c_str());
}

core::Status App::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return core::Status();
  closed_ = true;
  core::Status first;
  if (http_) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    first = http_->Shutdown(ctx);
    cancel();
  }
  if (logger_) {
    core::Status s = logger_->Close();
    if (first.ok()) first = s;
  }
  return first;
}

}  // namespace kelpo::app
