/*
 * Brings the core service up in a fixed order: resolve both paths, load or default the
 * configuration, take the instance lock, compose the application, then start renewal. A step that
 * fails returns its status before a Runtime exists. On success the Runtime holds the lock, the
 * application and the cancel function of the context they run under. Close cancels that context
 * before it closes the application, and the destructor calls Close as well.
 */
#include "backend/service/runtime.h"

#include <cstdio>

#include "backend/internal/core/atomic_file.h"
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
  // Two steps up: /k/config/kelpo.json gives /k.
  if (base_dir.empty()) base_dir = core::DirName(core::DirName(config_path));

  auto loaded = config::LoadWithEnv(config_path);
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(loaded).value();
  } else if (loaded.status().Has(core::ErrorKind::kFileNotExist)) {
    // Only a missing file leads here; a file that exists but does not load is reported, not
    // replaced by defaults.
    cfg = config::Default(base_dir);
    KELPO_RETURN_IF_ERROR(cfg.ApplyEnvironment());
    KELPO_RETURN_IF_ERROR(cfg.Validate());
  } else {
    return loaded.status();
  }

  // Held before anything is written: two processes must never run two renewal
  // schedulers or rewrite the secret store at the same time.
  KELPO_RETURN_IF_ERROR(core::MakeDirs(cfg.paths.config, 0700));
  auto lock = core::InstanceLock::Acquire(core::JoinPath({cfg.paths.config, core::kInstanceLockFile}));
  if (!lock.ok()) {
    if (lock.status().Has(core::ErrorKind::kConflict)) {
      return core::Status::Error("目录 " + base_dir + " 正被另一个 Kelpo 进程使用", core::ErrorKind::kConflict);
    }
    return lock.status();
  }

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto composed = app::App::NewWithConfigPath(ctx, config_path, cfg);
  if (!composed.ok()) {
    // No Runtime exists yet whose Close would cancel the context.
    cancel();
    return composed.status();
  }
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->lock_.emplace(std::move(lock).value());
  rt->core_ = std::move(composed).value();
  rt->cancel_ = cancel;
  rt->config_path_ = config_path;
  // Before setup there is no verified DNS credential to renew with.
  if (rt->core_->Config().setup_ready && rt->core_->Renewal() != nullptr) rt->core_->Renewal()->Start(ctx);
  return rt;
}

Runtime::~Runtime() {
  // A destructor cannot return the status, so a failure is printed instead.
  if (const core::Status s = Close(); !s.ok()) std::fprintf(stderr, "关闭 Kelpo 核心服务失败：%s\n", s.message().c_str());
}

httpapi::Handler Runtime::Handler() {
  if (core_ != nullptr && core_->HTTP() != nullptr) return core_->HTTP()->GetHandler();
  return UnavailableHandler();
}

core::Status Runtime::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  // Clearing the function makes a second Close skip the cancellation; core_ stays, so App::Close
  // is called again.
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  return core_ != nullptr ? core_->Close() : core::Status();
}

}  // namespace kelpo::service
