/*
 * Runs a prune callback once per interval until its context is cancelled, either on the caller's
 * thread or on one owned by AuditMaintenance. Stop cancels the context, which also cuts a pause
 * short, and then joins.
 */
#include "backend/internal/app/maintenance.h"

namespace kelpo::app {

void RunAuditMaintenance(const core::Context& ctx, core::Env* env, const AuditPruneFn& prune,
                         logging::Logger* logger) {
  while (!ctx.Done()) {
    if (!env->Sleep(ctx, kAuditCleanupInterval).ok()) return;  // only cancellation ends a pause
    const core::Result<int64_t> pruned = prune(ctx, env->Now() - kAuditRetention);
    // A prune cut off by cancellation is not reported as a failure.
    if (ctx.Done()) return;
    if (logger == nullptr) continue;
    if (!pruned.ok()) {
      logger->Warn("定时清理过期审计日志失败", {logging::ErrAttr(pruned.status())});
    } else if (*pruned > 0) {
      logger->Info("已定时清理过期审计日志", {{"count", *pruned}});
    }
  }
}

AuditMaintenance::AuditMaintenance(core::Env* env, AuditPruneFn prune, logging::Logger* logger) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  thread_ = std::thread(
      [ctx = ctx, env, prune = std::move(prune), logger] { RunAuditMaintenance(ctx, env, prune, logger); });
}

AuditMaintenance::~AuditMaintenance() { Stop(); }

void AuditMaintenance::Stop() {
  // Held through the join, so a second concurrent caller also returns only after the thread has
  // ended.
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelpo::app
