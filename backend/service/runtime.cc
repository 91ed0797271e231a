#include "backend/service/runtime.h"

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::service {

httpapi::Handler UnavailableHandler() {
  return [](httpapi::Request&, httpapi::Response& res) { httpapi::WriteText(res, 503, "Kelpo 核心服务未初始化"); };
}

core::Result<std::unique_ptr<Runtime>> Runtime::Open(const std::string& config_path_in,
                                                     const std::string& base_dir_in) {
  std::string config_path = core::TrimSpace(config_path_in);
  std::string base_dir = core::TrimSpace(base_dir_in);
  if (config_path.empty()) config_path = core::JoinPath({config::Default(base_dir).paths.config, config::kFileName});
  if (base_dir.empty()) base_dir = core::DirName(core::DirName(config_path));

  auto loaded = config::LoadWithEnv(config_path);
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(loaded).value();
  } else if (loaded.status().Has(core::ErrorKind::kFileNotExist)) {
    cfg = config::Default(base_dir);
    KELPO_RETURN_IF_ERROR(cfg.ApplyEnvironment());
    KELPO_RETURN_IF_ERROR(cfg.Validate());
  } else {
    return loaded.status();
  }

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto composed = app::App::NewWithConfigPath(ctx, config_path, cfg);
  if (!composed.ok()) {
    cancel();
    return composed.status();
  }
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->core_ = std::move(composed).value();
  rt->cancel_ = cancel;
  rt->config_path_ = config_path;
  // The renewal scheduler starts here once it is composed and setup_ready holds.
  return rt;
}

Runtime::~Runtime() { Close(); }

httpapi::Handler Runtime::Handler() {
  if (core_ != nullptr && core_->HTTP() != nullptr) return core_->HTTP()->GetHandler();
  return UnavailableHandler();
}

core::Status Runtime::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  return core_ != nullptr ? core_->Close() : core::Status();
}

}  // namespace kelpo::service
